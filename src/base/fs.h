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

Result<std::string> ReadFile(const std::string& path);
// Reads at most max bytes; the error kind is kTooLarge when the file is longer.
Result<std::string> ReadFileLimit(const std::string& path, int64_t max);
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
