// Content sniffing: a table of signatures, near misses and the text/binary fallback.
#include <gtest/gtest.h>

#include <string>

#include "base/sniff.h"

using namespace velk;
using namespace std::string_literals;

TEST(Sniff, Table) {
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"png", png, "image/png"},
      {"png signature alone", png.substr(0, 8), "image/png"},
      {"png cut short", png.substr(0, 7), "application/octet-stream"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a"s, "image/gif"},
      {"gif88a is not gif", "GIF88a and more text", "text/plain; charset=utf-8"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"webp, any size bytes", "RIFF\xFF\x01\x02\x03WEBPVP8L"s, "image/webp"},
      {"riff wave is not webp", "RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"webp without VP", "RIFF\x24\0\0\0WEBPxx"s, "application/octet-stream"},
      {"bmp is not an accepted image", "BM\x36\0\x0C\0\0\0\0\0\x36\0\0\0"s,
       "application/octet-stream"},
      {"svg is text", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"text with tabs, form feed and escape", "a\tb\r\n\x0C\x1B[0m", "text/plain; charset=utf-8"},
      {"utf-8 text", "héllo wörld", "text/plain; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"nul byte", "abc\0def"s, "application/octet-stream"},
      {"vertical tab", "abc\x0B", "application/octet-stream"},
      {"elf",
       "\x7F"
       "ELF\x02\x01\x01\0"s,
       "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(SniffContentType(tc.data), tc.want) << tc.name;
}

TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(SniffContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  text[kSniffLen - 1] = '\0';
  EXPECT_EQ(SniffContentType(text), "application/octet-stream");
}
