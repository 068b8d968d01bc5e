// Paths resolved below an open folder, one step at a time from descriptors, so that
// nothing is judged by one lookup of a name and then reached by another: a folder
// swapped for a link between the two cannot lead anywhere else.
//
// A Root is a folder opened once. Walk resolves a relative path below it: with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) where the kernel has it, and
// element by element otherwise (openat with O_PATH | O_NOFOLLOW, links read with
// readlinkat and followed by hand). The hand walk also takes what the kernel refuses
// but what still leads inside: an absolute link naming a place inside the folder, or
// a relative one that climbs out and comes back. Whatever leads outside fails with
// EXDEV.
//
// Threads: a Root is read-only after Open; Walk may run on several threads at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace velk::fs {

// An owned file descriptor (-1 for none).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Where a path below a root leads.
struct Location {
  // The folder that holds the last element, or, when folders on the way do not exist
  // yet, the deepest one that does (an O_PATH descriptor).
  Fd dir;
  // The folders below dir that do not exist yet, outermost first.
  std::vector<std::string> missing;
  // The last element's name; "." when the location is the root itself.
  std::string name;
  // Whether name exists in dir (missing is then empty).
  bool exists = false;
  // Whether the last element was a link that was followed.
  bool through_link = false;
  // The path from the root: as it was given, or, when the last element was a link,
  // the place the link leads to (without links). "." for the root.
  std::string rel;
};

class Root {
 public:
  // Opens the folder at path (absolute and clean; links in it are followed). The
  // error is the errno value.
  static std::expected<Root, int> Open(const std::string& path);

  int fd() const { return fd_.get(); }
  // The folder as it was opened, and its location without links.
  const std::string& path() const { return path_; }
  const std::string& real() const { return real_; }

  // The path relative to the root of the absolute path abs when it names something
  // below the root: through the root's name, its real location, or links outside
  // the root that lead into it. None when it lies outside.
  std::optional<std::string> RelOf(std::string_view abs) const;

  // Resolves rel (relative, clean) below the root. Links are followed, the last
  // element's only when follow_last is set. Errors are errno values: EXDEV when the
  // path leads outside the root, ELOOP after too many links, ENOTDIR when an element
  // on the way is no folder, and what the system says otherwise. Elements that do not
  // exist are no error: see Location.
  std::expected<Location, int> Walk(std::string_view rel, bool follow_last) const;

 private:
  std::expected<Location, int> walkByHand(std::string_view rel, bool follow_last) const;
  Fd fd_;
  std::string path_, real_;
};

// A name in an open folder, or a path when dir is AT_FDCWD.
struct At {
  At(const std::string& p) : name(p) {}  // NOLINT: a path is a name in the working folder
  At(const char* p) : name(p) {}         // NOLINT
  At(int d, std::string n) : dir(d), name(std::move(n)) {}
  int dir = AT_FDCWD;
  std::string name;
};

// Where the file of loc is, or, when folders on its way are missing, the first of
// those (which does not exist either).
inline At AtOf(const Location& loc) {
  return At(loc.dir.get(), loc.missing.empty() ? loc.name : loc.missing.front());
}

// A file's identity on this machine: its device and inode numbers. Names change and
// links lead anywhere; the identity of an open folder does not.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// Whether the folder open at fd (any descriptor of a folder, O_PATH too) or one of the
// folders above it is one of ids. The parents are opened from the descriptor one ".."
// at a time up to the root of the file system, so no name is judged. The error is
// the errno value when a parent cannot be opened or looked at.
std::expected<bool, int> WithinAny(int fd, const std::vector<FileId>& ids);

// Whether Walk asks the kernel first (on by default; it goes off by itself where the
// kernel lacks openat2). Tests turn it off to exercise the walk by hand.
void UseOpenat2(bool on);

// The status of name in dir without following a link.
std::expected<struct stat, int> StatAt(int dir, const std::string& name);

// Opens the regular file at loc, which must exist, without following a last link
// (a link put in its place since the walk fails with ELOOP). Named pipes and devices
// are refused before they are opened and the open never blocks, as with
// OpenRegular; shown names the file in errors ("open <shown>: ...").
Result<Fd> OpenRegularAt(const Location& loc, int flags, const std::string& shown);

// Opens the folder at loc for reading its entries, without following a last link.
Result<Fd> OpenDirAt(const Location& loc, const std::string& shown);

// Reads the rest of fd, at most max bytes (no limit when negative); the error kind
// is kTooLarge when there is more. shown names the file in errors.
Result<std::string> ReadAllFd(int fd, int64_t max, const std::string& shown);

// The entries of an open folder, sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& shown);

// Creates the folders loc.missing below loc.dir (mode), each opened without
// following a link before the next is made in it; loc then holds the folder of its
// last element. shown(i) names the i-th missing folder in errors.
Status MakeMissingAt(Location& loc, mode_t mode, const std::function<std::string(size_t)>& shown);

// Replaces (or creates) name in the open folder dir with data: a new file under a
// temporary name beside it (tmp_name, created with create_mode, to which the process's
// file-creation mask applies), written, set to chmod_to when given, and renamed over
// name. With sync, the data and then the rename are on the disk before it returns. A
// link or file in name's place is replaced, never followed or written through. The
// temporary file is removed on failure. shown names the file in errors.
Status ReplaceAt(int dir, const std::string& name, const std::string& tmp_name,
                 std::string_view data, mode_t create_mode, std::optional<mode_t> chmod_to,
                 bool sync, const std::string& shown);

// The temporary name ReplaceAt callers use for name: ".<name>.<tag>-<random>".
std::string TempName(const std::string& name, std::string_view tag);

}  // namespace velk::fs
