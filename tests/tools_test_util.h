// A temporary workspace for the tools tests, removed with its contents afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/path.h"

namespace velk::tools::testing {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}
  // A folder below parent (for tests that need one outside the temporary folder).
  explicit TempDir(const std::string& parent) {
    std::string tmpl = parent + "/velk-tools-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::string(p) : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path::Join(path_, rel); }

  // Creates a file (and its folders) below the directory.
  void write(std::string_view rel, std::string_view data) const {
    std::string p = *this / rel;
    (void)fs::MkdirAll(path::Dir(p), 0755);
    (void)fs::WriteFile(p, data, 0644);
  }
  void mkdir(std::string_view rel) const { (void)fs::MkdirAll(*this / rel, 0755); }
  void link(std::string_view target, std::string_view rel) const {
    (void)::symlink(std::string(target).c_str(), (*this / rel).c_str());
  }

 private:
  std::string path_;
};

}  // namespace velk::tools::testing
