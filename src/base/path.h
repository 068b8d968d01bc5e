// Lexical path operations (forward slashes, Unix) and link resolution.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velk::path {

// Shortest equivalent path: removes ".", resolves "..", drops doubled and trailing
// slashes. "" becomes ".".
std::string Clean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
bool IsAbs(std::string_view p);
// Absolute and clean, against the current directory.
Result<std::string> Abs(std::string_view p);
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
// The extension including the dot ("" when none).
std::string Ext(std::string_view p);
// Lexical relative path from base to target; an error when none exists (one
// absolute and one relative, or base climbs above the root).
Result<std::string> Rel(std::string_view base, std::string_view target);
// The path with every symbolic link resolved; the file must exist.
Result<std::string> EvalSymlinks(std::string_view p);

}  // namespace velk::path
