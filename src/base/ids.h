// Random identifiers and tokens from the system's cryptographic random source.
#pragma once

#include <string>

#include "base/error.h"

namespace velk {

Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal digits.
Result<std::string> RandomHex(size_t n);
// 16 lowercase hex digits (8 random bytes): sessions, messages, uploads, requests.
std::string NewID();

}  // namespace velk
