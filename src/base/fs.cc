/*
 * Wraps the POSIX file calls so that failures come back as Error values naming the operation and
 * the path. Reads and writes of file contents go through OpenRegular, which hands over a
 * descriptor that its caller must close on each way out. WriteFileAtomic builds on WriteFile,
 * while the folder and stat helpers work on paths directly.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"

namespace velk::fs {

namespace {

// write may take fewer bytes than asked, so off moves by what was taken and the rest is offered
// again; a signal only repeats the call.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

FileInfo toInfo(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = path::Base(path);
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  // The time stamp is the file's own, but the offset is the one in force now, not the one at the
  // time of the change.
  fi.mtime = Time{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), Now().offset};
  return fi;
}

Error notRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return SysError("open", path, EISDIR);
  return Error{ErrorKind::kInvalid, "open " + path + ": not a regular file"};
}

}  // namespace

Result<int> OpenRegular(const std::string& path, int flags, mode_t mode) {
  // Refusing what the path already shows keeps devices from being opened at all; the
  // check on the descriptor covers a file swapped for a pipe in between.
  struct stat st;
  // With O_NOFOLLOW the link itself is looked at and let through here, so that the open refuses it
  // with its own error. A failed look is no error either: with O_CREAT the file may not exist yet.
  int looked = (flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (looked == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return Err(notRegular(path, st.st_mode));
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return Err(SysError("open", path, errno));
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(SysError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(notRegular(path, st.st_mode));
  }
  int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was only there to keep the open from waiting, so callers get a descriptor with
  // ordinary blocking reads and writes.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadFileLimit(const std::string& path, int64_t max) {
  auto opened = OpenRegular(path, O_RDONLY);
  if (!opened) return Err(opened.error());
  int fd = *opened;
  std::string out;
  struct stat st;
  // A file known to be too large is refused before any of it is read.
  bool sized = fstat(fd, &st) == 0 && st.st_size > 0;
  // A size of 0 proves nothing, as files under /proc report it and still have content; those are
  // held to max by the loop below. A negative max means no limit.
  if (sized && max >= 0 && st.st_size > max) {
    ::close(fd);
    return Err(ErrorKind::kTooLarge, "read " + path + ": file too large");
  }
  if (sized) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each read because the file may grow or give no size. With max 100, a read that
    // brings 150 bytes is refused, not cut to 100.
    if (max >= 0 && static_cast<int64_t>(out.size()) > max) {
      ::close(fd);
      return Err(ErrorKind::kTooLarge, "read " + path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimit(path, -1); }

// The open already empties the file, so a failed write leaves it short; WriteFileAtomic avoids
// that for its target.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto opened = OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!opened) return Err(opened.error());
  int fd = *opened;
  auto st = writeAll(fd, data, path);
  // Some file systems report a failed write only at close, so that counts as a failure too, unless
  // an earlier error is already there to return.
  if (::close(fd) != 0 && st) return Err(SysError("close", path, errno));
  return st;
}

// Nothing is flushed to the disk here; WriteFileDurable does that. Writers of the same path share
// one temporary name and must not overlap.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  auto st = WriteFile(tmp, data, mode);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = Err(SysError("rename", tmp + " " + path, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status MkdirAll(const std::string& p, mode_t mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(SysError("mkdir", p, ENOTDIR));
  }
  std::string parent = path::Dir(p);
  // Parents come first: for /a/b/c with only /a present, the recursion stops at /a, then /a/b and
  // /a/b/c are made in that order.
  if (parent != p && parent != "." && parent != "/") {
    auto r = MkdirAll(parent, mode);
    if (!r) return r;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return Err(SysError("mkdir", p, errno));
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  // Linux answers EISDIR when unlink meets a folder. rmdir takes only an empty one, so contents
  // are never deleted along with it.
  if (e == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  return Err(SysError("remove", path, e));
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(SysError("stat", path, errno));
  return toInfo(path, st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Err(SysError("lstat", path, errno));
  return toInfo(path, st);
}

bool Exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a link whose target is missing counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Err(SysError("open", path, errno));
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = name;
    unsigned char t = e->d_type;
    // Some file systems leave the type out of the entry, so it is looked up without following
    // links. Other kinds all become DT_REG, since only folder and link are told apart below.
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    de.is_dir = t == DT_DIR;
    de.is_link = t == DT_LNK;
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace velk::fs
