// Content-type sniffing: the type of a resource decided from its first bytes alone,
// as a browser does for a resource whose type is unknown. Names and declared types
// play no part.
//
// Covered: the PNG, JPEG, GIF and WebP signatures, text with a byte order mark, and
// the fallback that tells text from binary data. Everything else is either
// "text/plain; charset=utf-8" or "application/octet-stream".
#pragma once

#include <cstddef>
#include <string_view>

namespace velk {

// How many leading bytes the sniffer looks at; more are ignored.
inline constexpr size_t kSniffLen = 512;

// The sniffed type of content whose first bytes are data. Pure and thread-safe.
std::string_view SniffContentType(std::string_view data);

}  // namespace velk
