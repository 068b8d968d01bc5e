// write_file and edit_file: whole-file writes and exact-fragment replacement. Both reach
// the file from a descriptor of the workspace folder and replace it through a
// temporary name beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "tools/preview.h"
#include "tools/tools.h"

namespace velk::tools {

namespace {

constexpr mode_t kDirMode = 0755;

// The folders loc is about to create, relative to the workspace, outermost first:
// the elements of its path before the file's name.
std::vector<std::string> newDirs(const fs::Location& loc) {
  std::vector<std::string> out;
  if (loc.missing.empty()) return out;
  auto parts = Split(loc.rel, "/");
  size_t first = parts.size() - 1 - loc.missing.size();
  std::string cur;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    cur += (cur.empty() ? "" : "/") + parts[i];
    if (i >= first) out.push_back(cur);
  }
  return out;
}

// The permission bits of the regular file at loc, none when it does not exist; an
// error for anything else in its place (a folder, a pipe, a device).
Result<std::optional<mode_t>> existingMode(const Reached& r) {
  if (!r.loc.exists) return std::optional<mode_t>();
  auto st = fs::StatAt(r.loc.dir.get(), r.loc.name);
  if (!st) return Err(SysError("open", r.abs, st.error()));
  if (S_ISDIR(st->st_mode)) return Err(SysError("open", r.abs, EISDIR));
  if (!S_ISREG(st->st_mode))
    return Err(ErrorKind::kInvalid, "open " + r.abs + ": not a regular file");
  return std::optional<mode_t>(st->st_mode & 07777);
}

}  // namespace

Status trackBefore(Runtime& rt, const fs::Location& loc) {
  if (!rt.changes) return {};
  auto st = rt.changes->Before(loc.rel, fs::AtOf(loc), newDirs(loc));
  if (!st) return Err(Wrap("checkpoint failed", st.error()));
  return {};
}

void trackAfter(Runtime& rt, const fs::Location& loc, const std::string* written) {
  if (rt.changes) rt.changes->After(loc.rel, fs::AtOf(loc), written);
}

Result<std::string> readForEdit(int fd, const std::string& abs) {
  auto data = fs::ReadAllFd(fd, kMaxEditBytes, abs);
  if (data || data.error().kind != ErrorKind::kTooLarge) return data;
  struct stat info;
  int64_t size = kMaxEditBytes + 1;
  if (::fstat(fd, &info) == 0) size = std::max<int64_t>(info.st_size, size);
  return Err(ErrorKind::kTooLarge, Str("file is too large (", size, " bytes, max 64 MB)"));
}

Result<std::string> writeFile(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string path, content;
  if (auto st = GetField(*args, "path", path); !st) return Err(st.error());
  if (auto st = GetField(*args, "content", content); !st) return Err(st.error());

  auto r = reach(&rt, path, true, "mkdir");
  if (!r) return Err(r.error());
  auto mode = existingMode(*r);
  if (!mode) return Err(mode.error());
  if (auto st = trackBefore(rt, r->loc); !st) return Err(st.error());
  // The missing folders are made one inside the other from descriptors; each is named
  // in errors by its place in the confined path.
  const size_t n = r->loc.missing.size();
  Status st = fs::MakeMissingAt(r->loc, kDirMode, [&](size_t i) {
    std::string p = r->abs;
    for (size_t k = i; k < n; ++k) p = path::Dir(p);
    return p;
  });
  if (st) st = replaceFile(*r, content, *mode);
  trackAfter(rt, r->loc, st ? &content : nullptr);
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

  auto r = reach(&rt, path, true, "open");
  if (!r) return Err(r.error());
  auto fd = fs::OpenRegularAt(r->loc, O_RDONLY, r->abs);
  if (!fd) return Err(fd.error());
  auto data = readForEdit(fd->get(), r->abs);
  if (!data) return Err(data.error());

  size_t count = 0;
  auto edited = EditText(*data, old_text, new_text, replace_all, &count);
  if (!edited) return Err(edited.error());
  std::string out = std::move(*edited);
  struct stat st_read;
  std::optional<mode_t> mode;
  if (::fstat(fd->get(), &st_read) == 0) mode = st_read.st_mode & 07777;
  if (auto st = trackBefore(rt, r->loc); !st) return Err(st.error());
  auto st = replaceFile(*r, out, mode);
  trackAfter(rt, r->loc, st ? &out : nullptr);
  if (!st) return Err(st.error());
  return Str("edited ", path, " (", count, " replacement(s))");
}

}  // namespace velk::tools
