#include "fuzz_util.h"

#include <ftw.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velk::fuzz {

void Fail(const char* file, int line, const char* cond, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n", file, line, cond,
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::vector<size_t> Pieces(uint8_t mode, uint8_t seed) {
  switch (mode % 4) {
    case 1:
      return {1u + seed % 16u};
    case 2: {
      std::vector<size_t> out;
      uint32_t x = seed * 2654435761u + 1;
      for (int i = 0; i < 16; ++i) {
        x = x * 1103515245u + 12345u;
        out.push_back(1 + (x >> 16) % (i % 2 ? 7u : 3000u));
      }
      return out;
    }
    case 3:
      return {1u + seed * 331u};
  }
  return {};
}

namespace {

// A new folder below base, removed at exit. Only the process that made the folder
// removes it (the server targets start no children, but a forked child must not take
// the folder away from its parent).
std::string makeScratch(const std::string& base) {
  std::string tmpl = base + "/velk-fuzz-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  std::string made(buf.data());
  static pid_t owner = ::getpid();
  static std::vector<std::string> keep;
  if (keep.empty())
    std::atexit([] {
      if (::getpid() == owner)
        for (const auto& k : keep) RemoveTree(k);
    });
  keep.push_back(made);
  return made;
}

std::string tmpBase() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

const std::string& ScratchDir() {
  static const std::string dir = [] {
    // The store and the configuration flush every file they replace to the disk; a
    // memory file system makes those flushes free, and they are not what a target
    // tests. $TMPDIR, when set, still decides.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmpBase();
    struct statfs fs;
    if (!(tmp && *tmp) && ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
        ::access("/dev/shm", W_OK) == 0)
      base = "/dev/shm";
    return makeScratch(base);
  }();
  return dir;
}

const std::string& WorkspaceScratchDir() {
  static const std::string dir = makeScratch(tmpBase());
  return dir;
}

}  // namespace velk::fuzz
