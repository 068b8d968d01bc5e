// Workspace file browsing over loopback against the real frame: listing, preview and
// download, and the confinement of every path to the workspace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "server/server.h"
#include "server_test_util.h"
#include "tools_test_util.h"

using namespace velk;
using namespace velk::server;
using namespace std::string_literals;
using velk::tools::testing::TempDir;

namespace {

// Each test starts a real server on loopback, sends it token-bearing HTTP requests to the list,
// read and download endpoints and compares statuses, JSON, headers and bytes with a small tree
// built in a temporary folder. The fixture keeps the config and the folder within reach, so a test
// can add files or switch the workspace after the server has started and expect the next request
// to see it. Requests run one after another on the test's thread, and such changes are made
// between them.
constexpr size_t kMiB = 1024 * 1024;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // ws/ is the workspace; outside/ lies beside it.
    ws_ = tmp_ / "ws";
    tmp_.write("outside/secret.txt", "secret");
    tmp_.mkdir("ws/.git");
    tmp_.write("ws/src/app/main.go", "package main\n");
    tmp_.write("ws/b.txt", "bee");
    tmp_.write("ws/A.md", "# A");
    tmp_.mkdir("ws/links");
    // The relative target is resolved from ws/links, so it lands on ws/src and stays inside the
    // workspace. The two absolute links below lead out of it.
    tmp_.link("../src", "ws/links/to-src");
    tmp_.link(tmp_ / "outside", "ws/links/to-outside");
    tmp_.link(tmp_ / "outside/secret.txt", "ws/links/secret.txt");
    cfg_.workspace = ws_;

    auto s =
        Server::New(&cfg_, nullptr, nullptr, nullptr, server_testing::PageOnly("__VELK_TOKEN__"));
    ASSERT_TRUE(s);
    // The raw pointer has to be taken before the move on the next line, which leaves s without the
    // server.
    srv_ = s->get();
    net_.Start(std::move(*s));
    port_ = net_.port();
  }
  // Without a path no query is sent at all, which asks for the workspace root. A verb other than
  // "HEAD" goes out as GET.
  Result<fakes::HttpResponse> get(const std::string& endpoint,
                                  const std::optional<std::string>& path,
                                  const char* verb = "GET") {
    fakes::HttpClient c("127.0.0.1", port_);
    // A handler that blocks becomes a failed result after five seconds instead of hanging the
    // test; the named pipe test depends on this.
    c.SetTimeout(std::chrono::seconds(5));
    std::string target = "/api/fs/" + endpoint;
    if (path) target += "?path=" + fakes::EncodeQueryParam(*path);
    fakes::HttpHeaders h{{"X-VELK-Token", srv_->Token()}};
    return std::string(verb) == "HEAD" ? c.Head(target, h) : c.Get(target, h);
  }
  // The result must hold a response. A body that does not parse gives a null value, so the
  // caller's comparison fails rather than the parsing.
  Json json(const Result<fakes::HttpResponse>& r) {
    auto j = ParseJson(r->body);
    return j ? *j : Json();
  }

  TempDir tmp_;
  std::string ws_;
  // The server gets this object's address, so a test that changes the workspace here changes it
  // for the running server.
  config::Config cfg_;
  // Borrowed: ownership goes to net_ in SetUp, and the tests use this for the token.
  Server* srv_ = nullptr;
  int port_ = 0;
  server_testing::Loopback net_;  // last: stops serving before the members above go
};

// Keeps the order of the answer, so comparing the result with a list checks the sorting as well as
// the contents.
std::vector<std::string> names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"]);
  return out;
}

TEST_F(FilesTest, ListsOneLevelDirectoriesFirst) {
  auto root = get("list", std::nullopt);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->status, 200) << root->body;
  Json j = json(root);
  EXPECT_EQ(j["path"], ".");
  EXPECT_EQ(names(j), (std::vector<std::string>{".git", "links", "src", "A.md", "b.txt"}));
  // Keys of the answer sorted, keys of an entry in record order.
  EXPECT_TRUE(
      root->body.starts_with("{\"entries\":[{\"name\":\".git\",\"path\":\".git\","
                             "\"is_dir\":true,\"size\":"))
      << root->body;

  auto app = get("list", "src/app");
  Json a = json(app);
  EXPECT_EQ(a["path"], "src/app");
  ASSERT_EQ(a["entries"].size(), 1u);
  // The modification time is read from disk because it differs on each run. The size of 13 is the
  // 12 characters of "package main" and the newline.
  auto info = fs::Stat(ws_ + "/src/app/main.go");
  ASSERT_TRUE(info);
  EXPECT_EQ(a["entries"][0], (Json{{"name", "main.go"},
                                   {"path", "src/app/main.go"},
                                   {"is_dir", false},
                                   {"size", 13},
                                   {"mod_time", FormatRFC3339(info->mtime)}}));

  // Links are listed as what they are, not as what they point to.
  auto links = json(get("list", "links"));
  EXPECT_EQ(names(links), (std::vector<std::string>{"secret.txt", "to-outside", "to-src"}));
  for (const auto& e : links["entries"]) EXPECT_FALSE(e["is_dir"]) << e["name"];

  // An absolute path inside the workspace is accepted, and the answer turns it into a relative
  // one.
  auto abs = json(get("list", ws_ + "/src"));
  EXPECT_EQ(abs["path"], "src");
  EXPECT_EQ(names(abs), (std::vector<std::string>{"app"}));
  // A link that stays inside can be listed through, although its own entry says is_dir false. The
  // answer keeps the link's spelling and does not resolve it to "src".
  auto via_link = get("list", "links/to-src");
  EXPECT_EQ(via_link->status, 200);
  EXPECT_EQ(json(via_link)["path"], "links/to-src");

  tmp_.mkdir("ws/empty");
  // Compared as raw text, so an empty folder must give an empty array rather than null, with the
  // closing newline.
  EXPECT_EQ(get("list", "empty")->body, "{\"entries\":[],\"path\":\"empty\"}\n");
}

TEST_F(FilesTest, RefusesPathsOutsideAndWrongKinds) {
  // Escapes are tried by dots, by absolute path and through links, to a folder and to a file. In
  // "src/../../outside/secret.txt" the first ".." only cancels src and the second leaves the
  // workspace, so looking at the start of the path is not enough.
  struct {
    std::string endpoint;
    std::string path;
    int status;
    // An outside path is echoed as it was sent, while a missing file is named by its full path
    // under the workspace.
    std::string error;
  } cases[] = {
      {"list", "../outside", 400, "path is outside the workspace: ../outside"},
      {"read", "../outside/secret.txt", 400,
       "path is outside the workspace: ../outside/secret.txt"},
      {"download", tmp_ / "outside/secret.txt", 400,
       "path is outside the workspace: " + (tmp_ / "outside/secret.txt")},
      {"list", "/etc", 400, "path is outside the workspace: /etc"},
      {"list", "links/to-outside", 400, "path is outside the workspace: links/to-outside"},
      {"read", "links/secret.txt", 400, "path is outside the workspace: links/secret.txt"},
      {"download", "links/to-outside/secret.txt", 400,
       "path is outside the workspace: links/to-outside/secret.txt"},
      {"download", "src/../../outside/secret.txt", 400,
       "path is outside the workspace: src/../../outside/secret.txt"},
      {"list", "b.txt", 400, "not a directory"},
      {"read", "src", 400, "path is a directory"},
      {"download", ".", 400, "path is a directory"},
      {"read", "missing.txt", 404, "stat " + ws_ + "/missing.txt: no such file or directory"},
      {"list", "nope", 404, "stat " + ws_ + "/nope: no such file or directory"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.endpoint, tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.endpoint << " " << tc.path;
    EXPECT_EQ(json(r), (Json{{"error", tc.error}})) << tc.endpoint << " " << tc.path;
  }
  for (const char* ep : {"list", "read", "download"}) {
    // A GET list of b.txt would answer 400 because it is a file, so 405 here also shows that the
    // method is judged before the path.
    auto head = get(ep, "b.txt", "HEAD");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 405) << ep;
  }
  cfg_.workspace.clear();
  auto none = get("list", std::nullopt);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(json(none), (Json{{"error", "no workspace selected"}}));
}

// Out of descriptors is the server's failure, not a missing file: 500, never 404.
TEST_F(FilesTest, AFailureThatIsNotAMissingFileIs500) {
  // Server and client share this process and its descriptor limit. The requests below must reuse
  // one open connection, since a new one would itself need descriptors.
  fakes::HttpClient c("127.0.0.1", port_);
  c.SetKeepAlive(true);
  c.SetTimeout(std::chrono::seconds(5));
  fakes::HttpHeaders h{{"X-VELK-Token", srv_->Token()}};
  ASSERT_EQ(c.Get("/api/fs/read?path=b.txt", h)->status, 200);  // the connection is open
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below a low limit taken: the next open fails with EMFILE.
  int top = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. With top at 12
  // the limit is 20, and the loop below can open at most 13 to 19 before it fails.
  low.rlim_cur = top + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler{top};
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // Statuses are only collected while descriptors are short. Checks wait until the limit is back,
  // because an early return would leave it low for the rest of the process.
  std::vector<std::pair<std::string, int>> got;
  for (const char* path :
       {"read?path=b.txt", "download?path=b.txt", "list?path=src", "read?path=missing.txt"})
    got.emplace_back(
        path, c.Get(std::string("/api/fs/") + path, h).value_or(fakes::HttpResponse{}).status);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& [path, status] : got) EXPECT_EQ(status, 500) << path;
  // The same missing file gives 404 once descriptors are free, so its 500 above came from the
  // shortage.
  EXPECT_EQ(get("read", "missing.txt")->status, 404);
}

TEST_F(FilesTest, PreviewsTextAndMarksBinary) {
  // The two files straddle the edge of the binary check: a zero byte at index 7999, the last of
  // the first 8000, marks a file as binary, and one at index 8000 goes unnoticed.
  std::string zero_at_8000(8000, 'a'), zero_at_8001(8001, 'a');
  zero_at_8000[7999] = '\0';
  zero_at_8001[8000] = '\0';
  tmp_.write("ws/notes.md", "");
  tmp_.write("ws/Makefile", "all:\n");
  tmp_.write("ws/.bashrc", "alias l=ls\n");
  tmp_.write("ws/View.TSX", "<a/>");
  // Exactly 2 MiB can still be previewed; one byte more is answered with 413.
  tmp_.write("ws/exact.txt", std::string(2 * kMiB, 'x'));
  tmp_.write("ws/over.txt", std::string(2 * kMiB + 1, 'x'));
  tmp_.write("ws/bin8000", zero_at_8000);
  tmp_.write("ws/text8001", zero_at_8001);
  // A lone 0xE9 is not valid UTF-8, so the content carries U+FFFD in its place, while the size
  // stays at the 4 bytes on disk.
  tmp_.write("ws/latin1.txt", "caf\xE9");
  struct {
    // Unlike a listing, a preview returns the path just as it was sent, dots and absolute prefix
    // included.
    std::string path;
    int status;
    Json want;  // compared whole, less "mod_time"
  } cases[] = {
      {"notes.md",
       200,
       {{"path", "notes.md"}, {"content", ""}, {"size", 0}, {"language", "markdown"}}},
      {"./src/../Makefile",
       200,
       {{"path", "./src/../Makefile"}, {"content", "all:\n"}, {"size", 5}, {"language", "text"}}},
      {".bashrc",
       200,
       {{"path", ".bashrc"}, {"content", "alias l=ls\n"}, {"size", 11}, {"language", "text"}}},
      {ws_ + "/View.TSX",
       200,
       {{"path", ws_ + "/View.TSX"}, {"content", "<a/>"}, {"size", 4}, {"language", "typescript"}}},
      {"latin1.txt",
       200,
       {{"path", "latin1.txt"}, {"content", "caf\uFFFD"}, {"size", 4}, {"language", "text"}}},
      {"bin8000", 200, {{"path", "bin8000"}, {"binary", true}, {"size", 8000}}},
      {"over.txt", 413, {{"error", "file is too large to preview"}}},
  };
  for (const auto& tc : cases) {
    auto r = get("read", tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.path;
    Json j = json(r);
    // Only text previews have their time checked and removed. Binary and error answers are
    // compared as they came, so an unexpected "mod_time" in them fails the test.
    if (j.contains("content")) {
      // The base name is enough to find the file because each text case lies directly in the
      // workspace.
      auto info = fs::Stat(ws_ + "/" + path::Base(tc.path));
      ASSERT_TRUE(info);
      EXPECT_EQ(j["mod_time"], FormatRFC3339(info->mtime));
      j.erase("mod_time");
    }
    EXPECT_EQ(j, tc.want) << tc.path;
  }
  auto exact = json(get("read", "exact.txt"));
  EXPECT_EQ(exact["size"], 2 * kMiB);
  EXPECT_EQ(exact["content"].get<std::string>().size(), 2 * kMiB);
  auto text = json(get("read", "text8001"));
  EXPECT_FALSE(text.contains("binary"));
  EXPECT_EQ(text["content"].get<std::string>().size(), 8001u);
}

TEST_F(FilesTest, DownloadsAnyFileWithSniffedType) {
  // The s suffix keeps the zero bytes. As a plain literal the string would end at the first of
  // them, after 8 of its 16 bytes.
  std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  // Larger than the preview limit, which downloads do not share, and not a whole number of blocks.
  std::string big(3 * kMiB + 17, '\0');
  // The second term shifts the pattern from one 4096-byte block to the next: byte 0 is 0 and byte
  // 4096 is 1. Blocks that are swapped or sent twice therefore show up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // The .txt name over PNG bytes shows that the type comes from the content. The quotes are
  // dropped from the offered file name, where they would end the quoted header value.
  tmp_.write("ws/pic \"x\".txt", png);
  tmp_.write("ws/big.bin", big);
  tmp_.write("ws/empty", "");
  struct {
    std::string path;
    std::string body;
    std::string type;
    std::string filename;
  } cases[] = {
      {"pic \"x\".txt", png, "image/png", "pic x.txt"},
      {"big.bin", big, "application/octet-stream", "big.bin"},
      {"src/app/main.go", "package main\n", "text/plain; charset=utf-8", "main.go"},
      {"empty", "", "text/plain; charset=utf-8", "empty"},
  };
  for (const auto& tc : cases) {
    auto r = get("download", tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << tc.path;
    // Compared inside EXPECT_TRUE so that a mismatch prints a length and not megabytes of content.
    EXPECT_TRUE(r->body == tc.body) << tc.path << " got " << r->body.size() << " bytes";
    EXPECT_EQ(r->Header("Content-Type"), tc.type) << tc.path;
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(tc.body.size()));
    EXPECT_EQ(r->Header("Content-Disposition"), "attachment; filename=\"" + tc.filename + "\"");
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
  }
}

// A download is always the whole file with 200, whatever Range asks for: a browser
// resuming a download must not save a cut file.
TEST_F(FilesTest, DownloadsIgnoreRange) {
  tmp_.write("ws/small.txt", "hello world\n");
  // One byte, a start past the end, the last five bytes and a reversed range. A server honouring
  // ranges could answer the first with 206 and the second with 416.
  for (const char* range : {"bytes=0-0", "bytes=2000000-", "bytes=-5", "bytes=3-1"}) {
    // A raw exchange shows the status line and headers as sent. The request asks for a close
    // because the answer is read until the connection ends.
    std::string got = server_testing::RawExchange(
        port_, "GET /api/fs/download?path=small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VELK-Token: " +
                   srv_->Token() + "\r\nRange: " + range + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << range << ": " << got.substr(0, 40);
    EXPECT_NE(got.find("\r\nContent-Length: 12\r\n"), std::string::npos) << range;
    EXPECT_EQ(got.find("Content-Range"), std::string::npos) << range;
    EXPECT_TRUE(got.ends_with("\r\n\r\nhello world\n")) << range;
  }
}

// A named pipe nothing writes to and a device are refused at once, neither waited on
// nor read as if they were files; the listing shows them like any other item.
TEST_F(FilesTest, SpecialFilesAreRefusedWithoutWaiting) {
  // Opening a pipe for reading normally blocks until a writer comes, so a careless open would run
  // into the client's timeout and fail the check on r.
  ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0644), 0);
  std::vector<std::string> special = {"pipe"};
  // Making a device node usually needs privileges; without them only the pipe is tested.
  if (::mknod((ws_ + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
    special.push_back("null");
  for (const std::string& name : special) {
    for (const char* ep : {"read", "download"}) {
      auto r = get(ep, name);
      ASSERT_TRUE(r) << ep << " " << name;
      EXPECT_EQ(r->status, 400) << ep << " " << name;
      EXPECT_EQ(json(r), (Json{{"error", "path is not a regular file"}})) << ep << " " << name;
    }
  }
  auto list = names(json(get("list", std::nullopt)));
  EXPECT_NE(std::find(list.begin(), list.end(), "pipe"), list.end());
}

// Names are compared after Unicode lower-casing, not only ASCII.
TEST_F(FilesTest, ListingSortsByUnicodeLowerCase) {
  tmp_.mkdir("ws/u");
  for (const char* n : {"\u00c4b", "\u00e4a", "Zc", "ab", "\u0411x", "\u0430y", "\u00c9", "e"})
    tmp_.write("ws/u/"s + n, "");
  auto got = names(json(get("list", "u")));
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "e", "Zc", "\u00e4a", "\u00c4b", "\u00c9",
                                           "\u0430y", "\u0411x"}));
}

// A workspace reached through a link, listed by its real path: the answer's paths
// are relative to the workspace, not a climb out of it and back.
TEST_F(FilesTest, ListsARealPathOfALinkedWorkspaceRelativeToIt) {
  std::string alias = tmp_ / "alias";
  ASSERT_EQ(::symlink(ws_.c_str(), alias.c_str()), 0);
  cfg_.workspace = alias;
  // Taken as text, this path seen from the alias would be "../ws/src/app", so both sides have to
  // be resolved before they are compared.
  auto app = json(get("list", ws_ + "/src/app"));
  EXPECT_EQ(app["path"], "src/app");
  ASSERT_EQ(app["entries"].size(), 1u);
  EXPECT_EQ(app["entries"][0]["path"], "src/app/main.go");
  auto top = json(get("list", ws_));
  EXPECT_EQ(top["path"], ".");
  EXPECT_EQ(top["entries"][0]["path"], ".git");
  EXPECT_EQ(json(get("list", "src"))["entries"][0]["path"], "src/app");
}

// Restores an environment variable at the end of a scope.
class EnvScope {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The name
  // is kept only as a pointer and must outlive the object; the callers pass literals.
  EnvScope(const char* name, const std::string& value) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set is removed again, since an empty value is not the same as none.
  ~EnvScope() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(FilesTest, VELKsOwnFoldersInTheWorkspaceAreNeverServed) {
  // The workspace is a home folder that holds VELK's settings and data.
  tmp_.write("ws/.config/velk/config.json", "{\"api_key\": \"sk-SECRET\"}");
  // A neighbour of the protected folder, which shows that only velk is withheld and not the whole
  // of .config.
  tmp_.write("ws/.config/other.json", "{}");
  tmp_.write("ws/.cache/velk/sessions/s.json", "sk-SECRET");
  tmp_.link("../.config/velk", "ws/links/settings");
  tmp_.link(ws_ + "/.config/velk/config.json", "ws/links/cfg.json");
  // Set after the server has started, so the protected folders must be worked out when a request
  // comes in.
  EnvScope home("VELK_HOME", ws_ + "/.config/velk");
  EnvScope data("VELK_DATA_DIR", ws_ + "/.cache/velk");
  // The same folders are reached directly, through dot segments, through a link to the folder and
  // through a link to the file. Each is inside the workspace, so the refusal is 403 and not the
  // 400 for outside paths.
  struct {
    std::string endpoint, path;
  } cases[] = {
      {"read", ".config/velk/config.json"},
      {"download", ".config/velk/config.json"},
      {"download", ws_ + "/.config/./velk/config.json"},
      {"read", "links/settings/config.json"},
      {"download", "links/cfg.json"},
      {"read", "src/../.cache/velk/sessions/s.json"},
      {"list", ".config/velk"},
      {"list", "links/settings"},
      {"list", ".cache/velk/sessions"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.endpoint, tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << tc.endpoint << " " << tc.path;
    EXPECT_EQ(json(r), (Json{{"error", "path is in VELK's own folder: " + tc.path}}))
        << tc.endpoint << " " << tc.path;
  }
  // Listings leave them out; the link stays an entry of the workspace.
  auto config = get("list", ".config");
  ASSERT_TRUE(config);
  EXPECT_EQ(names(json(config)), (std::vector<std::string>{"other.json"}));
  auto cache = get("list", ".cache");
  ASSERT_TRUE(cache);
  // The velk folder is the only thing in .cache, so leaving it out makes the list empty.
  EXPECT_EQ(names(json(cache)), std::vector<std::string>{});
  auto links = get("list", "links");
  ASSERT_TRUE(links);
  EXPECT_EQ(names(json(links)), (std::vector<std::string>{"cfg.json", "secret.txt", "settings",
                                                          "to-outside", "to-src"}));
}

}  // namespace
