// Pattern matching as browsers apply it to content of unknown type: each rule is a
// byte pattern under a mask, compared at the start of the content (for the markup
// rules after any leading white space). The order matters: markup first, then the
// byte order marks, images, audio and video, archives, and binary data last.
#include "base/sniff.h"

#include <cstdint>

namespace velk {

namespace {

using namespace std::string_view_literals;

struct Rule {
  std::string_view pattern;
  std::string_view mask;  // empty means every bit counts
  std::string_view type;
  bool skip_space = false;  // leading white space bytes are ignored
  bool tag_end = false;     // the pattern must be followed by a space or ">"
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// The patterns hold NUL and high bytes, so they are spelt with explicit lengths. A
// mask byte 0xDF compares an ASCII letter without regard to case.
constexpr Rule kMarkup[] = {
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, kHTML, true,
     true},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<H1"sv, "\xFF\xDF\xFF"sv, kHTML, true, true},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<A"sv, "\xFF\xDF"sv, kHTML, true, true},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<B"sv, "\xFF\xDF"sv, kHTML, true, true},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHTML, true, true},
    {"<BR"sv, "\xFF\xDF\xDF"sv, kHTML, true, true},
    {"<P"sv, "\xFF\xDF"sv, kHTML, true, true},
    {"<!--"sv, ""sv, kHTML, true, true},
    {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true, false},
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    // The byte order marks take up four bytes of the pattern, the last ones unmasked.
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"sv},
};

constexpr Rule kImages[] = {
    {"\0\0\x01\0"sv, ""sv, "image/x-icon"sv},
    {"\0\0\x02\0"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
};

constexpr Rule kMedia[] = {
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\0"sv, ""sv, "application/ogg"sv},
    {"MThd\0\0\0\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

constexpr Rule kArchives[] = {
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\0"sv, ""sv, "application/x-rar-compressed"sv},
};

uint8_t at(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }

bool whiteSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool matches(const Rule& r, std::string_view data) {
  if (data.size() < r.pattern.size()) return false;
  size_t s = 0;
  if (r.skip_space)
    while (s < data.size() && whiteSpace(at(data, s))) ++s;
  if (data.size() - s < r.pattern.size() + (r.tag_end ? 1 : 0)) return false;
  for (size_t p = 0; p < r.pattern.size(); ++p, ++s) {
    uint8_t m = r.mask.empty() ? 0xFF : static_cast<uint8_t>(r.mask[p]);
    if ((at(data, s) & m) != static_cast<uint8_t>(r.pattern[p])) return false;
  }
  return !r.tag_end || at(data, s) == ' ' || at(data, s) == '>';
}

template <size_t N>
std::string_view firstMatch(const Rule (&rules)[N], std::string_view data) {
  for (const Rule& r : rules)
    if (matches(r, data)) return r.type;
  return {};
}

// An ISO base media file whose "ftyp" box names an mp4 brand, as major brand or
// among the compatible brands.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = uint32_t{at(d, 0)} << 24 | uint32_t{at(d, 1)} << 16 | uint32_t{at(d, 2)} << 8 |
                 uint32_t{at(d, 3)};
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12-15 hold the major brand's version; the compatible brands follow.
  for (size_t i = 16; i + 3 <= box; i += 4)
    if (d.substr(i, 3) == "mp4") return true;
  return false;
}

// The length of an EBML variable-size integer from its first byte: the number of
// leading zero bits plus one, at most 8.
size_t vintSize(uint8_t first) {
  size_t n = 1;
  for (uint8_t mask = 0x80; n < 8 && (first & mask) == 0; mask >>= 1) ++n;
  return n;
}

// A Matroska (EBML) header whose DocType element, within its first 38 bytes, says
// "webm" (the value may be padded with leading NUL bytes).
bool webm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
    size_t j = i + 2;  // the element's size, then its value
    if (j >= d.size()) return false;
    j += vintSize(at(d, j));
    if (j + 4 > d.size()) return false;
    while (j + 4 < d.size() && at(d, j) == 0) ++j;
    if (d.substr(j, 4) == "webm") return true;
  }
  return false;
}

// The length in bytes of the MPEG audio Layer III frame whose header is at d[i], or
// 0 when the four bytes there are no such header: a frame sync (eleven set bits), a
// known version, layer III, a bit rate other than "free" and "bad", a known sample
// rate.
size_t mp3FrameAt(std::string_view d, size_t i) {
  if (i + 4 > d.size() || at(d, i) != 0xFF || (at(d, i + 1) & 0xE0) != 0xE0) return 0;
  int version = (at(d, i + 1) >> 3) & 3;  // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  int layer = (at(d, i + 1) >> 1) & 3;    // 1: layer III
  int rate = at(d, i + 2) >> 4;
  int freq = (at(d, i + 2) >> 2) & 3;
  if (version == 1 || layer != 1 || rate == 0 || rate == 15 || freq == 3) return 0;
  static constexpr uint32_t kMPEG1Rates[] = {0,      32000,  40000,  48000,  56000,
                                             64000,  80000,  96000,  112000, 128000,
                                             160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMPEG2Rates[] = {0,     8000,   16000,  24000,  32000,
                                             40000, 48000,  56000,  64000,  80000,
                                             96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kFreqs[] = {44100, 48000, 32000};
  bool mpeg1 = version == 3;
  uint32_t bits = mpeg1 ? kMPEG1Rates[rate] : kMPEG2Rates[rate];
  uint32_t hz = kFreqs[freq] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  size_t pad = (at(d, i + 2) >> 1) & 1;
  return (mpeg1 ? 144 : 72) * bits / hz + pad;
}

// MPEG audio without an ID3 tag: a frame header at the start and the next one right
// where the first frame ends.
bool mp3WithoutID3(std::string_view d) {
  size_t size = mp3FrameAt(d, 0);
  return size >= 4 && mp3FrameAt(d, size) != 0;
}

// Control bytes that do not occur in text: everything below 0x20 except tab, line
// feed, form feed, carriage return and escape.
bool binaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  if (auto t = firstMatch(kMarkup, data); !t.empty()) return t;
  if (auto t = firstMatch(kImages, data); !t.empty()) return t;
  if (auto t = firstMatch(kMedia, data); !t.empty()) return t;
  if (mp4(data)) return "video/mp4";
  if (webm(data)) return "video/webm";
  if (mp3WithoutID3(data)) return "audio/mpeg";
  if (auto t = firstMatch(kArchives, data); !t.empty()) return t;
  for (char c : data)
    if (binaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace velk
