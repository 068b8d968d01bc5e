// Confinement of paths to the workspace folder.
//
// A path is judged by where it really leads: the links of its existing part are
// resolved, and the part that does not exist yet is appended as written (it holds no
// links and, being cleaned, no ".."). The workspace folder is judged the same way, so
// a workspace reached through a link compares like with like.
//
// A path judged inside is then reached (reach) from a descriptor of the workspace
// folder, never looked up by name again: what the tools open, create and replace is
// what that walk found, whatever links appeared on the way in between.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "tools/tools.h"

namespace velk::tools {

namespace {

bool isLink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The real location of the clean path p (absolute, or relative to the working
// folder). Walks up to the nearest element that exists, resolves its links and
// appends the rest. An element that exists but cannot be resolved (a dangling link, a
// loop, no search permission) makes the answer none when strict; otherwise it is
// passed over like a missing one.
//
// Each step cuts p at its next slash from the end: p is clean, so that is its
// parent, and the rest is the tail of p. (Cleaning every parent again cost a path of
// n elements n times its length: a path of 32 KB took seconds.) A parent as long as
// PATH_MAX or longer is not looked up, as the system cannot find it.
std::optional<std::string> realLocation(const std::string& p, bool strict) {
  std::string cur = p;
  size_t rest = std::string::npos;  // where the part after cur starts in p, if any
  for (;;) {
    if (cur.size() < PATH_MAX && exists(cur)) {
      auto r = path::EvalSymlinks(cur);
      if (r) return rest == std::string::npos ? *r : path::Join(*r, p.substr(rest));
      if (strict) return std::nullopt;
    }
    if (cur == "/" || cur == ".") return p;
    size_t at = cur.rfind('/');
    if (at == std::string::npos) {
      rest = 0;
      cur = ".";
    } else {
      rest = at + 1;
      cur.resize(at == 0 ? 1 : at);
    }
  }
}

}  // namespace

bool within(std::string_view root, std::string_view target) {
  auto rel = path::Rel(root, target);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

Result<std::string> safePath(const Runtime* rt, std::string_view path, bool for_write) {
  if (!rt || rt->workspace.empty()) return Err(ErrorKind::kInvalid, "no workspace selected");
  auto root = path::Abs(rt->workspace);
  if (!root) return Err(root.error());
  auto outside = [&] {
    return Err(ErrorKind::kPermission, "path is outside the workspace: " + std::string(path));
  };

  std::string p = TrimSpace(path);
  // The system ends a name at a NUL byte, so "..\0" would name the folder above.
  if (p.find('\0') != std::string::npos) return outside();
  if (p.empty()) p = ".";
  std::string cand = path::IsAbs(p) ? path::Clean(p) : path::Join(*root, p);
  std::string real_root = *realLocation(*root, false);

  std::optional<std::string> real;
  if (!for_write) {
    real = realLocation(cand, false);
  } else if (isLink(cand)) {
    // Writing through a link writes its target, which must exist and lie inside;
    // the workspace folder itself cannot be written as a file.
    auto r = path::EvalSymlinks(cand);
    if (!r || *r == real_root) return outside();
    real = *r;
  } else {
    // A new or plain file is created in its parent folder, which must lie inside.
    // Missing folders are judged by their nearest existing ancestor, so one reached
    // through a link that leads out is outside too.
    real = realLocation(path::Dir(cand), true);
    if (!real) return outside();
  }
  if (!within(real_root, *real)) return outside();
  return cand;
}

Result<std::string> WorkspaceRel(std::string_view workspace, std::string_view abs) {
  auto root = path::Abs(workspace);
  if (!root) return Err(root.error());
  std::string p = path::Clean(abs);
  if (within(*root, p)) return path::Rel(*root, p);
  // Only the ancestor that stands for the workspace is resolved, so links below it
  // keep the names the caller used.
  std::string real_root = *realLocation(*root, false);
  for (std::string cur = p;; cur = path::Dir(cur)) {
    if (realLocation(cur, false) == real_root) return path::Rel(cur, p);
    if (cur == "/" || !path::IsAbs(cur)) break;
  }
  return Err(ErrorKind::kPermission, "path is outside the workspace: " + std::string(abs));
}

namespace {

// For a message only: the first folder on the way to the clean absolute path p that
// exists and is no folder ("mkdir /w/file.txt: not a directory"); p when none is.
std::string firstNonFolder(const std::string& p) {
  for (size_t at = p.find('/', 1);; at = p.find('/', at + 1)) {
    std::string prefix = p.substr(0, at);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && at != std::string::npos)
      return prefix;
    if (at == std::string::npos) return p;
  }
}

}  // namespace

Result<Reached> reach(const Runtime* rt, std::string_view path, bool for_write, std::string_view op,
                      bool follow_last) {
  auto abs = safePath(rt, path, for_write);
  if (!abs) return Err(abs.error());
  auto outside = [&] {
    return Err(ErrorKind::kPermission, "path is outside the workspace: " + std::string(path));
  };
  auto root_path = path::Abs(rt->workspace);
  if (!root_path) return Err(root_path.error());
  auto root = fs::Root::Open(*root_path);
  if (!root) return Err(SysError(op, *abs, root.error()));
  auto rel = root->RelOf(*abs);
  if (!rel) return outside();
  auto loc = root->Walk(*rel, follow_last);
  if (!loc) {
    if (loc.error() == EXDEV) return outside();
    if (loc.error() == ENOTDIR && op == "mkdir")
      return Err(SysError(op, firstNonFolder(*abs), ENOTDIR));
    return Err(SysError(op, *abs, loc.error()));
  }
  if (for_write && (loc->name == "." || (loc->through_link && !loc->exists))) return outside();
  // VELK's own folders are judged by the identity of the folders the walk reached, so
  // no spelling of the path, link or bind mount leads into them.
  if (auto own = ownFolders(); !own.empty()) {
    auto in = fs::WithinAny(loc->dir.get(), own);
    if (!in) return Err(SysError(op, *abs, in.error()));
    bool hidden = *in;
    if (!hidden && loc->exists) {
      auto st = fs::StatAt(loc->dir.get(), loc->name);
      hidden = st && isOwnFolder(own, *st);
    }
    if (hidden) return Err(ownFolderError(path));
  }
  return Reached{std::move(*abs), std::move(*root), std::move(*loc)};
}

std::vector<fs::FileId> ownFolders() { return config::OwnFolders(); }

bool isOwnFolder(const std::vector<fs::FileId>& own, const struct stat& st) {
  return S_ISDIR(st.st_mode) && std::find(own.begin(), own.end(), fs::IdOf(st)) != own.end();
}

namespace {
constexpr std::string_view kOwnFolder = "path is in VELK's own folder: ";
}  // namespace

Error ownFolderError(std::string_view path) {
  return Error{ErrorKind::kPermission, Str(kOwnFolder, path)};
}

bool isOwnFolderError(const Error& e) {
  return e.kind == ErrorKind::kPermission && std::string_view(e.message).starts_with(kOwnFolder);
}

bool isOutside(const Error& e, std::string_view path) {
  return e.kind == ErrorKind::kPermission &&
         e.message == "path is outside the workspace: " + std::string(path);
}

Result<Reached> Reach(std::string_view workspace, std::string_view path, std::string_view op) {
  Runtime rt;
  rt.workspace = std::string(workspace);
  return reach(&rt, path, false, op);
}

Status replaceFile(const Reached& r, std::string_view data, std::optional<mode_t> keep_mode) {
  const fs::Location& loc = r.loc;
  // A file the user may not write stays refused, as an open for writing would refuse
  // it, although the folder would let it be replaced.
  if (loc.exists && ::faccessat(loc.dir.get(), loc.name.c_str(), W_OK, AT_EACCESS) != 0 &&
      errno != ENOENT)
    return Err(SysError("open", r.abs, errno));
  return fs::ReplaceAt(loc.dir.get(), loc.name, fs::TempName(loc.name, "velk"), data, 0644,
                       keep_mode, false, r.abs);
}

Result<std::string> Resolve(std::string_view workspace, std::string_view path) {
  Runtime rt;
  rt.workspace = std::string(workspace);
  return safePath(&rt, path, false);
}

}  // namespace velk::tools
