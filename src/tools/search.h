// The engines behind the glob and grep tools: glob patterns with a "**" extension,
// the workspace walk, and the line search.
//
// Everything here is synchronous and keeps its state in the caller's objects, so
// concurrent tool calls need no locks. The walk is single-threaded and reads each
// folder through one descriptor (openat + getdents64); grep reads each file with one
// read into a buffer it reuses and runs the expression over the whole buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tools.h"

namespace re2 {
class RE2;
}

namespace velk::tools {

inline constexpr size_t kGlobLimit = 500;
inline constexpr size_t kGrepLimit = 200;
inline constexpr int64_t kGrepMaxFileSize = 2 * 1024 * 1024;

// Folder names a search never enters (exact, case-sensitive), except where it starts.
bool ignoreDir(std::string_view name);

// A compiled glob pattern. Without "**" the pattern is matched by shell rules against
// the whole path ("*" and "?" never match "/", [a-z] and [^a-z] are sets); a malformed
// pattern matches nothing. With "**" it becomes a regular expression in which "**"
// matches any run of characters, "*" any run without "/", and every other character
// (also "?", "[" and "]") only itself.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  ~GlobPattern();
  GlobPattern(GlobPattern&&) noexcept;
  GlobPattern& operator=(GlobPattern&&) noexcept;

  bool Match(std::string_view path) const;

 private:
  std::string pattern_;
  bool valid_ = false;
  std::unique_ptr<re2::RE2> re_;  // set for "**" patterns
};

// Whether a relative, "/"-separated path matches pattern (see GlobPattern).
bool matchGlob(std::string_view pattern, std::string_view path);

// One entry met by walkTree.
struct WalkEntry {
  int dirfd;              // descriptor of the folder holding the entry, or AT_FDCWD
  const char* name;       // name relative to dirfd
  std::string_view path;  // the walk's prefix followed by the entry's path below the start
  bool is_dir;            // a real folder (links are never folders here)
  bool is_link;
};

// Walks the tree below start depth first: entries of a folder in ascending byte order
// of their names, a folder before its contents. Links are not followed; a link at the
// start is visited as a single entry that is not a folder, unless follow_start is set
// (the workspace folder itself may be reached through a link). Folders named in
// ignoreDir are neither visited nor entered; unreadable folders contribute nothing.
// Entry paths are prefix + "a/b" (the start itself, when visited, has the path prefix
// without its final "/", or "."). The first error the visitor returns ends the walk
// and is returned. Folders whose identity is in skip (VELK's own folders) are neither
// visited nor entered, whatever their names.
using WalkVisitor = std::function<Status(const WalkEntry&)>;
Status walkTree(const std::string& start, std::string_view prefix, const WalkVisitor& visit,
                bool follow_start = false, const std::vector<fs::FileId>& skip = {});
// walkTree from a folder already open (fd, not taken over): the start itself is not
// visited.
Status walkTreeAt(int fd, std::string_view prefix, const WalkVisitor& visit,
                  const std::vector<fs::FileId>& skip = {});

// The files (entries that are not folders) below the workspace folder root whose path
// relative to root matches pattern: at most kGlobLimit, sorted in byte order. Folders
// in skip are left out.
std::vector<std::string> collectGlob(const std::string& root, const GlobPattern& pattern,
                                     const std::vector<fs::FileId>& skip = {});

// The line search of the grep tool: one expression compiled two ways. The expression
// as given decides whether one line matches; a multi-line form of it runs over a whole
// file at once, so that files without a match cost one scan (RE2 skips ahead to its
// literal prefix where the expression has one).
class LineSearcher {
 public:
  // The error is "invalid regexp: " followed by the engine's description.
  static Result<std::unique_ptr<LineSearcher>> Compile(const std::string& pattern);
  ~LineSearcher();

  // Searches the contents of one file (changed in place: "\r\n" becomes "\n") and
  // appends "name:line: text\n" for each matching line, trailing blanks and tabs
  // removed, until `room` lines were appended. Lines are numbered from 1 and split at
  // "\n". Contents that are not valid UTF-8 add nothing. Returns the lines appended.
  size_t Search(std::string_view name, char* data, size_t size, size_t room,
                std::string& out) const;

 private:
  LineSearcher() = default;
  size_t searchLines(std::string_view name, const char* data, size_t size, size_t room,
                     std::string& out) const;
  std::unique_ptr<re2::RE2> line_;   // the expression as given, applied to one line
  std::unique_ptr<re2::RE2> whole_;  // multi-line form for whole files; null: line by line
};

// What grep searches.
struct GrepRequest {
  std::string root;     // the workspace, absolute and clean; answers are relative to it
  std::string target;   // the confined folder or file to search
  std::string include;  // glob filter on paths relative to root; empty lets all through
  // The call's runtime: links met in the walk are read only when they confine to its
  // workspace. Null reads every link (benchmarks).
  const Runtime* rt = nullptr;
};

// Runs the search and returns the tool's answer: the matching lines, "(no matches)",
// and the note after kGrepLimit lines. Fails with the platform's error when the target
// cannot be read and with the context's error when it ends during the walk (checked
// before each file).
Result<std::string> searchTree(const Context& ctx, const LineSearcher& searcher,
                               const GrepRequest& req);

// Run functions of the glob and grep tools.
Result<std::string> globFiles(const Context& ctx, std::string_view args, Runtime& rt);
Result<std::string> grepFiles(const Context& ctx, std::string_view args, Runtime& rt);

}  // namespace velk::tools
