// Pattern matching as browsers apply it to content of unknown type: each rule is a
// byte pattern under a mask, compared at the start of the content. Only rules that
// cannot trigger script execution are here; the order matters (text with a byte
// order mark is decided before images, binary data last).
#include "base/sniff.h"

namespace velk {

namespace {

struct Rule {
  std::string_view pattern;
  std::string_view mask;  // empty means every bit counts
  std::string_view type;
};

using namespace std::string_view_literals;

// The patterns hold NUL and high bytes, so they are spelt with explicit lengths.
constexpr Rule kRules[] = {
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
};

bool matches(const Rule& r, std::string_view data) {
  if (data.size() < r.pattern.size()) return false;
  for (size_t i = 0; i < r.pattern.size(); ++i) {
    unsigned char m = r.mask.empty() ? 0xFF : static_cast<unsigned char>(r.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(r.pattern[i]))
      return false;
  }
  return true;
}

// Control bytes that do not occur in text: everything below 0x20 except tab, line
// feed, form feed, carriage return and escape.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (const Rule& r : kRules)
    if (matches(r, data)) return r.type;
  for (char c : data)
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace velk
