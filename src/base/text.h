// Text helpers shared by every module: UTF-8, quoting, trimming, small formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Decodes one code point at s[i]; returns it and advances i. An invalid or cut
// sequence yields U+FFFD and advances one byte.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces each invalid byte with U+FFFD.
std::string ToValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
// The first n code points of s (never splits a character).
std::string_view FirstRunes(std::string_view s, size_t n);
bool IsUnicodeSpace(char32_t r);

// How much of an outside text (a path, a name, a body) an error message quotes.
inline constexpr size_t kMaxQuotedBytes = 100;
// s when it has at most max bytes, else its first max bytes or fewer (never a split
// character) followed by "…". For every error text that repeats outside input.
std::string Clip(std::string_view s, size_t max = kMaxQuotedBytes);

// Removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII only
// The simple Unicode lower-case mapping of one code point (itself when it has none).
char32_t ToLowerRune(char32_t r);
// s with every code point lower-cased by ToLowerRune; invalid bytes are kept.
std::string ToLowerUnicode(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// The double-quoted, escaped form of s used in messages: \" \\ \n \t \r, \a \b \f \v,
// \x.. for invalid bytes and other control bytes, \u.... (\U........) for the other
// code points that are not printable (separators other than U+0020, controls, format
// characters, private use, unassigned); printable Unicode stays as is.
std::string Quote(std::string_view s);

std::string HexEncode(std::string_view bytes);

// Concatenates anything streamable: Str("port ", 7460) == "port 7460".
template <typename... Args>
std::string Str(const Args&... args);

}  // namespace velk

#include <sstream>

namespace velk {
template <typename... Args>
std::string Str(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}
}  // namespace velk
