// The frame over loopback against a real HTTP server: routing, access, security
// headers, the front end's files and the JSON conventions.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "server/stream.h"
#include "server_test_util.h"

using namespace velk;
using namespace velk::server;

namespace {

const char* kCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'";

class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    files_ = {{"index.html", "<p>__VELK_TOKEN__ and __VELK_TOKEN__</p>"},
              {"app.js", "console.log(1)"},
              {"app.css", "body{}"}};
    auto s = Server::New(&cfg_, nullptr, nullptr, nullptr,
                         [this](std::string_view n) -> std::optional<std::string_view> {
                           auto it = files_.find(std::string(n));
                           if (it == files_.end()) return std::nullopt;
                           return std::string_view(it->second);
                         });
    ASSERT_TRUE(s);
    srv_ = s->get();
    net_.Start(std::move(*s));
    port_ = net_.port();
    // A token route that echoes what readJSON decoded, to exercise the conventions.
    srv_->AddRoute({"/api/echo", Server::Route::kToken, [](Request& r, Response& w) {
                      if (r.Method() != "POST") return method(w);
                      auto j = readJSON(r);
                      if (!j) return writeErr(w, 400, j.error().message);
                      writeJSON(w, 200, Json{{"ok", true}, {"got", *j}});
                    }});
    srv_->AddRoute({"/api/uploads/", Server::Route::kUploadToken, [](Request&, Response& w) {
                      writeJSON(w, 200, Json{{"ok", true}});
                    }});
  }
  fakes::HttpClient client() {
    fakes::HttpClient c("127.0.0.1", port_);
    // Bodies of tens of megabytes take a while under a sanitizer.
    c.SetTimeout(std::chrono::seconds(60));
    return c;
  }
  fakes::HttpHeaders tok() { return {{"X-VELK-Token", srv_->Token()}}; }

  static void expectSecurity(const Result<fakes::HttpResponse>& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r->Header("Content-Security-Policy"), kCSP);
    EXPECT_EQ(r->HeaderCount("X-Frame-Options"), 1u);
  }

  config::Config cfg_;
  std::map<std::string, std::string> files_;
  Server* srv_ = nullptr;
  int port_ = 0;
  server_testing::Loopback net_;  // last: stops serving before the members above go
};

TEST_F(FrameTest, PageCarriesTokenAndFilesFollowTheList) {
  auto c = client();
  for (const char* p : {"/", "/index.html"}) {
    auto r = c.Get(p);
    expectSecurity(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, "<p>" + srv_->Token() + " and " + srv_->Token() + "</p>");
  }
  EXPECT_EQ(srv_->Token().size(), 64u);

  auto head = c.Head("/app.js");
  expectSecurity(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
  EXPECT_TRUE(head->body.empty());
  auto css = c.Get("/app.css");
  EXPECT_EQ(css->body, "body{}");

  // Not found: wrong case, sub-folders, listed but missing, method other than GET.
  for (const char* p : {"/APP.JS", "/ui/app.js", "/theme.js", "/api/unknown", "/api/echo/x"}) {
    auto r = c.Get(p);
    expectSecurity(r);
    EXPECT_EQ(r->status, 404) << p;
    EXPECT_EQ(r->body, "404 page not found\n") << p;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto post = c.Post("/", "x", "text/plain");
  EXPECT_EQ(post->status, 404);
}

// A page file answers with a tag of its bytes; asked again with that tag the browser
// keeps its copy (304, no body), with another tag it gets the file.
TEST_F(FrameTest, FilesCarryATagAndAMatchingTagGetsNoBody) {
  auto c = client();
  auto js = c.Get("/app.js");
  ASSERT_TRUE(js);
  const std::string tag = js->Header("ETag");
  ASSERT_EQ(tag.size(), 34u) << tag;
  EXPECT_EQ(tag.front(), '"');
  EXPECT_NE(c.Get("/app.css")->Header("ETag"), tag);  // tags follow the bytes

  const struct {
    std::string if_none_match;
    int status;
  } cases[] = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"x\", " + tag + " ", 304},
      {"*", 304},
      {"\"" + std::string(32, '0') + "\"", 200},
      {tag.substr(1, 32), 200},  // without its quotes it is another tag
      {"", 200},
  };
  for (const auto& k : cases) {
    fakes::HttpHeaders h;
    if (!k.if_none_match.empty()) h.emplace_back("If-None-Match", k.if_none_match);
    for (bool head : {false, true}) {
      auto r = head ? c.Head("/app.js", h) : c.Get("/app.js", h);
      expectSecurity(r);
      EXPECT_EQ(r->status, k.status) << k.if_none_match;
      EXPECT_EQ(r->Header("ETag"), tag);
      EXPECT_EQ(r->Header("Cache-Control"), "no-cache");
      EXPECT_EQ(r->body, k.status == 200 && !head ? js->body : "") << k.if_none_match;
    }
  }
  // The page itself carries the token and is never kept.
  fakes::HttpHeaders h{{"If-None-Match", "*"}};
  auto page = c.Get("/", h);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->HasHeader("ETag"));
}

TEST_F(FrameTest, HealthNeedsNoToken) {
  auto r = client().Get("/healthz");
  expectSecurity(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
}

TEST_F(FrameTest, TokenChecks) {
  auto c = client();
  std::string good = srv_->Token();
  std::string one_off = good;
  one_off[10] = one_off[10] == 'a' ? 'b' : 'a';
  struct {
    fakes::HttpHeaders headers;
    std::string path;
    int want;
  } cases[] = {
      {{}, "/api/echo", 401},
      {{{"X-VELK-Token", one_off}}, "/api/echo", 401},
      {{{"X-VELK-Token", good + "0"}}, "/api/echo", 401},
      {{}, "/api/echo?token=" + good, 401},          // only the uploads route reads the query
      {{{"x-velk-token", good}}, "/api/echo", 400},  // header names match without case; empty body
      {{}, "/api/uploads/abc?token=" + good, 200},
      {{}, "/api/uploads/abc?token=" + one_off, 401},
  };
  for (auto& tc : cases) {
    auto r = c.Post(tc.path.c_str(), tc.headers, "", "application/json");
    expectSecurity(r);
    EXPECT_EQ(r->status, tc.want) << tc.path;
    if (tc.want == 401) {
      EXPECT_EQ(r->body, "{\"error\":\"local session token is missing\"}\n");
    }
  }
  auto get = c.Get("/api/uploads/abc?token=" + good);
  EXPECT_EQ(get->status, 200);
}

TEST_F(FrameTest, JSONConventions) {
  auto c = client();
  auto del = c.Delete("/api/echo", tok());
  expectSecurity(del);
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->body, "{\"error\":\"method not allowed\"}\n");

  auto empty = c.Post("/api/echo", tok(), "", "application/json");
  EXPECT_EQ(empty->status, 400);
  EXPECT_TRUE(empty->body.starts_with("{\"error\":\"invalid JSON: ")) << empty->body;

  auto ok = c.Post("/api/echo", tok(), R"({"text":"<script>&","extra":1} trailing)", "text/plain");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok->Header("Cache-Control"), "no-store");
  EXPECT_EQ(ok->body,
            "{\"got\":{\"extra\":1,\"text\":\"\\u003cscript\\u003e\\u0026\"},\"ok\":true}\n");

  // A valid JSON body over 2 MiB is cut off and so fails to decode.
  std::string big = "{\"text\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}";
  auto over = c.Post("/api/echo", tok(), big, "application/json");
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(over->status, 400);
  EXPECT_TRUE(over->body.starts_with("{\"error\":\"invalid JSON: ")) << over->body.substr(0, 80);
  // The message quotes only the start of the text the decoder stopped at.
  EXPECT_LT(over->body.size(), 300u) << over->body.substr(0, 400);
  EXPECT_NE(over->body.find("xxx\u2026"), std::string::npos) << over->body.substr(0, 400);
}

// Methods the HTTP library does not route (TRACE) or cannot parse (made-up ones)
// get the answer the route table gives a method a route does not accept, and the
// connection ends after that one answer.
TEST_F(FrameTest, UnknownMethodsAreAnsweredByTheRoutes) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string token = "X-VELK-Token: " + srv_->Token() + "\r\n";
  const std::string not_allowed = "{\"error\":\"method not allowed\"}\n";
  struct {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"DELETE /api/echo HTTP/1.1\r\n" + host + token + "Connection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", not_allowed},
      {"TRACE /api/echo HTTP/1.1\r\n" + host + token + "\r\n", "HTTP/1.1 405 Method Not Allowed",
       not_allowed},
      {"TRACE /api/echo HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 401 Unauthorized",
       "{\"error\":\"local session token is missing\"}\n"},
      {"TRACE /healthz HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", "{\"ok\":true}"},
      {"TRACE /app.js HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"PROPFIND /api/echo HTTP/1.1\r\n" + host + token + "\r\n", "HTTP/1.1 405 Method Not Allowed",
       not_allowed},
      {"FOO /api/echo?x=1 HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed", not_allowed},
      {"FOO /healthz HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", "{\"ok\":true}"},
      {"FOO / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"FOO /api/unknown HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      // A request line that is broken in itself stays a bad request.
      {"FOO\r\n\r\n", "HTTP/1.1 400 Bad Request", "{\"error\":\"bad request\"}\n"},
  };
  for (const auto& tc : cases) {
    std::string got = server_testing::RawExchange(port_, tc.request);
    std::string what = tc.request.substr(0, tc.request.find('\r'));
    ASSERT_FALSE(got.empty()) << what;
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << what;
    std::string head = got.substr(0, head_end + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), tc.status_line) << what;
    EXPECT_NE(head.find("\r\nContent-Security-Policy: " + std::string(kCSP) + "\r\n"),
              std::string::npos)
        << what;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << what;
    // One answer, then the connection ends: nothing of the request is taken for a
    // second one.
    EXPECT_EQ(got.substr(head_end + 4), tc.body) << what;
  }
}

TEST_F(FrameTest, ChunkedBodyIsBoundedToo) {
  // Without Content-Length the reader still stops at the limit.
  auto c = client();
  size_t sent = 0;
  auto r = c.PostChunked(
      "/api/echo", tok(),
      [&]() -> std::optional<std::string> {
        if (sent > 8 * 1024 * 1024) return std::nullopt;
        std::string piece(64 * 1024, ' ');
        sent += piece.size();
        return piece;
      },
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(FrameTest, BodiesOfTheWrongShape) {
  // A multipart form sent to a JSON route is read as its contents and refused.
  auto c = client();
  auto form = c.Post("/api/echo", tok(),
                     "--b\r\nContent-Disposition: form-data; name=\"text\"\r\n"
                     "Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n",
                     "multipart/form-data; boundary=b");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 400);
  EXPECT_TRUE(form->body.starts_with("{\"error\":\"invalid JSON: ")) << form->body;

  // Bodies past the library's own limit still get the route's answer.
  std::string huge(65 * 1024 * 1024, 'x');
  struct {
    std::string path, type;
    int status;
    std::string error;
  } cases[] = {
      {"/api/echo", "application/json", 400, "invalid JSON: "},
      {"/api/uploads", "multipart/form-data; boundary=b", 400, "image is too large or malformed"},
  };
  for (const auto& tc : cases) {
    auto r = c.Post(tc.path, tok(), huge, tc.type);
    ASSERT_TRUE(r) << tc.path << ": " << r.error().message;
    expectSecurity(r);
    EXPECT_EQ(r->status, tc.status) << tc.path;
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"" + tc.error)) << tc.path << ": " << r->body;
  }
}

TEST_F(FrameTest, ForeignHostIsRefused) {
  auto c = client();
  for (const char* host : {"evil.example", "127.0.0.1.evil.example", "localhost:80x", ""}) {
    auto r = c.Get("/", {{"Host", host}});
    expectSecurity(r);
    EXPECT_EQ(r->status, 403) << host;
    EXPECT_EQ(r->body, "{\"error\":\"forbidden host\"}\n");
  }
  for (const char* host : {"localhost", "LOCALHOST:7460", "[::1]:7460", "127.0.0.1"}) {
    auto r = c.Get("/healthz", {{"Host", host}});
    EXPECT_EQ(r->status, 200) << host;
  }
}

// Requests whose framing is faulty or ambiguous are refused before any handler runs,
// at once, and the connection ends with the answer: what follows the head could not be
// told apart from a next request.
TEST_F(FrameTest, FramingFaultsAreRefusedBeforeAnyHandler) {
  std::atomic<int> handled = 0;
  srv_->AddRoute({"/api/count", Server::Route::kToken, [&](Request&, Response& w) {
                    ++handled;
                    writeJSON(w, 200, Json{{"ok", true}});
                  }});
  const std::string head =
      "POST /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VELK-Token: " + srv_->Token() + "\r\n";
  const std::string bad = "{\"error\":\"bad request\"}\n";
  struct {
    std::string fields;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"Content-Length: 2\r\nContent-Length: 3\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length: 2, 2\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length: +2\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length: -1\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length: 0x2\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length: 99999999999999999999\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Content-Length: 1099511627776\r\n", "HTTP/1.1 413 Payload Too Large",
       "{\"error\":\"request body too large\"}\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "HTTP/1.1 400 Bad Request", bad},
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 501 Not Implemented",
       "{\"error\":\"not implemented\"}\n"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented",
       "{\"error\":\"not implemented\"}\n"},
  };
  for (const auto& tc : cases) {
    std::string got = server_testing::RawExchange(port_, head + tc.fields + "\r\n{}");
    std::string what = tc.fields.substr(0, tc.fields.size() - 2);
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << what << ": no answer";
    std::string answer = got.substr(0, head_end + 2);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), tc.status_line) << what;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << what;
    EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << what;
    EXPECT_EQ(got.substr(head_end + 4), tc.body) << what;
  }
  // A chunk line longer than the server buffers is refused, not buffered without end.
  std::string long_line =
      server_testing::RawExchange(port_, head + "Transfer-Encoding: chunked\r\n\r\n2;" +
                                             std::string(300 * 1024, 'x') + "\r\n{}\r\n0\r\n\r\n");
  EXPECT_TRUE(long_line.starts_with("HTTP/1.1 400 Bad Request\r\n")) << long_line.substr(0, 40);
  EXPECT_EQ(handled.load(), 0);

  // The Host check applies to every method, made-up ones included.
  std::string foreign = server_testing::RawExchange(
      port_, "FOO /api/count HTTP/1.1\r\nHost: evil.example\r\nX-VELK-Token: " + srv_->Token() +
                 "\r\n\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 Forbidden\r\n")) << foreign.substr(0, 40);

  // The sound shapes reach the handler.
  for (std::string fields : {"Content-Length: 2\r\n\r\n{}", "content-length:2\r\n\r\n{}",
                             "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"}) {
    std::string got = server_testing::RawExchange(port_, head + "Connection: close\r\n" + fields);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << fields << ": " << got.substr(0, 40);
  }
  EXPECT_EQ(handled.load(), 3);
}

// One connection carries any number of requests, and requests sent back to back
// before any answer are answered in their order.
TEST_F(FrameTest, KeepAliveHasNoCapAndPipelinedRequestsAreAnsweredInOrder) {
  const std::string fields = "Host: 127.0.0.1\r\nX-VELK-Token: " + srv_->Token() + "\r\n";
  std::string all;
  const int n = 13;
  for (int i = 1; i <= n; ++i) {
    if (i % 3 == 0) {
      all += "GET /healthz HTTP/1.1\r\n" + fields + "\r\n";
      continue;
    }
    std::string body = "{\"n\":" + std::to_string(i) + "}";
    all += "POST /api/echo HTTP/1.1\r\n" + fields + (i == n ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string got = server_testing::RawExchange(port_, all);
  std::vector<std::string> answers;
  for (size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
    answers.push_back(got.substr(at, got.find("HTTP/1.1 ", at + 1) - at));
  ASSERT_EQ(answers.size(), size_t(n)) << got;
  for (int i = 1; i <= n; ++i) {
    const std::string& a = answers[i - 1];
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << i;
    std::string want =
        i % 3 == 0 ? "{\"ok\":true}" : "{\"got\":{\"n\":" + std::to_string(i) + "},\"ok\":true}\n";
    EXPECT_TRUE(a.ends_with("\r\n\r\n" + want)) << i << ": " << a;
    EXPECT_EQ(a.find("Connection: close") != std::string::npos, i == n) << i;
  }
}

// Hundreds of connections that trickle a request head, and turns streaming to open
// connections, hold no thread: an ordinary request is still answered. Every socket the
// server holds is closed on exec, so no command it starts inherits one.
TEST_F(FrameTest, SlowConnectionsAndOpenStreamsLeaveTheServerAnswering) {
  srv_->AddRoute({"/run", Server::Route::kOpen, [](Request& r, Response& w) {
                    streamEvents(w, std::make_shared<agent::EventQueue>());
                  }});
  auto connect = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> fds;
  for (int i = 0; i < 150; ++i) {
    int fd = connect();
    std::string part = "GET /api/state HTTP/1.1\r\nHo";
    EXPECT_GT(send(fd, part.data(), part.size(), MSG_NOSIGNAL), 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 80; ++i) {
    int fd = connect();
    std::string req = "GET /run HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_GT(send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    fds.push_back(fd);
  }
  // The last stream has its head out, so every one before it has been taken up.
  timeval tv{5, 0};
  setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  EXPECT_GT(recv(fds.back(), buf, sizeof buf, 0), 0);

  std::string got = server_testing::RawExchange(
      port_, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VELK-Token: " + srv_->Token() +
                 "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 40);

  int checked = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port_)
      continue;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    ++checked;
  }
  EXPECT_GT(checked, 230);  // the listener and every accepted connection
  for (int fd : fds) close(fd);
}

// A request head must be complete within its deadline, however steadily it trickles
// in, and a connection with nothing to say is closed after the idle limit.
TEST(Frame, HeadDeadlineAndIdleLimitEndConnections) {
  config::Config cfg;
  auto s = Server::New(&cfg, nullptr, nullptr, nullptr, server_testing::PageOnly("x"));
  ASSERT_TRUE(s);
  server_testing::Loopback net;
  net.Start(std::move(*s), {.head = std::chrono::milliseconds(300),
                            .idle = std::chrono::milliseconds(300),
                            .io = std::chrono::milliseconds(300)});
  for (bool trickle : {true, false}) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(net.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {  // at most 5 s
      if (trickle) {
        char c = i < int(head.size()) ? head[i] : 'x';
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) closed = true;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[64];
        closed = recv(fd, buf, sizeof buf, 0) <= 0;
      }
    }
    EXPECT_TRUE(closed) << (trickle ? "trickled head" : "idle connection");
    close(fd);
  }
}

TEST(Frame, TokenCompare) {
  EXPECT_TRUE(tokenEqual("abc", "abc"));
  EXPECT_FALSE(tokenEqual("abc", "abd"));
  EXPECT_FALSE(tokenEqual("abc", "abcd"));
  EXPECT_FALSE(tokenEqual("", "a"));
}

TEST(Frame, MissingPageFailsConstruction) {
  config::Config cfg;
  auto s =
      Server::New(&cfg, nullptr, nullptr, nullptr,
                  [](std::string_view) -> std::optional<std::string_view> { return std::nullopt; });
  EXPECT_FALSE(s);
}

}  // namespace
