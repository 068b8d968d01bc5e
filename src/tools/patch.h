// Unified diffs: a small parser and an applier that places every hunk exactly at its
// stated line and checks every old line byte for byte. It changes existing files only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velk::tools {

struct hunk {
  int64_t oldStart = 0;  // first old line (1-based) from the "@@ " line; 0 when unreadable
  std::vector<std::string> oldLines;  // context and removed lines, without their marker
  std::vector<std::string> newLines;  // context and added lines, without their marker
};

struct filePatch {
  std::string path;  // the name from the "+++ " line (one leading "b/" removed)
  std::vector<hunk> hunks;
};

// The file sections of a patch. Hunks without old lines (pure additions) are dropped,
// as are sections for "/dev/null"; line counts in "@@ " lines are not used.
std::vector<filePatch> parseUnified(std::string_view patch);

// The new contents of a file after applying one section's hunks to content ("\r\n"
// read as "\n", written back as "\n"). Each hunk is placed at its old start shifted by
// what earlier hunks added or removed; errors name fp.path.
Result<std::string> applyHunks(const filePatch& fp, std::string_view content);

// Confines a name from the patch for writing and returns the absolute path.
using ConfinePath = std::function<Result<std::string>(const std::string&)>;

// Parses patch and rewrites each file in turn; answers "patched a, b". A failure stops
// at once: files written before it stay changed, that file and later ones do not.
Result<std::string> applyUnified(std::string_view patch, const ConfinePath& confine);

}  // namespace velk::tools
