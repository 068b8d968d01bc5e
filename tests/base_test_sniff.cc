// Content sniffing: a table of signatures, near misses and the text/binary fallback.
#include <gtest/gtest.h>

#include <string>

#include "base/sniff.h"

using namespace velk;
using namespace std::string_literals;

TEST(Sniff, Table) {
  // The s suffix keeps the embedded NULs; as a plain C string this would end after the eight
  // signature bytes. The cases below cut it at 8, which still matches, and at 7, which loses the
  // closing line feed and no longer does.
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
      {"riff wave is not webp", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"webp without VP", "RIFF\x24\0\0\0WEBPxx"s, "application/octet-stream"},
      {"bmp", "BM\x36\0\x0C\0\0\0\0\0\x36\0\0\0"s, "image/bmp"},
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
  // The case name is streamed because the data itself may hold NULs and other unprintable bytes.
  for (const auto& tc : cases) EXPECT_EQ(SniffContentType(tc.data), tc.want) << tc.name;
}

// Markup, documents, media and archives, with the near misses that must fall
// through to the text/binary test.
TEST(Sniff, UnknownTypeRuleTable) {
  const std::string html = "text/html; charset=utf-8";
  // A near miss ends in one of two fallbacks, depending on its bytes. " %PDF-1.7" is all printable
  // and becomes text, while the AIFC and wrong MIDI headers contain NULs and become binary.
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  // An mp4 "ftyp" box of 24 bytes: major brand, version, two compatible brands.
  const std::string mp4_major =
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0isommp41"s;
  // The literal is split after \x18 because a hex escape takes every hex digit that follows, so
  // the f of "ftyp" would be read as part of it. The size 0x18 is 24: 4 size bytes, "ftyp", the
  // major brand, 4 version bytes and two compatible brands of 4. Here the major brand is isom, so
  // the match has to come from mp41, the last compatible brand.
  const std::string mp4_compat =
      "\0\0\0\x18"
      "ftypisom\0\0\x02\0iso2mp41"s;
  const std::string webm_head = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s;
  // The markup rows fix three rules. Leading white space is skipped for HTML and XML but not for
  // PDF. HTML tags match in either case, "<?xml" only in lower case. A tag counts only when a
  // space or ">" follows it, so "<div class=a>" matches while "<br/>" and "<p" with a line feed
  // stay text. In the mp4 rows, the box must fit the content and its size must divide by 4: 24
  // declared with 20 bytes present fails, and so does 0x17, which is 23.
  struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"doctype", "<!DOCTYPE html>\n<html>", html},
      {"doctype in mixed case", "<!doctype HtMl>", html},
      {"html tag after white space", " \t\r\n\x0C<html lang=en>", html},
      {"head", "<HEAD>", html},
      {"script", "<script>alert(1)</script>", html},
      {"iframe", "<iframe src=x>", html},
      {"h1", "<h1>Title</h1>", html},
      {"div", "<div class=a>", html},
      {"font", "<font>", html},
      {"table", "<table>", html},
      {"a", "<a href=x>", html},
      {"style", "<style>", html},
      {"title", "<title>", html},
      {"b", "<b>bold</b>", html},
      {"body", "<body>", html},
      {"br", "<br>", html},
      {"p", "<p>para", html},
      {"comment", "<!-- note -->", html},
      {"tag without its terminating byte", "<html", text},
      {"tag followed by another letter", "<bold>", text},
      {"tag followed by a slash", "<br/>", text},
      {"tag followed by a line feed", "<p\n>", text},
      {"h2 is not on the list", "<h2>Title</h2>", text},
      {"comment needs the terminating byte", "<!--x-->", text},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", text},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
      {"pdf not after white space", " %PDF-1.7", text},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"icon", "\0\0\x01\0\x01\0\x10\x10"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0\x10\x10"s, "image/x-icon"},
      {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"aifc is not aiff", "FORM\0\0\x10\0AIFCCOMM"s, binary},
      {"mp3 with id3", "ID3\x04\0\0\0\0\x01\x02"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"midi with a wrong header size", "MThd\0\0\0\x07\0\x01"s, binary},
      {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
      {"mp4 major brand", mp4_major, "video/mp4"},
      {"mp4 compatible brand", mp4_compat, "video/mp4"},
      {"mp4 box larger than the content", mp4_major.substr(0, 20), binary},
      {"mp4 box size not a multiple of 4", "\0\0\0\x17"s + mp4_major.substr(4), binary},
      {"quicktime brand only",
       "\0\0\0\x14"
       "ftypqt  \0\0\0\0qt  "s,
       binary},
      {"webm", webm_head, "video/webm"},
      {"webm doc type padded with nul", "\x1A\x45\xDF\xA3\x9F\x42\x82\x86\0\0webm"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, binary},
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"empty zip is not a zip signature", "PK\x05\x06\0\0\0\0"s, binary},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5 is not on the list", "Rar!\x1A\x07\x01\0"s, binary},
  };
  for (const auto& tc : cases) EXPECT_EQ(SniffContentType(tc.data), tc.want) << tc.name;
}

TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
  // The string fills the sniffed window exactly, so the NUL appended in the next line sits at
  // index kSniffLen, the first byte that is not looked at.
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(SniffContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // Moved one place forward, the NUL is the last byte inside the window and turns the verdict to
  // binary. The two checks together pin the limit to the byte.
  text[kSniffLen - 1] = '\0';
  EXPECT_EQ(SniffContentType(text), "application/octet-stream");
}

// MPEG audio without an ID3 tag is known by two frame headers, the second where the
// first frame ends; one header alone, a wrong distance or a header naming another
// layer or a bad rate is not audio.
TEST(Sniff, MP3WithoutID3) {
  // A frame: its four header bytes, then zeros up to its length.
  auto frame = [](std::string header, size_t length) {
    // The length counts the header, so whatever is appended to the result starts exactly at offset
    // `length`, where the next header is expected.
    header.resize(length, '\0');
    return header;
  };
  // Layer III frame length in MPEG-1 is 144 * bit rate / sample rate, rounded down: 144 * 128000 /
  // 44100 = 417.9, so 417.
  const std::string mpeg1 = "\xFF\xFB\x90\x64"s;   // MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417
  // Only the third byte differs, 0x92 against 0x90; that one bit makes the frame a byte longer.
  const std::string padded = "\xFF\xFB\x92\x64"s;  // the same with a padding byte: 418
  // MPEG-2 and 2.5 use 72 in place of 144: 72 * 80000 / 22050 = 261.2, so 261.
  const std::string mpeg2 = "\xFF\xF3\x90\x64"s;   // MPEG-2 layer III, 80 kbit/s, 22.05 kHz: 261
  // By the same formula, 72 * 8000 / 11025 = 52.2, so 52.
  const std::string mpeg25 = "\xFF\xE3\x10\x64"s;  // MPEG-2.5 layer III, 8 kbit/s, 11.025 kHz: 52
  const std::string binary = "application/octet-stream";
  // The second header need not equal the first: the padded frame is followed by an unpadded header
  // and still matches. Bytes after the second header do no harm, but all four of its own must be
  // there. In the rows from "layer II" on, the first header is the faulty one and the second is
  // good, so a rejection can only come from checking the first. The last row has no second header
  // and passes on its ID3 tag alone.
  struct {
    std::string name, data, want;
  } cases[] = {
      {"mpeg-1", frame(mpeg1, 417) + mpeg1, "audio/mpeg"},
      {"padded frame", frame(padded, 418) + mpeg1, "audio/mpeg"},
      {"mpeg-2", frame(mpeg2, 261) + mpeg2, "audio/mpeg"},
      {"mpeg-2.5", frame(mpeg25, 52) + mpeg25 + "more", "audio/mpeg"},
      {"one header only", frame(mpeg1, 417), binary},
      {"second header a byte early", frame(mpeg1, 416) + mpeg1, binary},
      {"second header cut short", frame(mpeg1, 417) + "\xFF\xFB"s, binary},
      {"layer II", frame("\xFF\xFD\x90\x64"s, 417) + mpeg1, binary},
      {"free bit rate", frame("\xFF\xFB\x00\x64"s, 417) + mpeg1, binary},
      {"bad bit rate", frame("\xFF\xFB\xF0\x64"s, 417) + mpeg1, binary},
      {"reserved sample rate", frame("\xFF\xFB\x9C\x64"s, 417) + mpeg1, binary},
      {"reserved version", frame("\xFF\xEB\x90\x64"s, 417) + mpeg1, binary},
      {"id3 still first", "ID3\x04\0\0\0\0\0\0"s + frame(mpeg1, 417), "audio/mpeg"},
  };
  for (const auto& tc : cases) EXPECT_EQ(SniffContentType(tc.data), tc.want) << tc.name;
}
