// A lock on a path that one open file at a time may hold, across processes: an
// open-file-description lock (fcntl F_OFD_SETLK) on a small file that exists while
// the lock is held. The kernel drops the lock when its holder's descriptor is
// closed, so a process that dies leaves nothing held; a file left behind by it is
// taken over by the next holder.
//
// The holder removes the file before it lets go. A taker that opened the file just
// before that removal would hold a lock on a name no longer in the folder, so it
// checks after locking that the name still leads to its file and starts again when
// it does not: at any moment at most one holder's file is the one in the folder.
//
// The descriptor is close-on-exec, so programs that VELK starts never hold the lock.
// A FileLock may be moved; it is not shared between threads.
#pragma once

#include <string>

#include "base/error.h"

namespace velk {

class FileLock {
 public:
  FileLock() = default;
  // Takes the lock without waiting and writes this process's id into the file.
  // Errors: kExists "held by process N" (or "held by another process" when the file
  // does not tell), the platform's errors for the open and the lock.
  static Result<FileLock> TryLock(const std::string& path);
  // Whether anyone (this process included) holds the lock on path right now. Never
  // takes the lock, so it cannot make a TryLock elsewhere fail.
  static bool Held(const std::string& path);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  bool Holding() const { return fd_ >= 0; }
  // Removes the file and lets go; nothing when not holding.
  void Release();

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace velk
