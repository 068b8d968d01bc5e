/*
 * Treats paths as text, splitting them at slashes, cancelling segments and joining what remains.
 * Join, Abs, Dir and Rel all pass through Clean, so their results share one normal form, while
 * Base and Ext only slice their argument. Abs (for a relative path) and EvalSymlinks are the ones
 * that ask the system. Since Clean cancels ".." without looking at links, "link/.." becomes "."
 * even where the kernel would end up elsewhere.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace velk::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  // These views point into p, so nothing is copied until the output is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the named segment before it. With none left it is dropped at the root but
      // kept in a relative path: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty inputs give "", not the "." that Clean would return.
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return Err(SysError("getwd", "", errno));
  return Join(buf, p);
}

std::string Dir(std::string_view p) {
  size_t at = p.rfind('/');
  if (at == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/", and "a/b/" give "a/b".
  return Clean(p.substr(0, at + 1));
}

std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t at = p.rfind('/');
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    // Stopping at the slash keeps a dot in a folder name out: "a.d/b" has no extension.
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Result<std::string> Rel(std::string_view base_in, std::string_view target_in) {
  std::string base = Clean(base_in), target = Clean(target_in);
  if (base == target) return std::string(".");
  // As an empty string the base has no segments, so no ".." is emitted for it.
  if (base == ".") base = "";
  if (IsAbs(base) != IsAbs(target))
    return Err(ErrorKind::kInvalid, "Rel: can't make " + target + " relative to " + base);
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) v.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return v;
  };
  auto b = split(base), t = split(target);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  // A ".." left in the base stands for a folder whose name is unknown, so no text can lead back
  // down into it.
  for (size_t i = k; i < b.size(); ++i)
    if (b[i] == "..")
      return Err(ErrorKind::kInvalid, "Rel: can't make " + target + " relative to " + base);
  std::string out;
  // From "/a/b/c" to "/a/d" one segment is shared, giving "../../d".
  for (size_t i = k; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = k; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
}

Result<std::string> EvalSymlinks(std::string_view p) {
  std::string in(p);
  char buf[PATH_MAX];
  if (!realpath(in.c_str(), buf)) return Err(SysError("lstat", in, errno));
  if (IsAbs(in)) return std::string(buf);
  // Keep relative inputs relative, as callers compare like with like.
  auto cwd = Abs(".");
  if (!cwd) return std::string(buf);
  auto rel = Rel(*cwd, buf);
  return rel ? *rel : std::string(buf);
}

}  // namespace velk::path
