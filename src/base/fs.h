// File-system helpers with errors in the platform's words ("open /x: no such file or directory").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velk::fs {

struct FileInfo {
  std::string name;  // base name
  mode_t mode = 0;   // full st_mode
  int64_t size = 0;
  Time mtime;
  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsLink() const { return S_ISLNK(mode); }
};

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself (links are not followed)
  bool is_link = false;
};

// Opens path and keeps the descriptor only when it leads to a regular file; the caller
// closes it. A named pipe or device is never waited on: it is refused before the open
// where the path shows it, and the open itself does not block (the descriptor is made
// blocking again once it is known to be a regular file). flags are open(2)'s, O_CLOEXEC
// is added; mode applies with O_CREAT. Errors: the platform's for the open ("open
// <path>: ..."), "open <path>: is a directory", and, of kind kInvalid, "open <path>:
// not a regular file".
Result<int> OpenRegular(const std::string& path, int flags, mode_t mode = 0);

// The whole file, which must be a regular file (see OpenRegular).
Result<std::string> ReadFile(const std::string& path);
// Reads at most max bytes; the error kind is kTooLarge when the file is longer. A
// file whose size already says so is refused without reading it.
Result<std::string> ReadFileLimit(const std::string& path, int64_t max);
// Creates or truncates a regular file (see OpenRegular) and writes data.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes path + ".tmp" and renames it over path, so readers see the old or the new
// file whole. A failure removes the temporary file and leaves the old one.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Status MkdirAll(const std::string& path, mode_t mode);
Status Remove(const std::string& path);
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);
// Entries sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

}  // namespace velk::fs
