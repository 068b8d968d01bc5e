// read_file and list_dir: a numbered window of a text file, one line per folder entry.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "tools/tools.h"

namespace velk::tools {

namespace {

// The "max 4 MB" in readFile's refusal is fixed text, so a new value here needs a new text there.
constexpr int64_t kMaxReadBytes = 4 * 1024 * 1024;
// Both window sizes are repeated as plain text in read_file's schema in the tool table, and the
// 500 below in listDir's truncation line; keep them in step.
constexpr int64_t kDefaultWindow = 400;
constexpr int64_t kMaxWindow = 2000;
constexpr int kMaxEntries = 500;

// The four-character kind of a folder entry; a pipe, socket or device is named as
// what it is, so the model does not take it for an empty file and read it.
const char* entryKind(mode_t mode) {
  if (S_ISDIR(mode)) return "dir ";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "sock";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "dev ";
  return "file";
}

}  // namespace

Result<std::string> readFile(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string path;
  int64_t offset = 0, limit = 0;
  if (auto st = GetField(*args, "path", path); !st) return Err(st.error());
  if (auto st = GetField(*args, "offset", offset); !st) return Err(st.error());
  if (auto st = GetField(*args, "limit", limit); !st) return Err(st.error());

  auto r = reach(&rt, path, false, "stat");
  if (!r) return Err(r.error());
  // reach can succeed for a path that does not exist, so a missing file is reported here, before
  // loc.name is looked up.
  if (!r->loc.exists) return Err(SysError("stat", r->abs, ENOENT));
  auto info = fs::StatAt(r->loc.dir.get(), r->loc.name);
  if (!info) return Err(SysError("stat", r->abs, info.error()));
  if (S_ISDIR(info->st_mode)) return Err(ErrorKind::kInvalid, "path is a directory");
  auto tooLarge = [](int64_t size) {
    return Err(ErrorKind::kTooLarge, Str("file is too large (", size, " bytes, max 4 MB)"));
  };
  if (info->st_size > kMaxReadBytes) return tooLarge(info->st_size);
  auto fd = fs::OpenRegularAt(r->loc, O_RDONLY, r->abs);
  if (!fd) return Err(fd.error());
  // The limit also guards files whose size says nothing (devices, files growing).
  auto data = fs::ReadAllFd(fd->get(), kMaxReadBytes, r->abs);
  if (!data) {
    // The read stopped at the limit and the true size is unknown, so the message gives the
    // smallest size that is too large, 4194305 bytes.
    if (data.error().kind == ErrorKind::kTooLarge) return tooLarge(kMaxReadBytes + 1);
    return Err(data.error());
  }
  // The whole file is checked, so one bad byte outside the requested window refuses the read too.
  if (!ValidUTF8(*data)) return Err(ErrorKind::kInvalid, "file is not valid UTF-8 text");

  std::string_view text = *data;
  // Line feeds plus one: "a\nb\n" counts as 3 lines, the last one empty, and an empty file as 1.
  int64_t count = 1;
  for (size_t p = text.find('\n'); p != std::string_view::npos; p = text.find('\n', p + 1)) ++count;
  int64_t first = offset < 1 ? 1 : offset;
  // An offset one past the end passes and gives an empty result: with 3 lines, offset 4 returns
  // nothing and offset 5 fails. The check also bounds first, so first + window - 1 cannot overflow
  // below.
  if (count < first - 1)
    return Err(ErrorKind::kInvalid,
               Str("offset ", first, " is beyond end of file (", count, " lines)"));
  int64_t window = limit < 1 ? kDefaultWindow : std::min(limit, kMaxWindow);
  int64_t last = std::min(count, first + window - 1);

  // Skip to the first line, then write the window.
  size_t pos = 0;
  // Running out of lines leaves pos at size + 1, where substr would throw. That needs first ==
  // count + 1, and then last < first keeps the next loop from running.
  for (int64_t n = 1; n < first && pos <= text.size(); ++n) {
    size_t nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
  }
  std::string out;
  char num[32];
  for (int64_t n = first; n <= last; ++n) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A '\r' is dropped just as part of "\r\n"; one that ends the file without a line feed stays
    // visible.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    int k = std::snprintf(num, sizeof num, "%" PRId64 ": ", n);
    out.append(num, static_cast<size_t>(k));
    out.append(line);
    out += '\n';
    pos = end + 1;
  }
  if (last < count) out += Str("\n[", count - last, " more lines; use offset=", last + 1, "]\n");
  return out;
}

Result<std::string> listDir(const Context&, std::string_view raw, Runtime& rt) {
  // Arguments that cannot be read mean the workspace root.
  std::string path;
  if (auto args = decodeArgs(raw)) {
    // An unusable path field falls back to the root as well, where readFile would fail the call.
    if (!GetField(*args, "path", path)) path.clear();
  }
  auto r = reach(&rt, path, false, "open");
  if (!r) return Err(r.error());
  auto dir = fs::OpenDirAt(r->loc, r->abs);
  if (!dir) return Err(dir.error());
  auto entries = fs::ReadDirFd(dir->get(), r->abs);
  if (!entries) return Err(entries.error());

  std::string out;
  int written = 0;
  char line[64];
  const auto own = ownFolders();
  for (const auto& e : *entries) {
    // Tested before the next entry is looked at, so a folder of exactly 500 entries ends without
    // the note.
    if (written == kMaxEntries) {
      out += "… truncated after 500 entries\n";
      break;
    }
    auto info = fs::StatAt(dir->get(), e.name);
    if (!info) continue;  // vanished since the folder was read
    // Decided from the stat result, not the name, and before written is raised, so skipped folders
    // do not use up the 500.
    if (isOwnFolder(own, *info)) continue;
    const char* kind = entryKind(info->st_mode);
    // Kind and size take at most 28 characters of the buffer; the name is appended separately, so
    // its length does not matter here.
    int k = std::snprintf(line, sizeof line, "%s  %10" PRId64 "  ", kind,
                          static_cast<int64_t>(info->st_size));
    out.append(line, static_cast<size_t>(k));
    out += e.name;
    out += '\n';
    ++written;
  }
  // Also the answer when each entry had vanished or was skipped as an own folder.
  if (written == 0) return std::string("(empty directory)");
  return out;
}

}  // namespace velk::tools
