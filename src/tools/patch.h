// Unified diffs: a small parser and an applier that places every hunk exactly at its
// stated line and checks every old line byte for byte. It changes existing files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tools.h"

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

// Parses patch and rewrites each file in turn, each name confined to the workspace of
// rt for writing; answers "patched a, b". A failure stops at once: files written
// before it stay changed, that file and later ones do not.
Result<std::string> applyUnified(Runtime& rt, std::string_view patch);

// Run function of the apply_patch tool.
Result<std::string> applyPatch(const Context& ctx, std::string_view args, Runtime& rt);

}  // namespace velk::tools
