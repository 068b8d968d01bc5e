// Dry runs of the writing tools: what a write_file, edit_file or apply_patch call
// would change in the workspace as it is now, as a unified diff, computed with the
// tools' own logic on text in memory. Nothing is ever written.
//
// A preview is bounded whatever the arguments: files larger than kPreviewFileBytes
// are not read (the preview says so in its error), a patch reads at most
// kPreviewTotalBytes in all, the diff is cut at kPreviewLines lines or
// kPreviewBytes bytes, and the line comparison gives up on minimality beyond a
// fixed amount of work (the changed region is then shown as removed and re-added).
//
// Safe to call from any thread; it keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/tools.h"

namespace velk::tools {

inline constexpr size_t kPreviewLines = 2000;
inline constexpr size_t kPreviewBytes = 256 * 1024;
inline constexpr int64_t kPreviewFileBytes = 4 * 1024 * 1024;
inline constexpr int64_t kPreviewTotalBytes = 16 * 1024 * 1024;

struct Preview {
  std::string diff;        // unified diff, one section per changed file
  bool truncated = false;  // the diff was cut, or a file was too large to read
  std::string error;       // the call would fail (or could not be previewed): why
};

// The preview of a call of the named tool with its raw argument text; nothing for a
// tool that has none (everything but write_file, edit_file and apply_patch).
std::optional<Preview> PreviewCall(std::string_view tool, std::string_view args, const Runtime& rt);

// The unified diff that turns old_text into new_text, with three lines of context and
// the file named a/<name> and b/<name> (a new file: /dev/null and b/<name>). Empty
// when the texts are equal. Appends to out until the limits are reached; returns
// false when it had to cut.
bool UnifiedDiff(std::string_view name, std::string_view old_text, std::string_view new_text,
                 bool is_new, std::string& out);

// edit_file's replacement on text in memory: every occurrence of old_text (found
// without overlaps, never in replacement text) replaced by new_text, or only the one
// when replace_all is false. Errors are the tool's: "old text is required", "old text
// was not found", "old text occurs N times; ...". count receives the replacements.
Result<std::string> EditText(std::string_view data, std::string_view old_text,
                             std::string_view new_text, bool replace_all, size_t* count);

}  // namespace velk::tools
