/*
 * Accepts loopback connections on one thread and serves each on a detached thread, where
 * readRequest parses what Reader buffers, serve looks up the handler and the handler answers
 * through an HttpExchange. The exchange's state decides whether the connection can carry another
 * request: anything short of a completed answer ends it. mu_ guards the connection list, the done
 * flags and stopping_, while serve reads routes_ without the lock, so routes must be in place
 * before Listen. Stop shuts the sockets, waits until the threads have marked their connections
 * done and then has reap close the descriptors.
 */
#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"

namespace velk::fakes {

namespace {

// A connection left idle this long between requests is closed.
constexpr int kIdleMs = 30'000;
// Reader::line gives up once more than this many bytes (1 << 20 = 1,048,576) are buffered without
// a line end.
constexpr size_t kMaxHead = 1 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %41 into 4 * 16 + 1 = 65, which is 'A', and a plus into a space, so "a%20b+c" gives "a b
// c". A percent sign without two hex digits after it, as in "50%" or "%zz", stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Buffered reading of one connection's requests.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // False at the end of the stream, on an error or after the idle time.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, kIdleMs);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    char buf[64 << 10];
    ssize_t got;
    do got = ::recv(fd_, buf, sizeof buf, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    in_.append(buf, got);
    return true;
  }
  bool line(std::string& out) {
    size_t eol;
    while ((eol = in_.find("\r\n")) == std::string::npos) {
      if (in_.size() > kMaxHead || !fill()) return false;
    }
    out = in_.substr(0, eol);
    in_.erase(0, eol + 2);
    return true;
  }
  // Appends to out rather than replacing it, which lets readRequest gather the chunks of a body in
  // one string. With n of 0 it succeeds without touching the socket.
  bool take(size_t n, std::string& out) {
    while (in_.size() < n)
      if (!fill()) return false;
    out.append(in_, 0, n);
    in_.erase(0, n);
    return true;
  }

 private:
  int fd_;
  std::string in_;
};

bool readRequest(Reader& rd, HttpRequest& req) {
  std::string line;
  do {
    if (!rd.line(line)) return false;
  } while (line.empty());  // blank lines before a request are allowed
  // The first and last spaces delimit the target: in "GET /a?x=1 HTTP/1.1" they are at 3 and 10,
  // so the target is the 6 characters "/a?x=1" and the path is "/a".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  for (;;) {
    if (!rd.line(line)) return false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    req.headers.emplace_back(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  }
  if (equalFold(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!rd.line(line)) return false;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" means 26
      // bytes and the extension is ignored.
      size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) break;
      std::string crlf;
      if (!rd.take(size, req.body) || !rd.take(2, crlf)) return false;
    }
    // Trailer lines are read and dropped up to the blank one; left in the buffer, they would be
    // taken for the next request.
    do {
      if (!rd.line(line)) return false;
    } while (!line.empty());
    return true;
  }
  std::string length = req.Header("Content-Length");
  return length.empty() || rd.take(std::strtoull(length.c_str(), nullptr, 10), req.body);
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

std::string HttpRequest::Param(std::string_view name) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no & after it: for "x=1&y" the first round removes 4 characters and the
    // second min(1, 2) = 1, where 2 would run past the end.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
  }
  return "";
}

bool HttpExchange::send(std::string_view data) {
  if (state_ == kBroken) return false;
  while (!data.empty()) {
    // One call may send just a part, hence the loop. MSG_NOSIGNAL turns a vanished client into an
    // error return; without it SIGPIPE would by default end the whole test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      state_ = kBroken;
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}

void HttpExchange::Reply(int status, std::string_view body, std::string_view content_type,
                         const HttpHeaders& headers) {
  // A second answer, or one after Start, is ignored, so two heads never go out for one request.
  if (state_ != kNone) return;
  std::string head = Str("HTTP/1.1 ", status, " ", reason(status), "\r\n");
  if (!content_type.empty()) head += Str("Content-Type: ", content_type, "\r\n");
  head += Str("Content-Length: ", body.size(), "\r\n");
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (send(head) && send(body)) state_ = kDone;
}

bool HttpExchange::Start(int status, std::string_view content_type) {
  if (state_ != kNone) return false;
  std::string head =
      Str("HTTP/1.1 ", status, " ", reason(status), "\r\nContent-Type: ", content_type,
          "\r\nTransfer-Encoding: chunked\r\n\r\n");
  if (!send(head)) return false;
  state_ = kStreaming;
  return true;
}

bool HttpExchange::Write(std::string_view data) {
  if (state_ != kStreaming) return false;
  if (data.empty()) return true;  // an empty chunk would end the body
  // For 26 bytes this holds "1a\r\n". A 64-bit size needs at most 16 digits, so with CR, LF and
  // the final zero 19 bytes are enough.
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return send(size) && send(data) && send("\r\n");
}

bool HttpExchange::Finish() {
  if (state_ != kStreaming || !send("0\r\n\r\n")) return false;
  state_ = kDone;
  return true;
}

// Polls with a zero timeout and reads nothing, so bytes of a following request stay in the socket.
// POLLRDHUP also reports a client that has closed just its sending side.
bool HttpExchange::ClientGone() const {
  if (state_ == kBroken) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Owned by conns_. The descriptor stays open until reap, even after the thread has ended, so Stop
// cannot shut down a number the system has meanwhile given to something else.
struct TestHttpServer::Conn {
  int fd;
  bool done = false;  // under mu_
};

TestHttpServer::TestHttpServer() = default;
TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Route(std::string method, std::string path, Handler h) {
  routes_[{std::move(method), std::move(path)}] = std::move(h);
}

Result<int> TestHttpServer::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Err(Str("socket: ", ToLower(std::strerror(errno))));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The message is built before close, which may change errno. Resetting listen_fd_ to -1 then
    // makes a later Stop return at once.
    auto e = Err(Str("listen: ", ToLower(std::strerror(errno))));
    ::close(listen_fd_);
    listen_fd_ = -1;
    return e;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // Tested before fd, because the shutdown in Stop makes accept fail, and because a connection
    // may have been accepted just before Stop took the lock.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or the like: wait a little rather than spin.
      mu_.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      mu_.lock();
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap();
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    // Detached: a connection's thread is never left ended but unjoined (a server
    // kept for a whole process, as the fuzz targets keep theirs, would leak it);
    // Stop waits for the count instead.
    std::thread([this, p = c.get()] { serve(p); }).detach();
    // The new thread may already have finished its work, but it needs mu_ to set done, so the
    // entry is in the list before that. Moving the unique_ptr leaves the Conn where p points.
    conns_.push_back(std::move(c));
  }
}

// Closes the connections whose threads ended. Called with mu_ held.
void TestHttpServer::reap() {
  std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) {
    if (!c->done) return false;
    ::close(c->fd);
    return true;
  });
}

void TestHttpServer::serve(Conn* c) {
  // Lives as long as the connection, not one request: bytes read beyond the end of a request wait
  // in its buffer for the next round.
  Reader rd(c->fd);
  for (;;) {
    HttpRequest req;
    if (!readRequest(rd, req)) break;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      req.remote_port = ntohs(peer.sin_port);
    HttpExchange ex(c->fd);
    auto it = routes_.find({req.method, req.path});
    if (it == routes_.end()) {
      ex.Reply(404, "not found\n", "text/plain");
    } else {
      it->second(req, ex);
    }
    if (!ex.answered() || equalFold(req.Header("Connection"), "close")) break;
  }
  ::shutdown(c->fd, SHUT_RDWR);
  // Notifying with mu_ held keeps Stop, which needs the lock to see done, from returning while
  // this thread is still using ended_.
  std::lock_guard lock(mu_);
  c->done = true;
  ended_.notify_all();
}

void TestHttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (listen_fd_ < 0 || stopping_) return;
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
  }
  // Joined without mu_, since acceptLoop must take the lock to see stopping_ and would otherwise
  // never end. After the join conns_ can no longer grow.
  acceptor_.join();
  ::close(listen_fd_);
  std::unique_lock lock(mu_);
  // Wakes threads blocked in poll, recv or send on their sockets.
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  ended_.wait(lock, [&] {
    return std::all_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->done; });
  });
  reap();
}

}  // namespace velk::fakes
