// Image uploads over loopback against the real frame: the multipart form, the limits,
// content sniffing, the stored file and serving it back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "server/server.h"
#include "server_test_util.h"
#include "tools_test_util.h"

using namespace velk;
using namespace velk::server;
using namespace std::string_literals;
using velk::tools::testing::TempDir;

namespace {

constexpr size_t kMiB = 1024 * 1024;
// The s suffix keeps the NUL bytes: a std::string built from the plain literal would stop at the
// first \0 and cut kPNG to its first 8 bytes.
const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string kJPEG = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s;
const std::string kGIF = "GIF89a\x01\0\x01\0\x80\0\0"s;
const std::string kWebP = "RIFF\x1A\0\0\0WEBPVP8 "s;
// Must stay equal to the boundary inside kFormType: form() writes this one into the body, and the
// header announces the other.
constexpr const char* kBoundary = "velkTestBoundary7MA4YWxk";
constexpr const char* kFormType = "multipart/form-data; boundary=velkTestBoundary7MA4YWxk";

struct Part {
  std::string field;
  // An empty string is not the same as none: it still writes filename="" into the part header.
  std::optional<std::string> filename;  // none: a plain form value
  std::string content;
  std::string type = "application/octet-stream";
};

// Builds the raw multipart body: each part opens with two dashes and the boundary, and its content
// ends with CRLF. Values go in unescaped, so a double quote in a field or filename would break the
// header.
std::string form(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b.append("--").append(kBoundary).append("\r\nContent-Disposition: form-data; name=\"");
    b.append(p.field).append("\"");
    if (p.filename) b.append("; filename=\"").append(*p.filename).append("\"");
    b.append("\r\nContent-Type: ").append(p.type).append("\r\n\r\n");
    b.append(p.content).append("\r\n");
  }
  return b + "--" + kBoundary + "--\r\n";
}

// An image of the given size: the signature, then filler.
std::string image(const std::string& sig, size_t size) {
  std::string s = sig;
  // Sets the total size, signature included, so a limit can be hit to the byte.
  s.resize(size, 'x');
  return s;
}

// Gives each test its own data folder and its own server on a fresh port, so the count of stored
// files starts at zero.
class UploadTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELK_DATA_DIR", (tmp_ / "data").c_str(), 1);
    // The data folder has to be in the environment before the server is created, so that uploads
    // land under tmp_.
    auto s =
        Server::New(&cfg_, nullptr, nullptr, nullptr, server_testing::PageOnly("__VELK_TOKEN__"));
    ASSERT_TRUE(s);
    // Taken before the move: net_ owns the server from the next line on, and srv_ stays valid only
    // as long as net_ does.
    srv_ = s->get();
    net_.Start(std::move(*s));
    port_ = net_.port();
  }
  // The environment outlives the fixture, so without this later tests in the same process would
  // still see this test's folder.
  void TearDown() override { ::unsetenv("VELK_DATA_DIR"); }
  fakes::HttpClient client() {
    fakes::HttpClient c("127.0.0.1", port_);
    c.SetTimeout(std::chrono::seconds(20));
    return c;
  }
  fakes::HttpHeaders tok() { return {{"X-VELK-Token", srv_->Token()}}; }
  Result<fakes::HttpResponse> post(const std::string& body, const std::string& type = kFormType) {
    return client().Post("/api/uploads", tok(), body, type.c_str());
  }
  std::string uploads() { return tmp_ / "data/uploads"; }
  // A folder that cannot be read counts as zero, so a test may expect 0 even when uploads/ was
  // never created.
  size_t stored() {
    auto d = fs::ReadDir(uploads());
    return d ? d->size() : 0;
  }

  // Declared first and so destroyed last, after net_ has stopped the server that uses the folder.
  TempDir tmp_;
  config::Config cfg_;
  Server* srv_ = nullptr;
  int port_ = 0;
  server_testing::Loopback net_;  // last: stops serving before the members above go
};

// The whole error reply, with its closing newline. The message is not escaped, so it must hold no
// quotes or backslashes.
std::string errBody(const std::string& msg) { return "{\"error\":\"" + msg + "\"}\n"; }

TEST_F(UploadTest, RefusedUploadsLeaveNoFile) {
  const std::string malformed = "image is too large or malformed";
  const std::string unsupported = "only PNG, JPEG, GIF or WebP images are supported";
  const std::string required = "file field is required";
  std::string unclosed = form({{"file", "a.png", kPNG}});
  // form() ends with the boundary, two dashes and CRLF. Cutting those last 4 bytes leaves a
  // delimiter that announces another part which never comes.
  unclosed.resize(unclosed.size() - 4);  // no closing boundary
  // Two limits answer differently. An image one byte over 10 MiB in a body that still fits gets
  // 413, while a body over its own limit gets 400 as malformed. In the second case the image is 50
  // bytes short of 12 MiB, and the delimiters and part headers add more than 50, so the body
  // passes 12 MiB.
  struct {
    std::string name;
    std::string body;
    std::string type;
    int status;
    std::string error;
  } cases[] = {
      {"one byte over 10 MiB", form({{"file", "big.png", image(kPNG, 10 * kMiB + 1)}}), kFormType,
       413, "image must be 10 MB or smaller"},
      {"image filling the body limit, headers push it over",
       form({{"file", "full.png", image(kPNG, 12 * kMiB - 50)}}), kFormType, 400, malformed},
      {"20 MB body", form({{"file", "huge.png", image(kPNG, 20 * 1000 * 1000)}}), kFormType, 400,
       malformed},
      {"text named .png declared image/png",
       form({{"file", "photo.png", "just some text", "image/png"}}), kFormType, 400, unsupported},
      {"bmp", form({{"file", "a.bmp", "BM\x36\0\x0C\0\0\0\0\0\x36\0\0\0"s}}), kFormType, 400,
       unsupported},
      {"svg", form({{"file", "a.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"}}), kFormType,
       400, unsupported},
      {"empty file", form({{"file", "a.png", ""}}), kFormType, 400, "image is empty"},
      {"no file field", form({{"title", std::nullopt, "hello"}}), kFormType, 400, required},
      {"image under another field", form({{"image", "a.png", kPNG}}), kFormType, 400, required},
      {"not a form", "{\"file\":\"x\"}", "application/json", 400, malformed},
      {"no boundary", form({{"file", "a.png", kPNG}}), "multipart/form-data", 400, malformed},
      {"unclosed form", unclosed, kFormType, 400, malformed},
      {"garbage", "garbage without any boundary", kFormType, 400, malformed},
  };
  for (const auto& tc : cases) {
    auto r = post(tc.body, tc.type);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, errBody(tc.error)) << tc.name;
  }
  // Checked once after the loop, so a file left by any of the cases above fails here.
  EXPECT_EQ(stored(), 0u);

  // The token is valid, so the refusal is about the method. With a trailing slash the same GET is
  // instead a lookup of an empty id and gives 404, as ServingChecksIdAndToken checks.
  auto get = client().Get("/api/uploads", tok());
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, errBody("method not allowed"));
}

TEST_F(UploadTest, StoresByContentAndServesBack) {
  struct {
    std::string filename;
    std::string content;
    std::string mime;
    // The name expected back: trimmed, reduced to the last path component, "image" when nothing
    // usable is left, and cut to 120 characters. " holiday/shots/ " gives "shots". The last case
    // keeps é and 119 n, which is 121 bytes, so the limit counts characters and not bytes.
    std::string name;
  } cases[] = {
      {"picture.gif", kJPEG, "image/jpeg", "picture.gif"},  // the name plays no part
      {"anim.gif", kGIF, "image/gif", "anim.gif"},
      {"x.webp", kWebP, "image/webp", "x.webp"},
      {"limit.png", image(kPNG, 10 * kMiB), "image/png", "limit.png"},
      {"", kPNG, "image/png", "image"},
      {"   ", kPNG, "image/png", "image"},
      {" holiday/shots/ ", kPNG, "image/png", "shots"},
      {"C:/Users/me/cat.png", kPNG, "image/png", "cat.png"},
      {"/", kPNG, "image/png", "image"},
      {"dir/.", kPNG, "image/png", "image"},
      {std::string(300, 'n'), kPNG, "image/png", std::string(120, 'n')},
      {std::string(150, 'n') + "\xC3\xA9", kPNG, "image/png", std::string(120, 'n')},
      {"\xC3\xA9" + std::string(300, 'n'), kPNG, "image/png", "\xC3\xA9" + std::string(119, 'n')},
  };
  auto c = client();
  for (const auto& tc : cases) {
    // Every part is declared text/plain, so a correct mime in the reply can only come from the
    // content.
    auto r = post(form({{"file", tc.filename, tc.content, "text/plain"}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << tc.filename << r->body;
    auto j = ParseJson(r->body);
    ASSERT_TRUE(j);
    // The id is not known beforehand, so it is read from the reply and put into the expected text;
    // everything else is compared exactly.
    std::string id = (*j)["id"];
    // Keys in the attachment record's field order.
    EXPECT_EQ(
        r->body,
        Dump(OJson{{"id", id}, {"name", tc.name}, {"mime", tc.mime}, {"size", tc.content.size()}}) +
            "\n");
    ASSERT_EQ(id.size(), 16u);
    // The file is named by the id alone; nothing of the uploaded name reaches the disk path.
    std::string file = uploads() + "/" + id;
    auto data = fs::ReadFile(file);
    ASSERT_TRUE(data) << file;
    // EXPECT_EQ would print both strings on a mismatch, and one case is 10 MiB long.
    EXPECT_TRUE(*data == tc.content);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto back = c.Get("/api/uploads/" + id, tok());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
    EXPECT_TRUE(back->body == tc.content);
    EXPECT_EQ(back->Header("Content-Type"), tc.mime);
  }
  struct stat st;
  ASSERT_EQ(::stat(uploads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UploadTest, ServingChecksIdAndToken) {
  // Only the first "file" part counts; other fields around it are ignored.
  auto up = post(form({{"title", std::nullopt, "x"},
                       {"file", "a.gif", kGIF},
                       {"file", "b.png", kPNG},
                       {"other", "c.txt", "text"}}));
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  auto j = ParseJson(up->body);
  std::string id = (*j)["id"];
  EXPECT_EQ((*j)["mime"], "image/gif");
  // The form held two "file" parts and another part with a filename, yet one file is stored.
  EXPECT_EQ(stored(), 1u);

  auto c = client();
  for (const std::string& p :
       std::vector<std::string>{"/api/uploads/" + id, "/api/uploads/" + id + "/",
                                "/api/uploads//" + id + "?token=" + srv_->Token()}) {
    // The address with a query token is sent without the header, so the query token alone has to
    // open it.
    auto r = p.find("token=") == std::string::npos ? c.Get(p, tok()) : c.Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << p;
    EXPECT_EQ(r->body, kGIF) << p;
    EXPECT_EQ(r->Header("Content-Type"), "image/gif");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(kGIF.size()));
    EXPECT_EQ(r->Header("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(r->Header("Content-Disposition"), "inline");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }

  // HEAD has to announce the length of the image while sending no body.
  auto head = c.Head("/api/uploads/" + id, tok());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "image/gif");
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kGIF.size()));
  EXPECT_EQ(head->Header("Cache-Control"), "private, max-age=3600");
  EXPECT_TRUE(head->body.empty());

  // A file in the data folder beside uploads/, reachable only by climbing out.
  ASSERT_TRUE(fs::WriteFile(tmp_ / "data/0123456789abcdef", kGIF, 0600));
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // In order: wrong case, one character short, one too long, climbing out with plain and
  // percent-encoded dots and slashes (%2e is a dot, %2f a slash), a well-formed id that is not
  // stored, and an empty id. All get the same answer, so the reply does not tell why.
  for (const std::string& bad : std::vector<std::string>{
           upper, id.substr(1), id + "0", "../0123456789abcdef", "..%2f0123456789abcdef",
           "%2e%2e/0123456789abcdef", "0123456789abcdee", ""}) {
    auto r = c.Get("/api/uploads/" + bad, tok());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(r->body, errBody("image not found")) << bad;
  }

  auto wrong = c.Get("/api/uploads/" + id + "?token=" + std::string(64, '0'));
  EXPECT_EQ(wrong->status, 401);
  // The query token is accepted for reading images only, never for uploading.
  auto via_query =
      c.Post("/api/uploads?token=" + srv_->Token(), form({{"file", "a.png", kPNG}}), kFormType);
  EXPECT_EQ(via_query->status, 401);
  auto del = c.Delete("/api/uploads/" + id, tok());
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(stored(), 1u);
}

TEST_F(UploadTest, ChunkedBodiesAreMeasuredToo) {
  // Without Content-Length the handler's own count enforces the body limit.
  auto chunked = [&](const std::string& body) {
    size_t off = 0;
    // PostChunked takes the body from the callback piece by piece; nullopt ends it.
    return client().PostChunked(
        "/api/uploads", tok(),
        [&]() -> std::optional<std::string> {
          if (off == body.size()) return std::nullopt;
          size_t n = std::min<size_t>(256 * 1024, body.size() - off);
          // The offset moves before the return, so the piece starts at off - n. A 300 KiB body
          // goes out as 256 KiB and then 44 KiB.
          off += n;
          return body.substr(off - n, n);
        },
        kFormType);
  };
  auto small = chunked(form({{"file", "a.webp", kWebP}}));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << small->body;
  // 13 MiB breaks the body limit and gives 400; the 11 MiB image below passes that limit but not
  // the 10 MiB image limit, and gives 413.
  auto big = chunked(form({{"file", "big.png", image(kPNG, 13 * kMiB)}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body, errBody("image is too large or malformed"));
  auto over = chunked(form({{"file", "big.png", image(kPNG, 11 * kMiB)}}));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(stored(), 1u);
}

}  // namespace
