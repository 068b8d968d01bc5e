// Workspace file browsing: GET /api/fs/list, /api/fs/read and /api/fs/download.
//
// Every path is confined to the workspace by the same rule as the agent's reading
// tools (links resolved, nothing outside reachable) and then reached from a
// descriptor of the workspace folder, never looked up by name again.
// Only regular files are read, and opening one never blocks, so a named pipe or a
// device in the workspace is refused at once instead of holding the request;
// downloads are sent in pieces, so a large file never sits in memory whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/agent.h"
#include "base/beneath.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/sniff.h"
#include "base/text.h"
#include "base/time.h"
#include "server/server.h"
#include "tools/tools.h"

namespace velk::server {

namespace {

constexpr int64_t kMaxPreview = 2 * 1024 * 1024;
constexpr size_t kBinaryProbe = 8000;
constexpr size_t kDownloadChunk = 64 * 1024;

// The confined path of a request, where it leads, and what the file system says
// about it.
struct Target {
  std::string query;  // the "path" parameter as sent
  std::string path;   // absolute and clean, inside the workspace
  fs::Location loc;   // reached from a descriptor of the workspace folder
  fs::FileInfo info;  // links followed
};

fs::FileInfo infoOf(const std::string& name, const struct stat& st) {
  fs::FileInfo fi;
  fi.name = name;
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  fi.mtime = Time{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), Now().offset};
  return fi;
}

// The first steps every endpoint shares: GET only, confinement, lookup. Nothing is
// given when the answer has been written. The file is reached from a descriptor of
// the workspace folder, so a folder swapped for a link after the path was judged
// leads nowhere else.
std::optional<Target> locate(const std::string& workspace, Request& r, Response& w) {
  if (r.Method() != "GET") {
    method(w);
    return std::nullopt;
  }
  Target t;
  t.query = r.Query("path");
  if (auto p = tools::Resolve(workspace, t.query); !p) {
    writeErr(w, 400, p.error().message);
    return std::nullopt;
  }
  auto reached = tools::Reach(workspace, t.query, "stat");
  if (!reached) {
    // Only a path that is not there is "not found": running out of descriptors or
    // memory is the server's own failure.
    const Error& e = reached.error();
    writeErr(w,
             tools::isOutside(e, t.query)     ? 400
             : tools::isOwnFolderError(e)     ? 403
             : e.kind == ErrorKind::kNotFound ? 404
                                              : 500,
             e.message);
    return std::nullopt;
  }
  t.path = std::move(reached->abs);
  t.loc = std::move(reached->loc);
  std::expected<struct stat, int> st = std::unexpected(ENOENT);
  if (t.loc.exists) st = fs::StatAt(t.loc.dir.get(), t.loc.name);
  if (!st) {
    bool absent = st.error() == ENOENT || st.error() == ENOTDIR;
    writeErr(w, absent ? 404 : 500, SysError("stat", t.path, st.error()).message);
    return std::nullopt;
  }
  t.info = infoOf(path::Base(t.path), *st);
  return t;
}

constexpr std::string_view kNotRegular = "path is not a regular file";

// The status of a failure to open or read a file the lookup found: a file that turned
// into something else than a regular file meanwhile is refused like one found so.
int readFailure(const Error& e) { return e.kind == ErrorKind::kInvalid ? 400 : 500; }
std::string_view readFailureText(const Error& e) {
  return e.kind == ErrorKind::kInvalid ? kNotRegular : std::string_view(e.message);
}

OJson entryJson(const std::string& rel, const fs::FileInfo& fi) {
  OJson e = OJson::object();
  e["name"] = fi.name;
  e["path"] = rel;
  e["is_dir"] = fi.IsDir();  // a link is not a directory: the entry is not followed
  e["size"] = fi.size;
  e["mod_time"] = FormatRFC3339(fi.mtime);
  return e;
}

// The highlighting language of a file by its extension ("text" when unknown).
std::string_view language(std::string_view p) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".go", "go"},    {".js", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"},
      {".jsx", "jsx"},  {".ts", "typescript"}, {".tsx", "typescript"}, {".py", "python"},
      {".rs", "rust"},  {".sh", "shell"},      {".md", "markdown"},    {".json", "json"},
      {".yml", "yaml"}, {".yaml", "yaml"},     {".html", "html"},      {".htm", "html"},
      {".css", "css"},  {".sql", "sql"},
  };
  std::string ext = ToLower(path::Ext(path::Base(p)));
  for (const auto& [e, lang] : kTable)
    if (e == ext) return lang;
  return "text";
}

// Whether the first 8000 bytes hold a zero byte.
bool isBinary(std::string_view data) {
  return std::memchr(data.data(), 0, std::min(data.size(), kBinaryProbe)) != nullptr;
}

}  // namespace

std::string Server::workspace() const {
  if (agent_) return agent_->Config().workspace;
  return cfg_ ? cfg_->workspace : std::string();
}

void Server::fsList(Request& r, Response& w) const {
  std::string ws = workspace();
  auto t = locate(ws, r, w);
  if (!t) return;
  if (!t->info.IsDir()) return writeErr(w, 400, "not a directory");
  auto dir = fs::OpenDirAt(t->loc, t->path);
  if (!dir) return writeErr(w, 500, dir.error().message);
  auto items = fs::ReadDirFd(dir->get(), t->path);
  if (!items) return writeErr(w, 500, items.error().message);
  auto root = path::Abs(ws);  // Resolve has made it absolute once already
  if (!root) return writeErr(w, 500, root.error().message);
  // Relative to the workspace also when the folder is named by the workspace's real
  // location; the entries' paths continue the folder's.
  auto dir_rel = tools::WorkspaceRel(*root, t->path);
  if (!dir_rel) return writeErr(w, 500, dir_rel.error().message);

  struct Item {
    bool dir;
    std::string key;  // the name lower-cased (Unicode), so "äa" comes before "Äb"
    OJson json;
  };
  std::vector<Item> list;
  list.reserve(items->size());
  const auto own = tools::ownFolders();
  for (const auto& it : *items) {
    auto st = fs::StatAt(dir->get(), it.name);
    if (!st) continue;  // vanished or unreadable: left out
    if (tools::isOwnFolder(own, *st)) continue;
    auto fi = infoOf(it.name, *st);
    std::string rel = *dir_rel == "." ? it.name : *dir_rel + "/" + it.name;
    list.push_back({fi.IsDir(), ToLowerUnicode(fi.name), entryJson(rel, fi)});
  }
  std::sort(list.begin(), list.end(), [](const Item& a, const Item& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  OJson entries = OJson::array();
  for (auto& it : list) entries.push_back(std::move(it.json));
  OJson out = OJson::object();
  out["entries"] = std::move(entries);
  out["path"] = *dir_rel;
  writeJSON(w, 200, out);
}

void Server::fsRead(Request& r, Response& w) const {
  auto t = locate(workspace(), r, w);
  if (!t) return;
  if (t->info.IsDir()) return writeErr(w, 400, "path is a directory");
  if (!t->info.IsRegular()) return writeErr(w, 400, kNotRegular);
  if (t->info.size > kMaxPreview) return writeErr(w, 413, "file is too large to preview");
  auto opened = fs::OpenRegularAt(t->loc, O_RDONLY, t->path);
  if (!opened) return writeErr(w, readFailure(opened.error()), readFailureText(opened.error()));
  // The limit holds also for a file that grew since its size was read.
  auto data = fs::ReadAllFd(opened->get(), kMaxPreview, t->path);
  if (!data && data.error().kind == ErrorKind::kTooLarge)
    return writeErr(w, 413, "file is too large to preview");
  if (!data) return writeErr(w, readFailure(data.error()), readFailureText(data.error()));
  auto size = static_cast<int64_t>(data->size());
  if (isBinary(*data))
    return writeJSON(w, 200, Json{{"path", t->query}, {"binary", true}, {"size", size}});
  writeJSON(w, 200,
            Json{{"path", t->query},
                 {"content", std::move(*data)},
                 {"size", size},
                 {"language", std::string(language(t->path))},
                 {"mod_time", FormatRFC3339(t->info.mtime)}});
}

void Server::fsDownload(Request& r, Response& w) const {
  auto t = locate(workspace(), r, w);
  if (!t) return;
  if (t->info.IsDir()) return writeErr(w, 400, "path is a directory");
  if (!t->info.IsRegular()) return writeErr(w, 400, kNotRegular);
  auto opened = fs::OpenRegularAt(t->loc, O_RDONLY, t->path);
  if (!opened) return writeErr(w, readFailure(opened.error()), readFailureText(opened.error()));
  int fd = opened->release();
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st;
  if (::fstat(fd, &st) != 0) return writeErr(w, 500, SysError("stat", t->path, errno).message);
  // The type comes from the first bytes.
  auto size = static_cast<size_t>(st.st_size);
  char head[kSniffLen];
  ssize_t n = 0;
  if (size > 0) {
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return writeErr(w, 500, SysError("read", t->path, errno).message);
  }
  std::string mime(SniffContentType(std::string_view(head, static_cast<size_t>(n))));

  std::string name = path::Base(t->path);
  std::erase_if(name, [](char c) { return c == '"' || c == '\r' || c == '\n'; });
  w.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.set_header("Cache-Control", "no-store");
  w.status = 200;
  if (size == 0) {
    w.set_content(std::string(), mime);
    return;
  }
  w.set_content_provider(size, mime, [file](size_t offset, size_t length, DataSink& sink) {
    char buf[kDownloadChunk];
    ssize_t got;
    do got = ::pread(*file, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    // A file that shrank meanwhile ends the answer early; the client sees it cut.
    if (got <= 0) return false;
    return sink.write(buf, static_cast<size_t>(got));
  });
}

}  // namespace velk::server
