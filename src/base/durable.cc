#include "base/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace velk::fs {

namespace {

Status writeSynced(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Err(SysError("open", path, errno));
  Status st;
  for (size_t off = 0; st && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      st = Err(SysError("write", path, errno));
    }
  }
  // Without this, a crash shortly after the rename can leave the new name pointing
  // at a file whose blocks were never written: an empty session or config.
  if (st && ::fdatasync(fd) != 0) st = Err(SysError("sync", path, errno));
  if (::close(fd) != 0 && st) st = Err(SysError("close", path, errno));
  return st;
}

}  // namespace

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(SysError("open", dir, errno));
  Status st;
  if (::fsync(fd) != 0 && errno != EINVAL) st = Err(SysError("sync", dir, errno));
  ::close(fd);
  return st;
}

Status WriteFileDurable(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  auto st = writeSynced(tmp, data, mode);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = Err(SysError("rename", tmp + " " + path, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return SyncDir(path::Dir(path));
}

}  // namespace velk::fs
