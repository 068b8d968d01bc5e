// write_file and edit_file: whole-file writes and exact-fragment replacement.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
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

Result<std::string> readForEdit(const std::string& abs) {
  auto data = fs::ReadFileLimit(abs, kMaxEditBytes);
  if (data || data.error().kind != ErrorKind::kTooLarge) return data;
  auto info = fs::Stat(abs);
  int64_t size = info ? std::max(info->size, kMaxEditBytes + 1) : kMaxEditBytes + 1;
  return Err(ErrorKind::kTooLarge, Str("file is too large (", size, " bytes, max 64 MB)"));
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
  auto data = readForEdit(*abs);
  if (!data) return Err(data.error());

  std::vector<size_t> at;
  for (size_t p = data->find(old_text); p != std::string::npos;
       p = data->find(old_text, p + old_text.size()))
    at.push_back(p);
  if (at.empty()) return Err(ErrorKind::kNotFound, "old text was not found");
  if (at.size() > 1 && !replace_all)
    return Err(ErrorKind::kInvalid,
               Str("old text occurs ", at.size(),
                   " times; pass replace_all=true or provide a longer unique fragment"));

  // Many replacements by a longer text can multiply the size; the result obeys the
  // same limit as the file read.
  uint64_t size = data->size() - at.size() * old_text.size() + at.size() * new_text.size();
  if (new_text.size() > static_cast<size_t>(kMaxEditBytes) ||
      size > static_cast<uint64_t>(kMaxEditBytes))
    return Err(ErrorKind::kTooLarge,
               Str("edited file would be too large (", size, " bytes, max 64 MB)"));
  std::string out;
  out.reserve(size);
  size_t prev = 0;
  for (size_t p : at) {
    out.append(*data, prev, p - prev);
    out += new_text;
    prev = p + old_text.size();
  }
  out.append(*data, prev);
  if (auto st = trackBefore(rt, *abs, {}); !st) return Err(st.error());
  // Opening the existing file for writing keeps its permissions.
  auto st = fs::WriteFile(*abs, out, kFileMode);
  trackAfter(rt, *abs, st ? &out : nullptr);
  if (!st) return Err(st.error());
  return Str("edited ", path, " (", at.size(), " replacement(s))");
}

}  // namespace velk::tools
