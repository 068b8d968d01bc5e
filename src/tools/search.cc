#include "tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "base/path.h"
#include "base/text.h"

namespace velk::tools {

bool ignoreDir(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kIgnored = {
      ".git",  ".idea", ".next",        ".venv",  ".vscode", "__pycache__",
      "build", "dist",  "node_modules", "target", "venv"};
  for (std::string_view n : kIgnored)
    if (n == name) return true;
  return false;
}

// ---- glob patterns ----

namespace {

enum class ChunkMatch { kNo, kYes, kBad };

// Splits off the next chunk of a shell pattern: the stars before it (star) and the
// text up to the next star outside a bracket expression.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Reads one (possibly escaped) character of a bracket expression.
bool classChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n = 0;
  r = DecodeRune(chunk, n);
  if (r == 0xFFFD && n == 1) return false;
  chunk.remove_prefix(n);
  return !chunk.empty();  // the expression must still be closed
}

// Matches a chunk (no stars) at the start of s; on success rest is what is left of s.
// The whole chunk is always parsed, so a malformed one is reported as kBad.
ChunkMatch matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = DecodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = !chunk.empty() && chunk[0] == '^';
        if (negated) chunk.remove_prefix(1);
        bool match = false;
        for (int nrange = 0;; ++nrange) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!classChar(chunk, lo)) return ChunkMatch::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!classChar(chunk, hi)) return ChunkMatch::kBad;
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          DecodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkMatch::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkMatch::kNo;
  rest = s;
  return ChunkMatch::kYes;
}

bool wellFormed(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, rest;
    scanChunk(pattern, star, chunk);
    if (matchChunk(chunk, "", rest) == ChunkMatch::kBad) return false;
  }
  return true;
}

// Shell matching of a well-formed pattern against the whole name; stars stay within
// one path element.
bool shellMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, rest;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    ChunkMatch m = matchChunk(chunk, name, rest);
    // The last chunk must use up the name; otherwise a star may still help.
    if (m == ChunkMatch::kYes && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (m == ChunkMatch::kBad) return false;
    bool found = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        m = matchChunk(chunk, name.substr(i + 1), rest);
        if (m == ChunkMatch::kYes) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
        if (m == ChunkMatch::kBad) return false;
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

// The regular expression of a "**" pattern: "**" is any run, "*" any run without "/",
// everything else literal. Latin-1 makes it work on bytes, so names that are not valid
// UTF-8 still match "*".
std::unique_ptr<re2::RE2> starStarRegexp(std::string_view pattern) {
  std::string re = "^";
  size_t i = 0;
  for (bool first = true;; first = false) {
    size_t j = pattern.find("**", i);
    if (!first) re += ".*";
    std::string_view piece = pattern.substr(i, j == std::string_view::npos ? j : j - i);
    re += ReplaceAll(RE2::QuoteMeta(re2::StringPiece(piece.data(), piece.size())), "\\*", "[^/]*");
    if (j == std::string_view::npos) break;
    i = j + 2;
  }
  re += "$";
  RE2::Options opts(RE2::Quiet);
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_dot_nl(true);  // "**" spans any byte, a line feed in a name too
  auto compiled = std::make_unique<re2::RE2>(re, opts);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) : pattern_(pattern) {
  if (pattern_.find("**") != std::string::npos) {
    re_ = starStarRegexp(pattern_);
    valid_ = re_ != nullptr;
  } else {
    valid_ = wellFormed(pattern_);
  }
}

GlobPattern::~GlobPattern() = default;
GlobPattern::GlobPattern(GlobPattern&&) noexcept = default;
GlobPattern& GlobPattern::operator=(GlobPattern&&) noexcept = default;

bool GlobPattern::Match(std::string_view path) const {
  if (!valid_) return false;
  if (re_) return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *re_);
  return shellMatch(pattern_, path);
}

bool matchGlob(std::string_view pattern, std::string_view path) {
  return GlobPattern(pattern).Match(path);
}

// ---- the walk ----

namespace {

// The sorted entries of one folder. Names point into the raw getdents64 buffer, which
// is kept per depth and reused, so a walk allocates only while buffers grow.
struct DirList {
  struct Item {
    const char* name;
    unsigned char type;
  };
  std::vector<char> buf;
  std::vector<Item> items;
};

bool readDir(int fd, DirList& d) {
  if (d.buf.size() < 32768) d.buf.resize(32768);
  size_t used = 0;
  for (;;) {
    if (d.buf.size() - used < 4096) d.buf.resize(d.buf.size() * 2);
    ssize_t n = ::getdents64(fd, d.buf.data() + used, d.buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  d.items.clear();
  for (size_t off = 0; off < used;) {
    auto* e = reinterpret_cast<const struct dirent64*>(d.buf.data() + off);
    off += e->d_reclen;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    d.items.push_back({name, e->d_type});
  }
  std::sort(d.items.begin(), d.items.end(), [](const DirList::Item& a, const DirList::Item& b) {
    return strcmp(a.name, b.name) < 0;
  });
  return true;
}

// Deeper than any path of PATH_MAX bytes reaches (two bytes a level at least).
constexpr size_t kMaxWalkDepth = 2048;

class Walker {
 public:
  Walker(std::string_view prefix, const WalkVisitor& visit, const std::vector<fs::FileId>& skip)
      : path_(prefix), visit_(visit), skip_(skip) {}

  Status walk(int fd, size_t depth) {
    if (lists_.size() <= depth) lists_.emplace_back();
    DirList& d = lists_[depth];
    if (!readDir(fd, d)) return {};
    const size_t base = path_.size();
    for (const DirList::Item& it : d.items) {
      unsigned char type = it.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, it.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = IFTODT(st.st_mode);
      }
      const bool is_dir = type == DT_DIR;
      if (is_dir && ignoreDir(it.name)) continue;
      // Each level is a frame on the turn's stack and an open descriptor: a tree made
      // deeper than any path can name is not followed down to its end.
      fs::Fd sub;
      if (is_dir && depth + 1 < kMaxWalkDepth)
        sub = fs::Fd(::openat(fd, it.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A folder to leave out is judged by the folder opened, not by its name.
      if (is_dir && !skip_.empty()) {
        struct stat st;
        bool known = sub ? ::fstat(sub.get(), &st) == 0 : ::fstatat(fd, it.name, &st, 0) == 0;
        if (!known || isOwnFolder(skip_, st)) continue;
      }
      path_.resize(base);
      path_ += it.name;
      Status s = visit_(WalkEntry{fd, it.name, path_, is_dir, type == DT_LNK});
      if (!s) return s;
      if (!sub) continue;
      path_ += '/';
      s = walk(sub.get(), depth + 1);
      if (!s) return s;
    }
    path_.resize(base);
    return {};
  }

 private:
  std::string path_;
  const WalkVisitor& visit_;
  const std::vector<fs::FileId>& skip_;
  std::deque<DirList> lists_;  // one per depth; a deque keeps references stable
};

}  // namespace

Status walkTree(const std::string& start, std::string_view prefix, const WalkVisitor& visit,
                bool follow_start, const std::vector<fs::FileId>& skip) {
  struct stat st;
  if ((follow_start ? ::stat(start.c_str(), &st) : ::lstat(start.c_str(), &st)) != 0) return {};
  if (!S_ISDIR(st.st_mode)) {
    std::string_view self = prefix;
    if (!self.empty() && self.back() == '/') self.remove_suffix(1);
    if (self.empty()) self = ".";
    return visit(WalkEntry{AT_FDCWD, start.c_str(), self, false, S_ISLNK(st.st_mode)});
  }
  int fd =
      ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_start ? 0 : O_NOFOLLOW));
  if (fd < 0) return {};
  Walker w(prefix, visit, skip);
  Status s = w.walk(fd, 0);
  ::close(fd);
  return s;
}

Status walkTreeAt(int fd, std::string_view prefix, const WalkVisitor& visit,
                  const std::vector<fs::FileId>& skip) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return {};
  Walker w(prefix, visit, skip);
  Status s = w.walk(own, 0);
  ::close(own);
  return s;
}

std::vector<std::string> collectGlob(const std::string& root, const GlobPattern& pattern,
                                     const std::vector<fs::FileId>& skip) {
  std::vector<std::string> found;
  auto visit = [&](const WalkEntry& e) -> Status {
    if (e.is_dir || e.path == ".") return {};
    if (pattern.Match(e.path)) {
      found.emplace_back(e.path);
      if (found.size() >= kGlobLimit) return Err(errStopWalk());
    }
    return {};
  };
  walkTree(root, "", visit, /*follow_start=*/true, skip);
  std::sort(found.begin(), found.end());
  return found;
}

// ---- the line search ----

namespace {

// Expressions whose meaning changes when run over a whole file instead of one line:
// \A and \z (start and end of text), \Q (quoting runs to the end, past our wrapper) and
// flag groups that switch multi-line mode off. They are searched line by line.
bool needsLineByLine(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      char c = p[i + 1];
      if (c == 'A' || c == 'z' || c == 'Q') return true;
      ++i;
    } else if (p[i] == '(' && p[i + 1] == '?') {
      bool minus = false;
      for (size_t j = i + 2; j < p.size() && strchr("imsU-", p[j]); ++j) {
        if (p[j] == '-') minus = true;
        if (p[j] == 'm' && minus) return true;
      }
    }
  }
  return false;
}

// Turns "\r\n" into "\n" in place from the first '\r' on; returns the new size.
size_t dropCarriageReturns(char* data, size_t size, size_t first) {
  size_t w = first;
  for (size_t r = first; r < size; ++r) {
    if (data[r] == '\r' && r + 1 < size && data[r + 1] == '\n') continue;
    data[w++] = data[r];
  }
  return w;
}

size_t countNewlines(const char* p, const char* end) {
  size_t n = 0;
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

void appendLine(std::string& out, std::string_view name, size_t number, const char* text,
                size_t len) {
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) --len;
  char num[24];
  auto end = std::to_chars(num, num + sizeof num, number).ptr;
  out.append(name);
  out += ':';
  out.append(num, end);
  out += ": ";
  out.append(text, len);
  out += '\n';
}

}  // namespace

LineSearcher::~LineSearcher() = default;

Result<std::unique_ptr<LineSearcher>> LineSearcher::Compile(const std::string& pattern) {
  std::unique_ptr<LineSearcher> s(new LineSearcher());
  s->line_ = std::make_unique<re2::RE2>(pattern, RE2::Quiet);
  if (!s->line_->ok()) return Err(ErrorKind::kInvalid, "invalid regexp: " + s->line_->error());
  if (!needsLineByLine(pattern)) {
    // In multi-line mode ^ and $ match at line ends, and \b sees '\n' as the non-word
    // character that the end of a line is; a match that runs across a '\n' is checked
    // again on its line alone.
    s->whole_ = std::make_unique<re2::RE2>("(?m:" + pattern + ")", RE2::Quiet);
    if (!s->whole_->ok()) s->whole_.reset();
  }
  return s;
}

size_t LineSearcher::Search(std::string_view name, char* data, size_t size, size_t room,
                            std::string& out) const {
  if (room == 0) return 0;
  if (const void* cr = memchr(data, '\r', size))
    size = dropCarriageReturns(data, size, static_cast<const char*>(cr) - data);
  if (!whole_) return searchLines(name, data, size, room, out);
  const re2::StringPiece text(data, size);
  re2::StringPiece m;
  size_t pos = 0, counted = 0, number = 1, added = 0;
  bool checked = false;
  while (pos <= size && added < room) {
    if (!whole_->Match(text, pos, size, RE2::UNANCHORED, &m, 1)) break;
    const size_t start = m.data() - data, end = start + m.size();
    auto* nl = static_cast<const char*>(memrchr(data + pos, '\n', start - pos));
    const size_t ls = nl ? nl - data + 1 : pos;
    auto* next = static_cast<const char*>(memchr(data + start, '\n', size - start));
    const size_t le = next ? next - data : size;
    if (end > le && !RE2::PartialMatch(re2::StringPiece(data + ls, le - ls), *line_)) {
      pos = le + 1;
      continue;
    }
    // Validity is only needed once something would be reported.
    if (!checked && !ValidUTF8(std::string_view(data, size))) return 0;
    checked = true;
    number += countNewlines(data + counted, data + ls);
    counted = ls;
    appendLine(out, name, number, data + ls, le - ls);
    ++added;
    pos = le + 1;
  }
  return added;
}

size_t LineSearcher::searchLines(std::string_view name, const char* data, size_t size, size_t room,
                                 std::string& out) const {
  size_t pos = 0, number = 0, added = 0;
  bool checked = false;
  while (pos <= size && added < room) {
    auto* next = static_cast<const char*>(memchr(data + pos, '\n', size - pos));
    const size_t le = next ? next - data : size;
    ++number;
    if (RE2::PartialMatch(re2::StringPiece(data + pos, le - pos), *line_)) {
      if (!checked && !ValidUTF8(std::string_view(data, size))) return 0;
      checked = true;
      appendLine(out, name, number, data + pos, le - pos);
      ++added;
    }
    pos = le + 1;
  }
  return added;
}

// ---- grep over a tree ----

namespace {

// Reads whole files into one buffer that grows to the largest file seen.
class FileReader {
 public:
  // Reads a regular file of at most kGrepMaxFileSize bytes; false for anything else.
  // Without follow a link found in place of the file is not read: the entry was no
  // link when its folder was listed.
  bool read(int dirfd, const char* name, bool follow, size_t& size) {
    int fd = ::openat(dirfd, name,
                      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    bool ok = readOpen(fd, size);
    ::close(fd);
    return ok;
  }
  // Reads the confined path p of the call's workspace: reached from a descriptor of
  // the workspace folder, so whatever links lead outside or into VELK's own folders,
  // however they changed since they were listed, is not read.
  bool readConfined(const Runtime* rt, const std::string& p, size_t& size) {
    auto r = reach(rt, p, false, "open");
    if (!r || !r->loc.exists) return false;
    auto fd = fs::OpenRegularAt(r->loc, O_RDONLY, r->abs);
    return fd && readOpen(fd->get(), size);
  }
  char* data() { return buf_.get(); }

 private:
  bool readOpen(int fd, size_t& size) {
    struct stat st;
    // Only regular files: a FIFO or device would block or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepMaxFileSize)
      return false;
    const size_t expected = static_cast<size_t>(st.st_size);
    size_t cap = expected + 1;  // one byte more notices a file that grew
    reserve(cap);
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf_.get() + total, cap - total);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
      if (total == expected) break;  // a regular file arrives whole in one read
      if (total == cap) {
        if (cap > static_cast<size_t>(kGrepMaxFileSize)) return false;
        cap = std::min(cap * 2, static_cast<size_t>(kGrepMaxFileSize) + 1);
        reserve(cap);
      }
    }
    size = total;
    return true;
  }
  void reserve(size_t n) {
    if (n <= cap_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (cap_) memcpy(bigger.get(), buf_.get(), cap_);
    buf_ = std::move(bigger);
    cap_ = n;
  }
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

}  // namespace

Result<std::string> searchTree(const Context& ctx, const LineSearcher& searcher,
                               const GrepRequest& req) {
  struct stat st;
  if (::stat(req.target.c_str(), &st) != 0) return Err(SysError("stat", req.target, errno));
  std::optional<GlobPattern> filter;
  if (!req.include.empty()) filter.emplace(req.include);
  // Entry paths are made relative to the root by prefixing the target's own, also
  // when the target names the workspace by its real location.
  auto rel = WorkspaceRel(req.root, req.target);
  std::string prefix;
  if (rel && *rel != ".") prefix = *rel + "/";

  std::string out;
  size_t count = 0;
  FileReader reader;
  // full is the entry's confined path, for the entries read through links.
  auto search = [&](int dirfd, const char* name, std::string_view shown, bool follow,
                    const std::string& full) -> Status {
    if (ctx.Done()) return Err(ctx.Err().error());
    if (!rel) return {};
    if (filter && !filter->Match(shown)) return {};
    size_t size = 0;
    bool read = follow && req.rt ? reader.readConfined(req.rt, full, size)
                                 : reader.read(dirfd, name, follow, size);
    if (!read) return {};
    count += searcher.Search(shown, reader.data(), size, kGrepLimit - count, out);
    if (count >= kGrepLimit) return Err(errStopWalk());
    return {};
  };

  Status walked;
  if (S_ISDIR(st.st_mode)) {
    auto visit = [&](const WalkEntry& e) -> Status {
      if (e.is_dir) return {};
      std::string full;
      if (e.is_link && req.rt) full = req.target + "/" + std::string(e.path.substr(prefix.size()));
      return search(e.dirfd, e.name, e.path, e.is_link, full);
    };
    if (req.rt) {
      // The folder is opened from a descriptor of the workspace, so one swapped for a
      // link since it was judged leads nowhere else. A link to a folder is not entered,
      // except the workspace folder's own.
      auto r = reach(req.rt, req.target, false, "open", req.target == req.root);
      if (!r) return Err(r.error());
      auto dir = fs::OpenDirAt(r->loc, r->abs);
      if (dir) walked = walkTreeAt(dir->get(), prefix, visit, ownFolders());
    } else {
      // The workspace folder itself is searched even when it is reached through a link.
      walked = walkTree(req.target, prefix, visit, req.target == req.root);
    }
  } else {
    // A file named directly is refused, not passed over, when it is VELK's own.
    if (req.rt)
      if (auto r = reach(req.rt, req.target, false, "open"); !r && isOwnFolderError(r.error()))
        return Err(r.error());
    walked = search(AT_FDCWD, req.target.c_str(), rel ? *rel : std::string(), true, req.target);
  }
  if (!walked && !isStopWalk(walked.error())) return Err(walked.error());
  if (count == 0) return std::string("(no matches)");
  if (count >= kGrepLimit) out += "… truncated after 200 matches\n";
  return out;
}

// ---- the tools ----

namespace {

// A pattern from the model: backslashes read as "/" and surrounding space trimmed.
std::string globArg(const std::string& p) { return TrimSpace(ReplaceAll(p, "\\", "/")); }

}  // namespace

Result<std::string> globFiles(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string pattern;
  if (auto st = GetField(*args, "pattern", pattern); !st) return Err(st.error());
  pattern = globArg(pattern);
  if (pattern.empty()) return Err(ErrorKind::kInvalid, "pattern is required");
  if (rt.workspace.empty()) return Err(ErrorKind::kInvalid, "no workspace selected");
  auto root = path::Abs(rt.workspace);
  if (!root) return Err(root.error());
  // A workspace that lies in one of VELK's own folders is refused as a whole.
  if (auto r = reach(&rt, ".", false, "open"); !r && isOwnFolderError(r.error()))
    return Err(r.error());
  auto found = collectGlob(*root, GlobPattern(pattern), ownFolders());
  if (found.empty()) return std::string("(no matches)");
  std::string out;
  for (const std::string& f : found) {
    out += f;
    out += '\n';
  }
  return out;
}

Result<std::string> grepFiles(const Context& ctx, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string pattern, where, include;
  if (auto st = GetField(*args, "pattern", pattern); !st) return Err(st.error());
  if (auto st = GetField(*args, "path", where); !st) return Err(st.error());
  if (auto st = GetField(*args, "include", include); !st) return Err(st.error());
  if (TrimSpace(pattern).empty()) return Err(ErrorKind::kInvalid, "pattern is required");
  auto searcher = LineSearcher::Compile(pattern);
  if (!searcher) return Err(searcher.error());
  auto target = safePath(&rt, where, false);
  if (!target) return Err(target.error());
  if (auto r = reach(&rt, where, false, "open"); !r && isOwnFolderError(r.error()))
    return Err(r.error());
  auto root = path::Abs(rt.workspace);
  if (!root) return Err(root.error());
  return searchTree(ctx, **searcher, GrepRequest{*root, *target, globArg(include), &rt});
}

}  // namespace velk::tools
