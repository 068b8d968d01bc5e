/*
 * Builds each line before taking the mutex that guards the descriptor and both writes, so lines
 * from different threads do not interleave.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/time.h"

namespace velk::log {

namespace {
std::mutex mu;
int file_fd = -1;

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A failed write silently drops the rest of the line.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

bool SetLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Returning before the swap keeps the previous log file in use.
  if (fd < 0) return false;
  std::lock_guard lock(mu);
  if (file_fd >= 0) ::close(file_fd);
  file_fd = fd;
  return true;
}

void Print(std::string_view message) {
  std::string line = LocalClock() + " ";
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  writeAll(2, line);
  if (file_fd >= 0) writeAll(file_fd, line);
}

}  // namespace velk::log
