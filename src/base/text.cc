/*
 * Decodes, checks, cuts and escapes byte strings that should hold UTF-8 but may not. The
 * code-point walks go through DecodeRune, which moves the caller's index forward by at least one
 * byte per call, so such a loop ends on broken input too. validAt looks at how far the index moved
 * to tell a bad byte from a real U+FFFD; the check, the repair and the quoting rest on it. Split,
 * Join and ReplaceAll work on plain bytes, and no state is kept between calls.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace velk {

// Needs i < s.size(), since s[i] is read unchecked. The lead byte gives the length, its payload
// bits and the smallest value that length may carry; each further byte adds six bits. E2 82 AC
// gives 0x2, then 0x82, then 0x20AC.
char32_t DecodeRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t r = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only start an overlong form of ASCII, and F5 and
  // above because they would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects what the lead byte alone can't: E0 80 80 decodes to 0, below the minimum 0x800; ED A0
  // 80 is the surrogate D800; F4 90 80 80 is 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return r;
}

// The reverse of DecodeRune: 0x20AC becomes E2 82 AC. The value is not checked, so the caller must
// pass a real code point, not a surrogate.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// True when the bytes at s[i] form a valid sequence (DecodeRune gives U+FFFD for
// both an invalid byte and a literal U+FFFD; this tells them apart).
static bool validAt(std::string_view s, size_t i, size_t next) {
  // DecodeRune moves more than one byte only after a complete sequence, so a single step is valid
  // only for ASCII. A literal U+FFFD is three bytes long and passes.
  return next - i > 1 || static_cast<unsigned char>(s[i]) < 0x80;
}

bool ValidUTF8(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Runs of ASCII are checked eight bytes at a time: whole files pass through here.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set high bit in one of the eight bytes means non-ASCII. i stays at the block's start;
      // the code below then decodes one code point and the block test is tried again from there.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The block loop can end exactly at n, where DecodeRune would read past the end.
    if (i == n) break;
    size_t start = i;
    DecodeRune(s, i);
    if (!validAt(s, start, i)) return false;
  }
  return true;
}

// The result can outgrow the reserved size, as one bad byte turns into three: a, FF, b becomes
// five bytes.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    DecodeRune(s, i);
    if (validAt(s, start, i)) {
      out.append(s.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// An invalid byte counts as one, matching what ToValidUTF8 would put in its place.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

// The result is a view into s and lives only as long as its bytes do. With fewer than n code
// points, it is all of s.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return s.substr(0, i);
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// With only white space, start reaches the end, last_end stays equal to it and the result is
// empty. For " a b " start is 1 and last_end 4, which gives "a b".
std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    char32_t r = DecodeRune(s, i);
    if (!IsUnicodeSpace(r)) break;
    start = i;
  }
  size_t end = s.size();
  // Walk back over trailing spaces: find the last non-space rune by scanning forward.
  size_t last_end = start;
  for (size_t i = start; i < end;) {
    char32_t r = DecodeRune(s, i);
    if (!IsUnicodeSpace(r)) last_end = i;
  }
  return std::string(s.substr(start, last_end - start));
}

// Bytes of multi-byte characters are 0x80 or above, so changing A to Z bytewise leaves UTF-8
// intact.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty s gives one empty piece. An empty
// sep returns s whole, as the search would otherwise never advance.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Goes left to right without searching the inserted text again: "aaa" with "aa" replaced by "b"
// gives "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

static bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    // Has to precede the printable test, or a bad byte would come out as the U+FFFD that
    // DecodeRune returned for it.
    if (!validAt(s, start, i)) {
      unsigned char b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace velk
