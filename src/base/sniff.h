// Content-type sniffing: the type of a resource decided from its first bytes alone,
// as a browser does for a resource whose type is unknown (the rules for content of
// unknown type, scriptable types included). Names and declared types play no part.
//
// Covered, in this order: HTML (a tag from the list, after optional white space),
// XML, PDF; PostScript and the byte order marks; images (ICO/CUR, BMP, GIF, WebP,
// PNG, JPEG); audio and video (AIFF, MP3 with an ID3 tag, Ogg, MIDI, AVI, WAVE, MP4,
// WebM); archives (gzip, zip, rar); then the fallback that tells text from binary.
//
// A caller that serves the answer on its own origin must not let a scriptable type
// (text/html, text/xml, application/pdf) render there: send it as an attachment, or
// with nosniff and a script-free policy.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk {

// How many leading bytes the sniffer looks at; more are ignored.
inline constexpr size_t kSniffLen = 512;

// The sniffed type of content whose first bytes are data. Pure and thread-safe.
std::string_view SniffContentType(std::string_view data);

}  // namespace velk
