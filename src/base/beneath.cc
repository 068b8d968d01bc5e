#include "base/beneath.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>

#include "base/ids.h"
#include "base/path.h"

namespace velk::fs {

namespace {

// As many links as the system follows in one lookup.
constexpr int kMaxLinks = 40;

// Whether openat2 may exist; cleared the first time the kernel says it does not.
std::atomic<bool> have_openat2{true};

int openat2(int dir, const char* p, uint64_t flags, uint64_t resolve) {
  struct open_how how = {};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, p, &how, sizeof how));
}

// Whether p (absolute, clean) is root or lies below it; rel receives the rest.
bool below(const std::string& root, const std::string& p, std::string& rel) {
  if (p == root) {
    rel = ".";
    return true;
  }
  if (root == "/") {
    rel = p.substr(1);
    return true;
  }
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
    rel = p.substr(root.size() + 1);
    return true;
  }
  return false;
}

// The real location of the absolute clean path p: the nearest element that exists
// with its links resolved, and the rest as written. Only a name to judge; whatever
// it names is then reached again from descriptors.
std::string realLocation(const std::string& p) {
  std::string cur = p;
  size_t rest = std::string::npos;
  char buf[PATH_MAX];
  for (;;) {
    struct stat st;
    if (cur.size() < PATH_MAX && ::lstat(cur.c_str(), &st) == 0 && ::realpath(cur.c_str(), buf))
      return rest == std::string::npos ? std::string(buf) : path::Join(buf, p.substr(rest));
    if (cur == "/") return p;
    size_t at = cur.rfind('/');
    rest = at + 1;
    cur.resize(at == 0 ? 1 : at);
  }
}

std::deque<std::string> split(std::string_view p) {
  std::deque<std::string> out;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Fd dupOf(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Error notRegular(const std::string& shown, mode_t mode) {
  if (S_ISDIR(mode)) return SysError("open", shown, EISDIR);
  return Error{ErrorKind::kInvalid, "open " + shown + ": not a regular file"};
}

Status writeAll(int fd, std::string_view data, const std::string& shown) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("write", shown, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

std::expected<Root, int> Root::Open(const std::string& p) {
  Root r;
  r.fd_ = Fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd_) return std::unexpected(errno);
  r.path_ = path::Clean(p);
  // The kernel's name for the folder opened; realpath where /proc is missing.
  char proc[40], buf[PATH_MAX];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", r.fd_.get());
  ssize_t n = ::readlink(proc, buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/') {
    r.real_.assign(buf, static_cast<size_t>(n));
  } else if (::realpath(p.c_str(), buf)) {
    r.real_ = buf;
  } else {
    r.real_ = r.path_;
  }
  return r;
}

std::optional<std::string> Root::RelOf(std::string_view abs) const {
  std::string c = path::Clean(abs);
  std::string rel;
  if (!path::IsAbs(c)) return std::nullopt;
  if (below(real_, c, rel) || below(path_, c, rel)) return rel;
  if (below(real_, realLocation(c), rel)) return rel;
  return std::nullopt;
}

std::expected<Location, int> Root::Walk(std::string_view rel, bool follow_last) const {
  std::string r = path::Clean(rel);
  if (path::IsAbs(r)) return std::unexpected(EXDEV);
  if (r == ".") {
    Location loc;
    loc.dir = dupOf(fd());
    if (!loc.dir) return std::unexpected(errno);
    loc.name = ".";
    loc.exists = true;
    loc.rel = ".";
    return loc;
  }
  // One call into the kernel for the folder, where it can: it refuses every way out
  // (and absolute links, which the walk by hand then judges).
  if (have_openat2.load(std::memory_order_relaxed) && r != ".." && !r.starts_with("../")) {
    std::string parent = path::Dir(r);
    int pfd = openat2(fd(), parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                      RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (pfd < 0 && errno == ENOSYS) have_openat2.store(false, std::memory_order_relaxed);
    if (pfd >= 0) {
      Location loc;
      loc.dir = Fd(pfd);
      loc.name = path::Base(r);
      loc.rel = r;
      auto st = StatAt(pfd, loc.name);
      if (!st && st.error() != ENOENT) return std::unexpected(st.error());
      if (!st) return loc;
      if (!S_ISLNK(st->st_mode) || !follow_last) {
        loc.exists = true;
        return loc;
      }
    }
  }
  return walkByHand(r, follow_last);
}

std::expected<Location, int> Root::walkByHand(std::string_view rel, bool follow_last) const {
  // The folders below the root on the way, opened, and their names.
  std::vector<Fd> held;
  std::vector<std::string> names;
  std::deque<std::string> pending = split(rel);
  int links = 0;
  bool through = false;
  int out_err = EXDEV;    // why restart refused a path
  size_t tail = 0;        // how many of the pending elements follow the last link's target
  bool followed = false;  // whether a link was followed at all
  auto cur = [&] { return held.empty() ? fd() : held.back().get(); };
  auto physical = [&](const std::vector<std::string>& more) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
    for (const auto& n : more) out += (out.empty() ? "" : "/") + n;
    return out.empty() ? std::string(".") : out;
  };
  // An absolute path met on the way (a link's target, or the place a ".." above the
  // root leads to): the walk continues from the root when it leads inside. target is
  // the place the last link followed leads to: a link that leads outside to nothing
  // is reported as missing, as a lookup by name would report it (nothing is reached
  // either way); anything else outside fails with EXDEV.
  auto restart = [&](const std::string& abs, const std::string& target) -> bool {
    auto r = RelOf(abs);
    if (!r) {
      struct stat st;
      bool dangling =
          followed && ::lstat(realLocation(target).c_str(), &st) != 0 && errno == ENOENT;
      out_err = dangling ? ENOENT : EXDEV;
      return false;
    }
    held.clear();
    names.clear();
    auto parts = split(*r == "." ? "" : *r);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return true;
  };

  while (!pending.empty()) {
    std::string comp = std::move(pending.front());
    pending.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      if (!held.empty()) {
        held.pop_back();
        names.pop_back();
        continue;
      }
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      // Outside now, in the root's parent: the elements up to the next ".." name a
      // place there, which may lead back in through links outside.
      std::string abs = path::Dir(real_), target;
      size_t i = 0;
      for (; i < pending.size() && pending[i] != ".."; ++i) {
        if (i + tail == pending.size()) target = abs;
        abs += "/" + pending[i];
      }
      if (target.empty()) target = abs;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
      if (!restart(path::Clean(abs), path::Clean(target))) return std::unexpected(out_err);
      continue;
    }
    const bool last =
        std::all_of(pending.begin(), pending.end(), [](const std::string& p) { return p == "."; });
    Fd f(::openat(cur(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!f) {
      int e = errno;
      if (e != ENOENT) return std::unexpected(e);
      std::vector<std::string> rest = {comp};
      for (auto& p : pending) {
        if (p == "..") return std::unexpected(ENOENT);  // nothing to climb out of
        if (p != ".") rest.push_back(std::move(p));
      }
      Location loc;
      loc.dir = dupOf(cur());
      if (!loc.dir) return std::unexpected(errno);
      loc.name = rest.back();
      rest.pop_back();
      loc.missing = std::move(rest);
      loc.through_link = through;
      if (through) {
        std::vector<std::string> tail = loc.missing;
        tail.push_back(loc.name);
        loc.rel = physical(tail);
      } else {
        loc.rel = path::Clean(rel);
      }
      return loc;
    }
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      // The link opened, not whatever the name holds by now.
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(f.get(), "", buf, sizeof buf);
      if (n < 0) return std::unexpected(errno);
      if (n == 0) return std::unexpected(ENOENT);
      std::string target(buf, static_cast<size_t>(n));
      if (last) through = true;
      followed = true;
      tail = pending.size();
      if (target[0] == '/') {
        if (!restart(path::Clean(target), path::Clean(target))) return std::unexpected(out_err);
      } else {
        auto parts = split(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
      }
      continue;
    }
    if (last) {
      Location loc;
      loc.dir = dupOf(cur());
      if (!loc.dir) return std::unexpected(errno);
      loc.name = comp;
      loc.exists = true;
      loc.through_link = through;
      loc.rel = through ? physical({comp}) : path::Clean(rel);
      return loc;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    held.push_back(std::move(f));
    names.push_back(std::move(comp));
  }
  // The path ends at a folder reached by "." or "..": that folder itself.
  Location loc;
  loc.exists = true;
  loc.through_link = through;
  if (held.empty()) {
    loc.dir = dupOf(fd());
    loc.name = ".";
    loc.rel = ".";
  } else {
    loc.name = names.back();
    names.pop_back();
    held.pop_back();
    loc.dir = dupOf(cur());
    loc.rel = physical({loc.name});
  }
  if (!loc.dir) return std::unexpected(errno);
  return loc;
}

std::expected<bool, int> WithinAny(int fd, const std::vector<FileId>& ids) {
  if (ids.empty()) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  Fd cur;
  // Deeper than any path the system can name: a cycle is no reason to spin.
  for (int depth = 0; depth < PATH_MAX; ++depth) {
    FileId id = IdOf(st);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
    Fd up(::openat(cur ? cur.get() : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return std::unexpected(errno);
    if (::fstat(up.get(), &st) != 0) return std::unexpected(errno);
    if (IdOf(st) == id) return false;  // the root is its own parent
    cur = std::move(up);
  }
  return std::unexpected(ELOOP);
}

void UseOpenat2(bool on) { have_openat2.store(on, std::memory_order_relaxed); }

std::expected<struct stat, int> StatAt(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

Result<Fd> OpenRegularAt(const Location& loc, int flags, const std::string& shown) {
  if (!loc.exists) return Err(SysError("open", shown, ENOENT));
  // A pipe or device is refused before it is opened; the check on the descriptor
  // covers one swapped in between.
  auto st = StatAt(loc.dir.get(), loc.name);
  if (st && !S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode))
    return Err(notRegular(shown, st->st_mode));
  Fd fd(::openat(loc.dir.get(), loc.name.c_str(),
                 flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Err(SysError("open", shown, errno));
  struct stat got;
  if (::fstat(fd.get(), &got) != 0) return Err(SysError("stat", shown, errno));
  if (!S_ISREG(got.st_mode)) return Err(notRegular(shown, got.st_mode));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<Fd> OpenDirAt(const Location& loc, const std::string& shown) {
  if (!loc.exists) return Err(SysError("open", shown, ENOENT));
  Fd fd(::openat(loc.dir.get(), loc.name.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Err(SysError("open", shown, errno == ELOOP ? ENOTDIR : errno));
  return fd;
}

Result<std::string> ReadAllFd(int fd, int64_t max, const std::string& shown) {
  std::string out;
  struct stat st;
  // A file known to be too large is refused before any of it is read.
  bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  if (sized && max >= 0 && st.st_size > max)
    return Err(ErrorKind::kTooLarge, "read " + shown + ": file too large");
  if (sized)
    out.reserve(static_cast<size_t>(std::min<int64_t>(st.st_size, max < 0 ? st.st_size : max + 1)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("read", shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (max >= 0 && static_cast<int64_t>(out.size()) > max)
      return Err(ErrorKind::kTooLarge, "read " + shown + ": file too large");
  }
  return out;
}

Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& shown) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Err(SysError("open", shown, errno));
  DIR* d = ::fdopendir(own);
  if (!d) {
    int e = errno;
    ::close(own);
    return Err(SysError("open", shown, e));
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) t = IFTODT(st.st_mode);
    }
    out.push_back(DirEntry{std::move(name), t == DT_DIR, t == DT_LNK});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status MakeMissingAt(Location& loc, mode_t mode, const std::function<std::string(size_t)>& shown) {
  for (size_t i = 0; i < loc.missing.size(); ++i) {
    const char* m = loc.missing[i].c_str();
    if (::mkdirat(loc.dir.get(), m, mode) != 0 && errno != EEXIST)
      return Err(SysError("mkdir", shown(i), errno));
    // Whatever stands there now must be a folder, not a link put in its place.
    Fd next(::openat(loc.dir.get(), m, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Err(SysError("mkdir", shown(i), errno == ELOOP ? ENOTDIR : errno));
    loc.dir = std::move(next);
  }
  loc.missing.clear();
  return {};
}

Status ReplaceAt(int dir, const std::string& name, const std::string& tmp_name,
                 std::string_view data, mode_t create_mode, std::optional<mode_t> chmod_to,
                 bool sync, const std::string& shown) {
  Fd fd(::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 create_mode));
  if (!fd) return Err(SysError("open", shown, errno));
  Status st = writeAll(fd.get(), data, shown);
  if (st && chmod_to && ::fchmod(fd.get(), *chmod_to) != 0)
    st = Err(SysError("chmod", shown, errno));
  if (st && sync && ::fdatasync(fd.get()) != 0) st = Err(SysError("sync", shown, errno));
  if (::close(fd.release()) != 0 && st) st = Err(SysError("close", shown, errno));
  if (st && ::renameat(dir, tmp_name.c_str(), dir, name.c_str()) != 0)
    st = Err(SysError("rename", shown, errno));
  if (!st) {
    ::unlinkat(dir, tmp_name.c_str(), 0);
    return st;
  }
  if (sync) {
    // The rename is on the disk once the folder is; some file systems cannot sync one.
    Fd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d && ::fsync(d.get()) != 0 && errno != EINVAL) return Err(SysError("sync", shown, errno));
  }
  return {};
}

std::string TempName(const std::string& name, std::string_view tag) {
  // The whole name must stay within the system's 255 bytes.
  const size_t room = 255 - 1 - 1 - tag.size() - 1 - 16;
  return "." + name.substr(0, room) + "." + std::string(tag) + "-" + NewID();
}

}  // namespace velk::fs
