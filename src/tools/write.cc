// write_file and edit_file: whole-file writes and exact-fragment replacement.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "tools/preview.h"
#include "tools/tools.h"

namespace velk::tools {

namespace {

// Files the tools make in the workspace are readable by others, as editors make them.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// The folders MkdirAll would create for dir, outermost first.
std::vector<std::string> missingDirs(const std::string& dir) {
  std::vector<std::string> out;
  struct stat st;
  for (std::string cur = dir; cur != "/" && ::lstat(cur.c_str(), &st) != 0 && errno == ENOENT;
       cur = path::Dir(cur))
    out.push_back(cur);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

Status trackBefore(Runtime& rt, const std::string& abs, const std::vector<std::string>& new_dirs) {
  if (!rt.changes) return {};
  auto st = rt.changes->Before(abs, new_dirs);
  if (!st) return Err(Wrap("checkpoint failed", st.error()));
  return {};
}

void trackAfter(Runtime& rt, const std::string& abs, const std::string* written) {
  if (rt.changes) rt.changes->After(abs, written);
}

Result<std::string> writeFile(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string path, content;
  if (auto st = GetField(*args, "path", path); !st) return Err(st.error());
  if (auto st = GetField(*args, "content", content); !st) return Err(st.error());

  auto abs = safePath(&rt, path, true);
  if (!abs) return Err(abs.error());
  if (rt.changes)
    if (auto st = trackBefore(rt, *abs, missingDirs(path::Dir(*abs))); !st) return Err(st.error());
  Status st = fs::MkdirAll(path::Dir(*abs), kDirMode);
  if (st) st = fs::WriteFile(*abs, content, kFileMode);
  trackAfter(rt, *abs, st ? &content : nullptr);
  if (!st) return Err(st.error());
  return Str("wrote ", content.size(), " bytes to ", path);
}

Result<std::string> editFile(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string path, old_text, new_text;
  bool replace_all = false;
  if (auto st = GetField(*args, "path", path); !st) return Err(st.error());
  if (auto st = GetField(*args, "old", old_text); !st) return Err(st.error());
  if (auto st = GetField(*args, "new", new_text); !st) return Err(st.error());
  if (auto st = GetField(*args, "replace_all", replace_all); !st) return Err(st.error());
  if (old_text.empty()) return Err(ErrorKind::kInvalid, "old text is required");

  auto abs = safePath(&rt, path, true);
  if (!abs) return Err(abs.error());
  auto data = fs::ReadFile(*abs);
  if (!data) return Err(data.error());

  size_t count = 0;
  auto edited = EditText(*data, old_text, new_text, replace_all, &count);
  if (!edited) return Err(edited.error());
  std::string out = std::move(*edited);
  if (auto st = trackBefore(rt, *abs, {}); !st) return Err(st.error());
  // Opening the existing file for writing keeps its permissions.
  auto st = fs::WriteFile(*abs, out, kFileMode);
  trackAfter(rt, *abs, st ? &out : nullptr);
  if (!st) return Err(st.error());
  return Str("edited ", path, " (", count, " replacement(s))");
}

}  // namespace velk::tools
