// The only file that sees the HTTP library (it compiles slowly); everything else
// sees Request and Response.
#include "server/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "server/pool.h"
#include "server/server.h"

namespace velk::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kWorkers = 64;
// A declared body longer than this is refused at once rather than read and dropped.
constexpr uint64_t kMaxDeclared = uint64_t{1} << 30;
constexpr size_t kBodyPiece = 64 * 1024;
constexpr size_t kFilePiece = 64 * 1024;
// What a connection reads ahead while its answer is being streamed (pipelined
// requests); past it the stream no longer watches for the peer's close.
constexpr size_t kMaxReadAhead = 64 * 1024;
// After an answer that leaves part of the request unread: how long and how much the
// rest is read and dropped before the socket closes, so the peer sees the answer
// rather than a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxLinger = 4 * 1024 * 1024;

// The methods a handler reads a body for; any other is routed with its body unread,
// and its connection ends after the answer.
bool bodyMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" ||
         m == "OPTIONS";
}

bool allDigits(std::string_view v) {
  if (v.empty() || v.size() > 19) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

void parseQuery(std::string_view q, std::multimap<std::string, std::string>& out) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
}

std::string reason(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r.data(), r.size());
}

// What a framing check makes of a request head: 0 when it is sound, else the status
// to refuse it with.
int framingFault(const http::request_parser<http::buffer_body>::value_type& head) {
  int lengths = 0, codings = 0;
  std::string coding;
  for (const auto& f : head) {
    if (f.name() == http::field::content_length) {
      ++lengths;
      if (!allDigits(std::string_view(f.value().data(), f.value().size()))) return 400;
    } else if (f.name() == http::field::transfer_encoding) {
      ++codings;
      coding = ToLower(TrimSpace(std::string_view(f.value().data(), f.value().size())));
    }
  }
  if (lengths > 1 || (lengths && codings)) return 400;
  if (codings > 1 || (codings && coding != "chunked")) return 501;
  return 0;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  class Connection;

  Impl(const Server& s, Limits l) : srv(s), limits(l), acceptor(ioc), retry(ioc) {}

  const Server& srv;
  const Limits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // accepting again after running out of descriptors
  GrowingPool pool{kWorkers};
  std::list<Connection*> conns;  // touched on the I/O thread only
  bool stopping = false;         // likewise

  mutable std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;
  bool drained = false;          // stopping, and no connection is left
  std::optional<Error> failure;  // why serving ended on its own
  int port = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};

  void accept();
  void acceptReady();
  void beginStop();
  void connectionEnded(Connection* c);
};

class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& impl, tcp::socket sock)
      : impl_(impl), sock_(std::move(sock)), timer_(impl.ioc) {}

  void Start() {
    impl_.conns.push_back(this);
    it_ = std::prev(impl_.conns.end());
    readHead();
  }

  // Shutdown: an idle connection ends now; a busy one after its answer.
  void Shutdown() {
    closing_ = true;
    if (phase_ == Phase::kHead || phase_ == Phase::kLinger) close();
  }

 private:
  enum class Phase { kHead, kBody, kHandler, kWriting, kLinger, kDone };

  // One request and its answer, shared with the worker that runs the handler.
  struct Exchange {
    HttpRequest req;
    ContentReader reader = ContentReader::Of(req);
    Response res;
    bool keep_alive = true;
    bool head_only = false;
  };

  // --- deadlines: one timer; arming again makes earlier expiries stale ---
  void arm(std::chrono::milliseconds d) {
    ++gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = gen_](error_code ec) {
      if (!ec && gen == self->gen_) self->close();
    });
  }
  void disarm() {
    ++gen_;
    timer_.cancel();
  }

  void close() {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    disarm();
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    if (stream_) releaseStream();
    impl_.conns.erase(it_);
    impl_.connectionEnded(this);
  }

  // --- reading a request head ---
  void readHead() {
    phase_ = Phase::kHead;
    if (closing_) return close();
    if (buf_.size() == 0) {
      // Idle until the next request's first byte.
      arm(impl_.limits.idle);
      sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (self->phase_ == Phase::kDone) return;
        if (ec) return self->close();
        self->parseHead();
      });
      return;
    }
    parseHead();
  }

  void parseHead() {
    arm(impl_.limits.head);
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    parser_->body_limit(boost::none);
    http::async_read_header(
        sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
          if (self->phase_ == Phase::kDone) return;
          if (!ec) return self->onHead();
          // A peer that closes between requests, or a head that timed out: no answer.
          if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
              ec == asio::error::eof || ec == asio::error::connection_reset ||
              ec == asio::error::bad_descriptor)
            return self->close();
          if (ec == http::error::partial_message) return self->close();
          self->refuse(400);
        });
  }

  // Answers a request the engine will not route, then ends the connection.
  void refuse(int status) {
    ex_ = std::make_shared<Exchange>();
    ex_->keep_alive = false;
    impl_.srv.refuse(status, ex_->res);
    unread_ = true;
    writeAnswer();
  }

  void onHead() {
    auto& head = parser_->get();
    if (int fault = framingFault(head)) return refuse(fault);
    if (parser_->content_length() && *parser_->content_length() > kMaxDeclared) return refuse(413);
    ex_ = std::make_shared<Exchange>();
    HttpRequest& req = ex_->req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::string_view target = req.target;
    auto q = target.find('?');
    req.path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.params);
    for (const auto& f : head)
      req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req.fd = sock_.native_handle();
    // HTTP/1.0 connections end after one answer.
    ex_->keep_alive = head.keep_alive() && head.version() == 11 && !closing_;
    ex_->head_only = req.method == "HEAD";

    Request r{req, nullptr, impl_.srv.ServingContext()};
    route_ = impl_.srv.admit(r, ex_->res);
    bool has_body = !parser_->is_done();
    // A method no handler reads a body for is answered from its head alone, and the
    // connection ends with the answer, so nothing it sent is taken for a request.
    bool plain = bodyMethod(req.method);
    // Open routes answer from the head alone: a body sent to them is never read, and
    // the connection ends after the answer.
    bool open = route_ && route_->access == Server::Route::kOpen;
    unread_ = !plain || (has_body && (!route_ || open));
    // Refused before the handler: the body is never read.
    if (!route_) return writeAnswer();
    if (!plain || open) return runHandler();
    if (!has_body) return runHandler();
    limit_ = impl_.srv.bodyLimit(req.path);
    if (ToLower(req.get_header_value("Expect")) == "100-continue") {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(impl_.limits.io);
      asio::async_write(sock_, asio::buffer(kContinue),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->phase_ == Phase::kDone) return;
                          if (ec) return self->close();
                          self->readBody();
                        });
      phase_ = Phase::kBody;
      return;
    }
    readBody();
  }

  // --- reading a body: the first `limit_` bytes are kept, the rest dropped ---
  void readBody() {
    phase_ = Phase::kBody;
    if (!piece_) piece_ = std::make_unique<char[]>(kBodyPiece);
    auto& b = parser_->get().body();
    b.data = piece_.get();
    b.size = kBodyPiece;
    arm(impl_.limits.io);
    http::async_read_some(
        sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
          if (self->phase_ == Phase::kDone) return;
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            // A body that breaks off or is not well formed: a bad request when the peer
            // is still there to hear it.
            if (ec == asio::error::operation_aborted || ec == asio::error::eof ||
                ec == http::error::partial_message || ec == asio::error::connection_reset)
              return self->close();
            return self->refuse(400);
          }
          self->onBodyPiece();
        });
  }

  void onBodyPiece() {
    auto& b = parser_->get().body();
    size_t got = kBodyPiece - b.size;
    HttpRequest& req = ex_->req;
    if (req.body.size() < limit_)
      req.body.append(piece_.get(), std::min(got, limit_ - req.body.size()));
    req.body_size += got;
    if (parser_->is_done()) {
      piece_.reset();
      return runHandler();
    }
    if (req.body_size >= kMaxDrain) {
      // A sender that does not stop: answer with what was kept and cut it off.
      req.body_complete = false;
      unread_ = true;
      piece_.reset();
      return runHandler();
    }
    readBody();
  }

  static void callHandler(const Server& srv, const Server::Route& route, Exchange& ex) {
    Request r{ex.req, &ex.reader, srv.ServingContext()};
    try {
      route.handler(r, ex.res);
    } catch (const std::exception& e) {
      log::Print(std::string("server: handler failed: ") + e.what());
      ex.res = Response();
      setSecurityHeaders(ex.res);
      writeErr(ex.res, 500, "internal server error");
    }
  }

  // --- the handler: open routes (the health answer, the page's files) answer from
  // memory at once, on this thread; every other one runs on a worker ---
  void runHandler() {
    phase_ = Phase::kHandler;
    disarm();
    if (route_->access == Server::Route::kOpen) {
      callHandler(impl_.srv, *route_, *ex_);
      return writeAnswer();
    }
    impl_.pool.enqueue([self = shared_from_this(), ex = ex_, route = route_] {
      callHandler(self->impl_.srv, *route, *ex);
      asio::post(self->impl_.ioc, [self] {
        if (self->phase_ == Phase::kDone) {
          if (self->ex_ && self->ex_->res.stream) self->releaseStreamOf(self->ex_->res.stream);
          return;
        }
        self->writeAnswer();
      });
    });
  }

  // --- writing the answer ---
  void writeAnswer() {
    phase_ = Phase::kWriting;
    Response& res = ex_->res;
    bool keep = ex_->keep_alive && !unread_ && !closing_;
    if (res.status < 0) res.status = 200;
    res.headers.erase(std::string("Connection"));
    res.headers.erase(std::string("Content-Length"));
    res.headers.erase(std::string("Transfer-Encoding"));
    if (!keep) res.set_header("Connection", "close");
    bool sized = res.provider != nullptr;
    if (res.stream) {
      res.set_header("Transfer-Encoding", "chunked");
    } else if (res.status == 204 || res.status == 304) {
      // These answers never carry a body, nor a length for one.
      res.body.clear();
    } else {
      size_t length = sized ? res.content_length : res.body.size();
      if (!res.has_header("Content-Type") && length > 0)
        res.set_header("Content-Type", "text/plain");
      res.set_header("Content-Length", std::to_string(length));
    }
    keep_ = keep;
    head_ = Str("HTTP/1.1 ", res.status, " ", reason(res.status), "\r\n");
    for (const auto& [k, v] : res.headers) head_ += k + ": " + v + "\r\n";
    head_ += "\r\n";
    std::vector<asio::const_buffer> out{asio::buffer(head_)};
    bool body_now = !ex_->head_only && !res.stream && !sized && !res.body.empty();
    if (body_now) out.push_back(asio::buffer(res.body));
    arm(impl_.limits.io);
    asio::async_write(sock_, out, [self = shared_from_this()](error_code ec, size_t) {
      if (self->phase_ == Phase::kDone) return;
      if (ec) return self->close();
      Response& res = self->ex_->res;
      if (self->ex_->head_only) return self->answered();
      if (res.stream) return self->startStream();
      if (res.provider) return self->sendPiece(0);
      self->answered();
    });
  }

  // A body of known length from a provider: each piece is made on a worker.
  void sendPiece(size_t offset) {
    Response& res = ex_->res;
    if (offset >= res.content_length) return answered();
    disarm();
    size_t want = std::min(kFilePiece, res.content_length - offset);
    impl_.pool.enqueue([self = shared_from_this(), ex = ex_, offset, want] {
      auto piece = std::make_shared<std::string>();
      DataSink sink{[&](const char* data, size_t len) {
        piece->append(data, std::min(len, want - std::min(want, piece->size())));
        return true;
      }};
      bool ok = ex->res.provider(offset, want, sink) && !piece->empty();
      asio::post(self->impl_.ioc, [self, piece, ok, offset] {
        if (self->phase_ == Phase::kDone) return;
        if (!ok) return self->close();  // the peer sees the answer cut short
        self->arm(self->impl_.limits.io);
        asio::async_write(self->sock_, asio::buffer(*piece),
                          [self, piece, offset](error_code ec, size_t n) {
                            if (self->phase_ == Phase::kDone) return;
                            if (ec) return self->close();
                            self->sendPiece(offset + n);
                          });
      });
    });
  }

  // --- event streams ---
  void startStream() {
    stream_ = ex_->res.stream;
    disarm();
    stream_->Start();
    watch();
    pull();
  }

  // Reads while the stream is written: a close by the peer ends the stream at once;
  // what a pipelining peer sends is kept for after it.
  void watch() {
    if (watching_ || buf_.size() >= kMaxReadAhead) return;
    watching_ = true;
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      self->watching_ = false;
      if (self->phase_ == Phase::kDone) return;
      if (!ec) self->buf_.commit(n);
      if (self->stream_) {
        if (ec) return self->close();
        return self->watch();
      }
      // The stream ended while this read was out.
      if (ec && ec != asio::error::operation_aborted) return self->close();
      self->answered();
    });
  }

  void pull() {
    // Called from the turn's thread; the engine may be gone by then.
    stream_->Pull(
        [weak = weak_from_this(), wimpl = impl_.weak_from_this()](std::string piece, bool done) {
          auto impl = wimpl.lock();
          if (!impl) return;
          asio::post(impl->ioc, [weak, piece = std::move(piece), done]() mutable {
            auto self = weak.lock();
            if (!self || self->phase_ == Phase::kDone || !self->stream_) return;
            self->onPiece(std::move(piece), done);
          });
        });
  }

  void onPiece(std::string piece, bool done) {
    auto chunk = std::make_shared<std::string>();
    if (done) {
      *chunk = "0\r\n\r\n";
    } else {
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      chunk->reserve(piece.size() + n + 2);
      chunk->append(size, n).append(piece).append("\r\n");
    }
    arm(impl_.limits.io);
    asio::async_write(sock_, asio::buffer(*chunk),
                      [self = shared_from_this(), chunk, done](error_code ec, size_t) {
                        if (self->phase_ == Phase::kDone) return;
                        if (ec) return self->close();
                        self->disarm();
                        if (!done) return self->pull();
                        self->releaseStream();
                        if (self->watching_) {
                          // Take the read back; its handler carries on with the next request.
                          error_code ignored;
                          self->sock_.cancel(ignored);
                          return;
                        }
                        self->answered();
                      });
  }

  void releaseStream() { releaseStreamOf(std::move(stream_)); }
  void releaseStreamOf(std::shared_ptr<BodySource> s) {
    stream_.reset();
    if (ex_) ex_->res.stream.reset();
    if (!s) return;
    impl_.pool.enqueue([s = std::move(s)] { s->Release(); });
  }

  // The answer is out: the next request, or the end of the connection.
  void answered() {
    ex_.reset();
    parser_.reset();
    route_ = nullptr;
    if (!keep_ || closing_) return linger();
    readHead();
  }

  // Ends a connection whose request may not have been read in full: no more is
  // sent, and what still arrives is read and dropped for a while, so the peer reads
  // the answer before it sees the connection close.
  void linger() {
    if (!unread_ || closing_) return close();
    phase_ = Phase::kLinger;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
    drain();
  }
  void drain() {
    buf_.consume(buf_.size());
    sock_.async_read_some(buf_.prepare(16384),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            if (self->phase_ == Phase::kDone) return;
                            self->lingered_ += n;
                            if (ec || self->lingered_ > kMaxLinger) return self->close();
                            self->drain();
                          });
  }

  Impl& impl_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t gen_ = 0;
  std::list<Connection*>::iterator it_;
  Phase phase_ = Phase::kHead;
  bool closing_ = false;  // the server is shutting down
  // Bounded: a head, or a chunk's own line, that does not fit is refused rather than
  // buffered without end.
  boost::beast::flat_buffer buf_{kMaxHead + kBodyPiece};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> piece_;
  std::shared_ptr<Exchange> ex_;
  const Server::Route* route_ = nullptr;
  size_t limit_ = 0;
  bool unread_ = false;  // part of the request was left unread: close after the answer
  bool keep_ = false;
  std::string head_;
  std::shared_ptr<BodySource> stream_;
  bool watching_ = false;
  size_t lingered_ = 0;
};

void HttpServer::Impl::accept() {
  // Handlers run only inside Run, while the engine exists, so they hold it by pointer
  // (a shared pointer kept in its own io_context would never let it go).
  acceptor.async_wait(tcp::acceptor::wait_read, [self = this](error_code ec) {
    if (self->stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      self->failure = Err(Str("accept tcp 127.0.0.1:", self->port, ": ", ec.message())).error();
      self->ioc.stop();
      return;
    }
    self->acceptReady();
  });
}

void HttpServer::Impl::acceptReady() {
  for (;;) {
    // accept4 sets close-on-exec atomically: a command spawned at the same moment
    // never inherits a connection.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: try again shortly rather than spin.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](error_code e) {
          if (!e) accept();
        });
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // everything pending is taken
      // The listener itself failed: serving ends, and Run says why.
      failure = SysError("accept tcp", Str("127.0.0.1:", port), errno);
      ioc.stop();
      return;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    error_code ec;
    tcp::socket sock(ioc);
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++open;
    }
    std::make_shared<Connection>(*this, std::move(sock))->Start();
  }
  accept();
}

void HttpServer::Impl::beginStop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  // Running turns end as a stop ends them; handlers waiting on something slow too.
  srv.ServingContext().Cancel();
  // Shutdown may close connections, which removes them from the list.
  std::vector<Connection*> all(conns.begin(), conns.end());
  for (Connection* c : all) c->Shutdown();
  std::lock_guard lock(mu);
  if (open == 0) drained = true;
  cv.notify_all();
}

void HttpServer::Impl::connectionEnded(Connection*) {
  std::lock_guard lock(mu);
  --open;
  if (stopping && open == 0) {
    drained = true;
    cv.notify_all();
  }
}

HttpServer::HttpServer(const Server& srv) : HttpServer(srv, Limits{}) {}
HttpServer::HttpServer(const Server& srv, Limits limits)
    : impl_(std::make_shared<Impl>(srv, limits)) {}

HttpServer::~HttpServer() { Stop(std::chrono::seconds(3)); }

Result<int> HttpServer::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err(SysError("socket", "", errno));
  // SO_REUSEADDR only: SO_REUSEPORT would let a second instance bind a port in use.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 0));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string where = Str("127.0.0.1:", port > 0 ? port : 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Err(SysError("listen tcp", where, err));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  error_code ec;
  impl_->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Err("listen tcp " + where + ": " + ec.message());
  }
  impl_->port = ntohs(a.sin_port);
  return impl_->port;
}

Status HttpServer::Run() {
  auto impl = impl_;
  if (!impl->acceptor.is_open()) return Err("serve: not listening");
  impl->running = true;
  impl->accept();
  auto guard = asio::make_work_guard(impl->ioc);
  error_code ec;
  impl->ioc.run(ec);
  {
    std::lock_guard lock(impl->mu);
    impl->ended = true;
    impl->cv.notify_all();
  }
  if (impl->failure) return Err(*impl->failure);
  if (ec) return Err("serve: " + ec.message());
  return {};
}

bool HttpServer::Stop(std::chrono::milliseconds grace) {
  auto impl = impl_;
  if (impl->ended) return true;
  asio::post(impl->ioc, [raw = impl.get()] { raw->beginStop(); });
  bool done = true;
  if (impl->running) {
    std::unique_lock lock(impl->mu);
    done = impl->cv.wait_for(lock, grace, [&] { return impl->drained || impl->ended; });
  }
  impl->ioc.stop();
  if (done && impl->running) {
    // Run returns once its loop sees the stop.
    std::unique_lock lock(impl->mu);
    impl->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return impl->ended.load(); });
  }
  // The handlers still queued or running finish (a turn's release waits for it).
  if (done) impl->pool.shutdown();
  impl->ended = true;
  return done;
}

size_t HttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

}  // namespace velk::server
