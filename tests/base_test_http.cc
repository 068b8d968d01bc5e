// The libcurl client against a raw loopback socket server, so the tests see the
// exact bytes on the wire and control when the server speaks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

// Accepts connections on 127.0.0.1 and hands each one to `serve` on its own thread.
class RawServer {
 public:
  using Serve = std::function<void(int fd)>;
  // Leaving the port at 0 makes the kernel pick a free one, and getsockname reads it back for
  // url() and port(). The socket already listens when the constructor returns, so a client may
  // connect before the accept thread first runs: the connection waits in the queue.
  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // This is how the thread ends: the destructor shuts the listening socket down, which makes
        // the blocked accept fail.
        if (c < 0) return;
        accepted_++;
        std::lock_guard lock(mu_);
        // The wrapper closes the socket once the handler returns, so a handler must not close it
        // itself. Returning from the handler is what ends the connection.
        conns_.emplace_back([this, c] {
          serve_(c);
          close(c);
        });
      }
    });
  }
  // The order matters. Shutdown wakes accept, and joining the accept thread first means no
  // connection thread can be added while the list is being joined. The joins block until each
  // handler returns, so one that waits for its peer needs the client gone: tests declare the
  // server before the client, which is then destroyed first and drops its idle connections.
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Counts connections, not requests, so a test can tell a reused connection from a new one.
  int accepted() const { return accepted_; }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the accept thread counts while the test thread reads.
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Reads one request head (through the blank line) plus a body of Content-Length.
// Returns "" when the peer closed first.
std::string readRequest(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end;
  // A recv may bring part of the head, or the head and some of the body, so bytes are gathered
  // until the blank line shows up. What lies past it stays in the string and counts towards the
  // body below.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, n);
  }
  size_t want = 0;
  size_t cl = in.find("Content-Length: ");
  // The name is matched in exactly this spelling, and its position must lie before the blank line,
  // so the same text inside a body is not taken for a header. The 16 skips "Content-Length: "
  // itself. Without the header the body length is 0.
  if (cl != std::string::npos && cl < head_end) want = std::stoul(in.substr(cl + 16));
  // The full size is the head, the 4 bytes of the blank line and the body. If the peer closes in
  // mid-body, what has arrived is returned.
  while (in.size() < head_end + 4 + want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, n);
  }
  return in;
}

// With MSG_NOSIGNAL, writing to a client that has already left gives an error instead of a SIGPIPE
// that would end the test program.
void sendAll(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Waits until the peer closes the connection.
void waitClosed(int fd) {
  char c;
  while (recv(fd, &c, 1, 0) > 0) {
  }
}

std::string readBody(http::Response& r) {
  std::string out;
  // The limit of 1 MiB is far above any body read through this helper. A failed read marks the
  // test as failed but lets it go on with what arrived.
  auto st = r.ReadAll(out, 1 << 20);
  EXPECT_TRUE(st) << st.error().message;
  return out;
}

}  // namespace

TEST(HttpClient, SendsHeadersInOrderAndNothingExtra) {
  std::mutex mu;
  std::string seen;
  RawServer srv([&](int fd) {
    std::string req = readRequest(fd);
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Trace: a b\r\n\r\nok");
  });
  http::Client client;
  http::Request req;
  req.method = "POST";
  req.url = srv.url("/v1/chat");
  // Two values that are easily lost: the space at the end of "Bearer " and the empty X-Empty.
  // libcurl takes a plain "Name:" as a request to remove the header, so an empty one needs its own
  // form to be sent.
  req.headers = {{"Authorization", "Bearer "},
                 {"User-Agent", "T/1"},
                 {"Content-Type", "application/json"},
                 {"X-Empty", ""}};
  req.body = "{\"a\":1}";
  auto resp = client.Send(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ((*resp)->status(), 200);
  // The server spelled it X-Trace, so this also checks that header names are looked up without
  // regard to case.
  EXPECT_EQ((*resp)->header("x-trace"), "a b");
  EXPECT_EQ(readBody(**resp), "ok");

  std::lock_guard lock(mu);
  std::string head = seen.substr(0, seen.find("\r\n\r\n") + 4);
  // The whole head is compared, so a header libcurl adds by itself, such as Accept, would fail the
  // test. Host comes first, then the caller's headers in their order, then the length of the
  // 7-byte body.
  std::string want = "POST /v1/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                     "\r\nAuthorization: Bearer \r\nUser-Agent: T/1\r\n"
                     "Content-Type: application/json\r\nX-Empty:\r\nContent-Length: 7\r\n\r\n";
  EXPECT_EQ(head, want);
  EXPECT_EQ(seen.substr(head.size()), "{\"a\":1}");
}

TEST(HttpClient, GetSendsNoBodyHeadersAndRejectsHeaderInjection) {
  std::string seen;
  RawServer srv([&](int fd) {
    seen = readRequest(fd);
    sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  http::Client client;
  auto resp = client.Send(Context::Background(), {"GET", srv.url("/x"), {{"A", "1"}}, {}});
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status(), 404);  // an error status is an answer, not an error
  EXPECT_EQ(readBody(**resp), "");
  resp->reset();
  EXPECT_EQ(seen, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                      "\r\nA: 1\r\n\r\n");

  // Sent as it stands, this value would end its line and start a second header, B. The request has
  // to be refused as invalid.
  auto bad = client.Send(Context::Background(), {"GET", srv.url("/x"), {{"A", "1\r\nB: 2"}}, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalid);
}

// The status and headers are available before the body has been sent, and body
// bytes reach the reader as they arrive, not when the answer ends.
TEST(HttpClient, StreamsBodyAsItArrives) {
  // Holds back the second chunk until the client has read the first. A client that waited for the
  // whole answer would hang here, not pass.
  std::atomic<bool> client_saw_first{false};
  RawServer srv([&](int fd) {
    readRequest(fd);
    // An interim answer comes before the real one. The status seen by the caller must be the 200
    // that follows, with the headers of that answer.
    sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
    // The chunk size counts the newline: "first\n" is 6 bytes, "second\n" is 7.
    sendAll(fd, "6\r\nfirst\n\r\n");
    while (!client_saw_first) std::this_thread::sleep_for(1ms);
    sendAll(fd, "7\r\nsecond\n\r\n0\r\n\r\n");
  });
  http::Client client;
  auto resp = client.Send(Context::Background(), {"GET", srv.url("/s"), {}, {}});
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->header("Content-Type"), "text/event-stream");
  char buf[64];
  auto n = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first\n");
  client_saw_first = true;
  EXPECT_EQ(readBody(**resp), "second\n");
}

TEST(HttpClient, CancelEndsSilentTransfer) {
  std::atomic<bool> done{false};
  RawServer srv([&](int fd) {
    readRequest(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The body never starts, so the client's Read has nothing to return. The handler leaves here
    // when the client closes, and the flag then proves that the connection was really dropped.
    waitClosed(fd);
    done = true;
  });
  http::Client client;
  Context ctx = Context::WithCancel(Context::Background());
  auto resp = client.Send(ctx, {"GET", srv.url("/hang"), {}, {}});
  ASSERT_TRUE(resp);
  // The context is captured by copy, and cancelling the copy must reach the one given to Send. The
  // pause lets Read start waiting first, so a transfer in progress is what gets interrupted.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  char buf[16];
  auto n = (*resp)->Read(buf, sizeof buf);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(n.error().message, "context canceled");
  // The same error again, and closing drops the connection.
  EXPECT_FALSE((*resp)->Read(buf, sizeof buf));
  resp->reset();
  while (!done) std::this_thread::sleep_for(1ms);
}

TEST(HttpClient, DeadlineBeforeAnswerAndRefusedConnection) {
  RawServer srv([](int fd) {
    readRequest(fd);
    waitClosed(fd);
  });
  http::Client client;
  Context ctx = Context::WithTimeout(Context::Background(), 100ms);
  // The server takes the request and stays silent, so there is no status to return and the
  // deadline surfaces from Send itself, not from a later Read.
  auto resp = client.Send(ctx, {"POST", srv.url("/slow"), {}, std::string("x")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::kDeadlineExceeded);

  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  resp = client.Send(cancelled, {"GET", srv.url("/"), {}, {}});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::kCancelled);
  // Errors from Send carry the method and URL in front. The error from Read in the cancel test has
  // the bare text.
  EXPECT_EQ(resp.error().message, "GET " + srv.url("/") + ": context canceled");

  // A port nobody listens on: bind one, then close it.
  int port;
  {
    RawServer gone([](int) {});
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  resp = client.Send(Context::Background(), {"GET", url, {}, {}});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::kOther);
  // Just the prefix is compared, since the rest is the wording of the failed connect.
  EXPECT_TRUE(resp.error().message.starts_with("GET " + url + ": ")) << resp.error().message;
}

TEST(HttpClient, ReusesConnectionsAndDropsHalfReadOnes) {
  RawServer srv([](int fd) {
    for (;;) {
      std::string req = readRequest(fd);
      if (req.empty()) return;
      if (req.find("/big") != std::string::npos) {
        // Half an answer: the rest never comes.
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50, 'x'));
        waitClosed(fd);
        return;
      }
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nxxxxx");
    }
  });
  http::Client client;
  // Each body is read to its end, which leaves the connection ready for the next request. Three
  // requests therefore show up as one accepted connection.
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Send(Context::Background(), {"GET", srv.url("/a"), {}, {}});
    ASSERT_TRUE(resp);
    EXPECT_EQ(readBody(**resp), "xxxxx");
  }
  EXPECT_EQ(srv.accepted(), 1);

  // Leaving an answer unfinished closes its connection instead of reusing it.
  {
    auto resp = client.Send(Context::Background(), {"GET", srv.url("/big"), {}, {}});
    ASSERT_TRUE(resp);
    std::string part;
    // Reaching the limit of 10 is a success, not an error, although 50 bytes were sent and 100000
    // announced. The response then goes out of scope with its body unfinished.
    ASSERT_TRUE((*resp)->ReadAll(part, 10));
    EXPECT_EQ(part, "xxxxxxxxxx");
  }
  auto resp = client.Send(Context::Background(), {"GET", srv.url("/a"), {}, {}});
  ASSERT_TRUE(resp);
  EXPECT_EQ(readBody(**resp), "xxxxx");
  // The first connection carried three requests for /a and the one for /big. The last request
  // needed a second.
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(HttpClient, LoopbackBypassesEnvironmentProxy) {
  // The proxy answers 502 and the server 200, so the status alone tells which of them a request
  // reached.
  std::atomic<int> proxied{0};
  RawServer proxy([&](int fd) {
    readRequest(fd);
    proxied++;
    sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  RawServer srv([](int fd) {
    readRequest(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const char* old = std::getenv("http_proxy");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  http::Client plain;
  http::Client local({.bypass_proxy_for_loopback = true});
  auto via_proxy = plain.Send(Context::Background(), {"GET", srv.url("/"), {}, {}});
  auto direct = local.Send(Context::Background(), {"GET", srv.url("/"), {}, {}});
  // The variable is restored before the first ASSERT, so a failure cannot leave it set for later
  // tests. Unset and empty are kept apart.
  if (old) {
    setenv("http_proxy", saved.c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }
  ASSERT_TRUE(via_proxy);
  ASSERT_TRUE(direct);
  EXPECT_EQ((*via_proxy)->status(), 502);
  EXPECT_EQ((*direct)->status(), 200);
  EXPECT_EQ(proxied, 1);
}

namespace {

// The method, the named headers present (in the order asked) and the body of one
// request as a server saw it: "POST Authorization,Mcp-Session-Id {..}".
std::string describe(const std::string& req, std::initializer_list<std::string> names) {
  // Keeps the line end of the last header but not the blank line's own, so the body starts 2 bytes
  // after the head.
  std::string head = req.substr(0, req.find("\r\n\r\n") + 2);
  std::string out = req.substr(0, req.find(' ')) + " ";
  std::string sep;
  for (const auto& n : names) {
    // The line break in front ties the match to the start of a line, so a name that is the tail of
    // a longer one does not count.
    if (head.find("\r\n" + n + ":") == std::string::npos) continue;
    out += sep + n;
    sep = ",";
  }
  // The space before the body is there even when the body is empty, which is why the expected
  // texts for GET end in a space.
  return out + " " + req.substr(head.size() + 2);
}

std::string pathOf(const std::string& req) {
  // For "GET /from/301 HTTP/1.1" the path starts at 4 and runs to the next space, giving
  // "/from/301".
  size_t a = req.find(' ') + 1;
  return req.substr(a, req.find(' ', a) - a);
}

// Serves requests on one connection after another until the client leaves.
RawServer::Serve eachRequest(std::function<std::string(const std::string& req)> answer) {
  // The answer function is copied into the handler, which is used long after this call has
  // returned. An empty request means the client has closed.
  return [answer](int fd) {
    for (;;) {
      std::string req = readRequest(fd);
      if (req.empty()) return;
      sendAll(fd, answer(req));
    }
  };
}

std::string redirectTo(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 5\r\n\r\nmoved";
}

std::string okWith(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Which method and body reach the new location, for each redirect status.
TEST(HttpClient, RedirectsKeepOrChangeTheMethod) {
  RawServer srv(eachRequest([](const std::string& req) {
    std::string path = pathOf(req);
    // The status to send is in the path: after the 6 characters of "/from/", "/from/307" leaves
    // 307. Any other path reports the request that arrived.
    if (path.starts_with("/from/")) return redirectTo(std::stoi(path.substr(6)), "/to");
    return okWith(describe(req, {"Content-Type", "Content-Length", "X-Keep"}));
  }));
  // 301 and 302 turn a POST into a GET but leave a PUT alone, 303 turns both into a GET, and 307
  // and 308 keep method and body. When the method changes, the body and the headers describing it
  // go while X-Keep stays. A request that was a GET from the start keeps its Content-Type.
  struct {
    int status;
    std::string method;
    std::string want;
  } cases[] = {
      {301, "POST", "GET X-Keep "},
      {302, "POST", "GET X-Keep "},
      {303, "POST", "GET X-Keep "},
      {303, "PUT", "GET X-Keep "},
      {301, "PUT", "PUT Content-Type,Content-Length,X-Keep {\"a\":1}"},
      {307, "POST", "POST Content-Type,Content-Length,X-Keep {\"a\":1}"},
      {308, "POST", "POST Content-Type,Content-Length,X-Keep {\"a\":1}"},
      {302, "GET", "GET Content-Type,X-Keep "},
  };
  // One client for all eight cases: with two requests each, 16 requests share its connection.
  http::Client client;
  for (const auto& tc : cases) {
    http::Request req{tc.method,
                      srv.url("/from/" + std::to_string(tc.status)),
                      {{"Content-Type", "application/json"}, {"X-Keep", "1"}},
                      tc.method == "GET" ? std::nullopt : std::optional<std::string>("{\"a\":1}")};
    auto resp = client.Send(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->status(), 200);
    EXPECT_EQ(readBody(**resp), tc.want) << tc.status << " " << tc.method;
  }
  // The short redirect bodies were read, so one connection served every hop.
  EXPECT_EQ(srv.accepted(), 1);
}

// Credentials and the MCP session go to the origin that issued the redirect only.
TEST(HttpClient, RedirectToAnotherOriginDropsCredentials) {
  auto seen = [](const std::string& req) {
    return okWith(describe(req, {"Authorization", "Mcp-Session-Id", "Cookie", "User-Agent"}));
  };
  RawServer other(eachRequest(seen));
  // The handler refers to srv inside srv's own initializer. It runs once a request arrives, and
  // the tests send those after construction, when the port is known.
  RawServer srv(eachRequest([&](const std::string& req) {
    std::string path = pathOf(req);
    if (path == "/same") return redirectTo(307, "/seen");
    if (path == "/other") return redirectTo(308, other.url("/seen"));
    if (path == "/other-host")
      return redirectTo(307, "http://localhost:" + std::to_string(srv.port()) + "/seen");
    return seen(req);
  }));
  http::Client client;
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/same", "POST Authorization,Mcp-Session-Id,Cookie,User-Agent {}"},
      {"/other", "POST User-Agent {}"},
      {"/other-host", "POST User-Agent {}"},
  };
  for (const auto& tc : cases) {
    http::Request req{"POST",
                      srv.url(tc.path),
                      {{"Authorization", "Bearer k"},
                       {"Mcp-Session-Id", "s1"},
                       {"Cookie", "a=b"},
                       {"User-Agent", "T/1"}},
                      std::string("{}")};
    auto resp = client.Send(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(readBody(**resp), tc.want) << tc.path;
  }
}

TEST(HttpClient, RedirectLimitAndLocationsThatEndTheChain) {
  std::atomic<int> hops{0};
  RawServer srv(eachRequest([&](const std::string& req) {
    std::string path = pathOf(req);
    hops++;
    // /chain/N redirects N more times before it answers.
    if (path.starts_with("/chain/")) {
      int n = std::stoi(path.substr(7));
      // The number counts down by one per hop, so "/chain/2" leads to "/chain/1", then "/chain/0",
      // which answers.
      return n == 0 ? okWith("done") : redirectTo(302, "/chain/" + std::to_string(n - 1));
    }
    if (path == "/nowhere") return std::string("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    if (path == "/ftp") return redirectTo(301, "ftp://127.0.0.1/file");
    return okWith("?");
  }));
  http::Client client;

  auto ten = client.Send(Context::Background(), {"GET", srv.url("/chain/10"), {}, {}});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(readBody(**ten), "done");
  // Ten redirects are followed: the requests run from /chain/10 down to /chain/0, 11 in all.
  // Exchange also clears the count for the next part.
  EXPECT_EQ(hops.exchange(0), 11);

  auto eleven =
      client.Send(Context::Background(), {"POST", srv.url("/chain/11"), {}, std::string("x")});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, ErrorKind::kOther);
  // The requests run from /chain/11 to /chain/1, again 11, and the answer to the last would be the
  // eleventh redirect. The message names the last URL asked, and says GET because the first 302
  // already turned the POST into one.
  EXPECT_EQ(eleven.error().message, "GET " + srv.url("/chain/1") + ": stopped after 10 redirects");
  EXPECT_EQ(hops.exchange(0), 11);

  // A redirect without a location is the answer itself.
  auto bare = client.Send(Context::Background(), {"GET", srv.url("/nowhere"), {}, {}});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->status(), 302);

  auto ftp = client.Send(Context::Background(), {"GET", srv.url("/ftp"), {}, {}});
  ASSERT_FALSE(ftp);
  // The URL is the one that sent the redirect, and the refused location is quoted after it.
  EXPECT_EQ(ftp.error().message, "GET " + srv.url("/ftp") +
                                     ": redirect to a location that is not HTTP: "
                                     "\"ftp://127.0.0.1/file\"");
}
