// Unified diffs: parseUnified on any text, and applyHunks of each file section to an
// in-memory file.
//
// Checks: the parser keeps only hunks with old lines and never a section for an
// empty name or /dev/null, and no line it keeps holds a line feed; applyHunks agrees
// with a plain line-vector model of the same rules (each hunk exactly at its old
// start shifted by earlier hunks, every old line compared byte for byte): the same
// hunks apply or fail, and the new text is the same.
//
// Input: a flags byte, then the patch; after a NUL byte, the file. With bit 0 of the
// flags the file is instead made from the hunks' own old lines (so most hunks
// apply), with bit 1 its lines end in "\r\n".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_util.h"
#include "tools/patch.h"

using namespace velk;
using velk::tools::filePatch;

namespace {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string crlfToLf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The model: the file as a vector of lines, each hunk replacing its old lines.
std::optional<std::string> model(const filePatch& fp, std::string_view content) {
  std::vector<std::string> lines = splitLines(crlfToLf(content));
  __int128 offset = 0;
  for (const auto& h : fp.hunks) {
    __int128 index = static_cast<__int128>(h.oldStart) + offset - 1;
    if (index < 0 ||
        index + static_cast<__int128>(h.oldLines.size()) > static_cast<__int128>(lines.size()))
      return std::nullopt;
    auto at = lines.begin() + static_cast<ptrdiff_t>(index);
    for (size_t m = 0; m < h.oldLines.size(); ++m)
      if (at[static_cast<ptrdiff_t>(m)] != h.oldLines[m]) return std::nullopt;
    at = lines.erase(at, at + static_cast<ptrdiff_t>(h.oldLines.size()));
    lines.insert(at, h.newLines.begin(), h.newLines.end());
    offset += static_cast<__int128>(h.newLines.size()) - static_cast<__int128>(h.oldLines.size());
  }
  return Join(lines, "\n");
}

// A file on which the section's hunks find their old lines where they expect them,
// filled with numbered lines elsewhere.
std::string fileFor(const filePatch& fp, bool crlf) {
  std::vector<std::string> lines;
  for (const auto& h : fp.hunks) {
    if (h.oldStart < 1 || h.oldStart > 2000) continue;
    size_t at = static_cast<size_t>(h.oldStart - 1);
    for (size_t m = 0; m < h.oldLines.size(); ++m) {
      while (lines.size() <= at + m) lines.push_back(Str("line ", lines.size() + 1));
      lines[at + m] = h.oldLines[m];
    }
  }
  return Join(lines, crlf ? "\r\n" : "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  std::string_view patch = in.Until('\0');
  std::string_view given = in.Rest();

  std::vector<filePatch> files = tools::parseUnified(patch);
  for (const auto& fp : files) {
    FUZZ_CHECK(!fp.path.empty() && fp.path != "/dev/null", "section named " + Quote(fp.path));
    for (const auto& h : fp.hunks) {
      FUZZ_CHECK(!h.oldLines.empty(), "a hunk without old lines was kept");
      for (const auto* side : {&h.oldLines, &h.newLines})
        for (const auto& l : *side)
          FUZZ_CHECK(l.find('\n') == std::string::npos, "a kept line holds a line feed");
    }
  }

  for (const auto& fp : files) {
    std::string made;
    std::string_view content = given;
    if (flags & 1) content = made = fileFor(fp, flags & 2);
    auto got = tools::applyHunks(fp, content);
    auto want = model(fp, content);
    FUZZ_CHECK(got.has_value() == want.has_value(),
               got ? "applied where the model fails: " + Quote(*got)
                   : "failed where the model applies: " + got.error().message);
    if (got) FUZZ_CHECK(*got == *want, "applied " + Quote(*got) + ", model " + Quote(*want));
  }
  return 0;
}
