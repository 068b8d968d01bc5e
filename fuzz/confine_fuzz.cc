// Path confinement: safePath (reading and writing) and Resolve against a fixed tree
// made once in a scratch folder: a workspace with folders, a name with a space,
// links that stay inside, links that lead out (relative, absolute, through "..",
// to a file), dangling links inside and out, a link loop, and the workspace itself
// reached through a link.
//
// Check: every path the functions accept lies inside the workspace where the system
// would really act on it. That place is found here without the code under test:
// the accepted path is walked element by element with lstat and readlink, each link
// replaced by its target. For reading, a path through a dangling link or a loop
// reaches nothing and passes; for writing, a dangling link counts as its target
// (creating a file through it creates the target). As the system does, the walk
// reads the path only up to a NUL byte.
//
// The same path is then reached from a descriptor of the workspace, as the tools do:
// that must agree (nothing changes the tree meanwhile) and end in a folder inside.
//
// Input: a flags byte (bit 0 writing, bit 1 the workspace named through its link,
// bit 2 Resolve instead of safePath), then the path, in which the bytes 1 to 17
// stand for "..", "/", link names, absolute folders and blanks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz_util.h"
#include "tools/tools.h"

using namespace velk;

namespace {

struct Tree {
  std::string base, ws, wslink, real_ws;
};

void mkdirs(const std::string& p) {
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
  }
}

void makeFile(const std::string& p) {
  FILE* f = std::fopen(p.c_str(), "w");
  FUZZ_CHECK(f != nullptr, "create " + p);
  std::fputs("x\n", f);
  std::fclose(f);
}

void makeLink(const std::string& target, const std::string& at) {
  FUZZ_CHECK(::symlink(target.c_str(), at.c_str()) == 0, "symlink " + at);
}

const Tree& tree() {
  static const Tree t = [] {
    Tree t;
    t.base = fuzz::ScratchDir() + "/confine";
    t.ws = t.base + "/ws";
    t.wslink = t.base + "/wslink";
    mkdirs(t.base + "/outside/sub");
    makeFile(t.base + "/outside/secret.txt");
    mkdirs(t.ws + "/a/b");
    mkdirs(t.ws + "/a/d");
    mkdirs(t.ws + "/s p");
    makeFile(t.ws + "/a/b/c.txt");
    makeFile(t.ws + "/s p/f.txt");
    makeLink("a", t.ws + "/link_in");
    makeLink(t.ws + "/a/b", t.ws + "/link_abs_in");
    makeLink("../outside", t.ws + "/link_out");
    makeLink(t.base + "/outside", t.ws + "/link_abs_out");
    makeLink("a/../../outside", t.ws + "/deep_out");
    makeLink("../outside/missing", t.ws + "/dangling_out");
    makeLink("a/missing", t.ws + "/dangling_in");
    makeLink("loop", t.ws + "/loop");
    makeLink("../outside/secret.txt", t.ws + "/file_out");
    makeLink("..", t.ws + "/a/up");
    makeLink("../..", t.ws + "/a/upup");
    makeLink("ws", t.wslink);
    char buf[PATH_MAX];
    FUZZ_CHECK(::realpath(t.ws.c_str(), buf) != nullptr, "realpath");
    t.real_ws = buf;
    return t;
  }();
  return t;
}

// The path the input spells, its low bytes standing for pieces of the tree.
std::string spell(std::string_view raw, const Tree& t) {
  static const char* kTokens[] = {
      "",      "..",           "/",        "link_out",     "link_in",      nullptr,
      nullptr, "link_abs_out", "a/up",     "a/upup",       "dangling_out", "loop",
      " ",     "\t",           "file_out", "\xe2\x80\x83", "deep_out",     "s p"};
  std::string out;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b == 5) {
      out += t.ws;
    } else if (b == 6) {
      out += t.base;
    } else if (b >= 1 && b <= 17) {
      out += kTokens[b];
    } else {
      out += c;
    }
  }
  return out;
}

// Where the system acts on the absolute path p; nothing when reading it reaches
// nothing (a dangling link or a loop on the way).
std::optional<std::string> where(std::string p, bool write) {
  // The system takes a path as a C string: it ends at the first NUL byte.
  p.resize(std::min(p.size(), p.find('\0')));
  std::deque<std::string> rest;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) rest.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  std::string cur = "/";
  bool missing = false;
  int links = 0;
  // cur changes in place, so a path of many elements costs its length, not more.
  while (!rest.empty()) {
    std::string comp = std::move(rest.front());
    rest.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      if (cur != "/") cur.resize(std::max<size_t>(1, cur.rfind('/')));
      continue;
    }
    if (missing) {  // nothing exists below a missing element
      if (cur != "/") cur += '/';
      cur += comp;
      continue;
    }
    std::string next = cur == "/" ? "/" + comp : cur + "/" + comp;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > 40) return std::nullopt;  // a loop: opening it fails
    struct stat followed;
    if (!write && ::stat(next.c_str(), &followed) != 0) return std::nullopt;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    FUZZ_CHECK(n > 0, "readlink " + next);
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] == '/') cur = "/";
    std::deque<std::string> parts;
    for (size_t i = 0; i < target.size();) {
      size_t j = target.find('/', i);
      if (j == std::string::npos) j = target.size();
      if (j > i) parts.push_back(target.substr(i, j - i));
      i = j + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return cur;
}

bool inside(const std::string& root, const std::string& p) {
  return p == root || p.starts_with(root + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree& t = tree();
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  std::string path = spell(in.Rest(), t);
  bool write = (flags & 1) && !(flags & 4);

  tools::Runtime rt;
  rt.workspace = (flags & 2) ? t.wslink : t.ws;
  auto got = (flags & 4) ? tools::Resolve(rt.workspace, path) : tools::safePath(&rt, path, write);
  if (!got) {
    FUZZ_CHECK(
        got.error().kind == ErrorKind::kPermission || got.error().kind == ErrorKind::kInvalid,
        "unexpected error: " + got.error().message);
    return 0;
  }
  FUZZ_CHECK(!got->empty() && (*got)[0] == '/', "answer is not absolute: " + Quote(*got));
  auto loc = where(*got, write);
  if (loc)
    FUZZ_CHECK(inside(t.real_ws, *loc),
               Str(write ? "writing " : "reading ", Quote(path), " accepted as ", Quote(*got),
                   ", which acts on ", Quote(*loc)));

  // The tools then reach the path from a descriptor of the workspace. Nothing changes
  // the tree here, so that agrees with the judgement, and the folder it ends in is
  // inside the workspace by the kernel's own name for it.
  auto reached = (flags & 4) ? tools::Reach(rt.workspace, path, "stat")
                             : tools::reach(&rt, path, write, "stat");
  if (!reached) {
    FUZZ_CHECK(!tools::isOutside(reached.error(), path),
               Str("accepted ", Quote(path), " but reaching it leads outside"));
    return 0;
  }
  char proc[40], buf[PATH_MAX];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", reached->loc.dir.get());
  ssize_t n = ::readlink(proc, buf, sizeof buf);
  FUZZ_CHECK(n > 0, "readlink " + std::string(proc));
  std::string dir(buf, static_cast<size_t>(n));
  FUZZ_CHECK(inside(t.real_ws, dir), Str(Quote(path), " reached in ", Quote(dir)));
  FUZZ_CHECK(reached->loc.name.find('/') == std::string::npos, "name with a slash");
  return 0;
}
