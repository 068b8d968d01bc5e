/*
 * Takes, tests and drops a whole-file lock tied to a path. TryLock opens or creates the file,
 * locks it, checks that the name still leads to it and only then builds a FileLock, which owns the
 * descriptor until Release. Held asks the kernel through a descriptor of its own.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "base/text.h"

namespace velk {

namespace {

// A length of 0 reaches to the end of the file however far it grows, and the zeroed l_pid is what
// the F_OFD commands require.
struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

// The holder's process id as its file tells it; 0 when it does not.
long holderOf(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0) return 0;
  return pid;
}

Error busy(int fd) {
  long pid = holderOf(fd);
  return Error{ErrorKind::kExists,
               pid > 0 ? Str("held by process ", pid) : std::string("held by another process")};
}

}  // namespace

Result<FileLock> FileLock::TryLock(const std::string& path) {
  // A few rounds at most: each new round means a holder removed the file meanwhile.
  for (int round = 0; round < 8; ++round) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Err(SysError("open", path, errno));
    struct flock l = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
      // Kept at once, because the read in busy and the close can overwrite errno.
      int e = errno;
      Error err = (e == EAGAIN || e == EACCES) ? busy(fd) : SysError("lock", path, e);
      ::close(fd);
      return Err(std::move(err));
    }
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &named) != 0 ||
        mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    std::string pid = Str(::getpid());
    // Only a refused taker's message reads this note; the lock holds without it.
    ssize_t noted = ::ftruncate(fd, 0) == 0 ? ::pwrite(fd, pid.data(), pid.size(), 0) : -1;
    (void)noted;
    return FileLock(path, fd);
  }
  return Err(ErrorKind::kExists, "held by another process");
}

bool FileLock::Held(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock l = wholeFile(F_WRLCK);
  // F_OFD_GETLK replaces l with a lock that stands in the way, or sets its type to F_UNLCK when
  // there is none.
  bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

FileLock::FileLock(FileLock&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// The name goes before the descriptor: after a close another process could lock this file, and the
// unlink would then remove the name it holds.
void FileLock::Release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace velk
