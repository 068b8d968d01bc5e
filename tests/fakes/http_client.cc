/*
 * Sends HTTP/1.1 requests over one non-blocking IPv4 socket and reads the answers, with poll
 * supplying the timeouts. The public calls describe a request as a Call and pass it to send, which
 * connects if needed and runs attempt; that writes the request, parses the head and leaves the
 * body to readBody. Received bytes collect in in_: fill appends at the back and the parsers cut
 * from the front, so anything past one answer stays for the next. A failed attempt disconnects,
 * which also empties in_, so a half-read answer cannot run into a later one.
 */
#include "fakes/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace velk::fakes {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// The pointer leads into h and holds only while h is unchanged; null means absent, and the first
// match wins.
const std::string* find(const HttpHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFold(k, name)) return &v;
  return nullptr;
}

// Reads errno, so it must run before any call that may change it; connect() therefore builds its
// error before it disconnects.
std::unexpected<Error> sysErr(const char* op) {
  return Err(Str(op, ": ", ToLower(std::strerror(errno))));
}

// Waits until fd is ready for events; an error after the timeout.
Status await(int fd, short events, std::chrono::milliseconds timeout, const char* op) {
  // The timeout covers this one wait, not the whole request: a server that keeps sending a little
  // at a time never trips it. A wait broken by a signal starts over with the full time.
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (n < 0 && errno == EINTR);
  if (n < 0) return sysErr(op);
  if (n == 0) return Err(ErrorKind::kDeadlineExceeded, Str(op, ": timed out"));
  return {};
}

}  // namespace

std::string EncodeQueryParam(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below must give an
  // index from 0 to 15. "/" is 0x2F and becomes "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool HttpResponse::HasHeader(std::string_view name) const { return find(headers, name); }

std::string HttpResponse::Header(std::string_view name) const {
  const std::string* v = find(headers, name);
  return v ? *v : "";
}

size_t HttpResponse::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) n++;
  return n;
}

HttpClient::HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}

// The source is left with -1, so its destructor does not close the socket that moved here. in_
// moves along because it may hold bytes already read from that socket.
HttpClient::HttpClient(HttpClient&& o) noexcept
    : host_(std::move(o.host_)),
      port_(o.port_),
      keep_alive_(o.keep_alive_),
      timeout_(o.timeout_),
      fd_(std::exchange(o.fd_, -1)),
      in_(std::move(o.in_)) {}

HttpClient::~HttpClient() { disconnect(); }

Result<HttpResponse> HttpClient::Get(const std::string& target, const HttpHeaders& headers) {
  // Call holds pointers to the caller's arguments, which is fine because send() is done with them
  // before it returns.
  return send({"GET", target, &headers});
}

Result<HttpResponse> HttpClient::Head(const std::string& target, const HttpHeaders& headers) {
  return send({"HEAD", target, &headers});
}

Result<HttpResponse> HttpClient::Delete(const std::string& target, const HttpHeaders& headers) {
  return send({"DELETE", target, &headers});
}

Result<HttpResponse> HttpClient::Post(const std::string& target, const HttpHeaders& headers,
                                      const std::string& body, const std::string& content_type) {
  return send({"POST", target, &headers, &body, &content_type});
}

Result<HttpResponse> HttpClient::PostChunked(const std::string& target, const HttpHeaders& headers,
                                             const BodySource& next,
                                             const std::string& content_type) {
  // Which pointers are set decides the framing: body gives a Content-Length, chunks gives a
  // chunked transfer.
  return send({"POST", target, &headers, nullptr, &content_type, &next});
}

Result<HttpResponse> HttpClient::Get(const std::string& target, const BodySink& receive,
                                     const HttpHeaders& headers) {
  return send({"GET", target, &headers, nullptr, nullptr, nullptr, &receive});
}

Result<HttpResponse> HttpClient::send(const Call& c) {
  // Noted before connect() changes fd_, since only a connection kept from an earlier request earns
  // a second try.
  bool reused = fd_ >= 0;
  if (!reused)
    if (auto st = connect(); !st) return std::unexpected(st.error());
  bool fresh_failure = false;
  auto r = attempt(c, fresh_failure);
  // A kept connection the server closed meanwhile: once more on a new one.
  if (!r && reused && fresh_failure) {
    disconnect();
    if (auto st = connect(); !st) return std::unexpected(st.error());
    // The outcome of this try is final, so a request is attempted at most twice.
    r = attempt(c, fresh_failure);
  }
  return r;
}

Result<HttpResponse> HttpClient::attempt(const Call& c, bool& fresh_failure) {
  const HttpHeaders& given = *c.headers;
  std::string head = c.method + " " + c.target + " HTTP/1.1\r\n";
  // A Host or Connection header from the caller takes the place of the default instead of being
  // sent beside it.
  if (!find(given, "Host")) head += Str("Host: ", host_, ":", port_, "\r\n");
  if (!keep_alive_ && !find(given, "Connection")) head += "Connection: close\r\n";
  for (const auto& [k, v] : given) head += k + ": " + v + "\r\n";
  if (c.content_type) head += "Content-Type: " + *c.content_type + "\r\n";
  if (c.body) head += Str("Content-Length: ", c.body->size(), "\r\n");
  if (c.chunks) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  // A server may answer before it has read the whole body, and close: what it
  // answered is still read then.
  Status wrote = writeAll(head);
  if (wrote && c.body) wrote = writeAll(*c.body);
  if (wrote && c.chunks) {
    for (;;) {
      std::optional<std::string> piece = (*c.chunks)();
      // An empty piece has to end the body too: a chunk of size 0 is the end mark in the chunked
      // format.
      if (!piece || piece->empty()) {
        wrote = writeAll("0\r\n\r\n");
        break;
      }
      char size[24];
      // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
      if (!(wrote = writeAll(size + *piece + "\r\n"))) break;
    }
  }

  HttpResponse r;
  bool close_after = !keep_alive_;
  for (;;) {
    auto status_line = readLine();
    if (!status_line) {
      // True when in_ holds no part of a status line, as happens when the server closed an idle
      // connection. Must be read before disconnect() empties in_.
      fresh_failure = in_.empty();
      disconnect();
      // If writing had failed as well, that error came first and is the one reported.
      return std::unexpected(!wrote ? wrote.error() : status_line.error());
    }
    // "HTTP/1.1 200 OK"
    if (!status_line->starts_with("HTTP/1.") || status_line->size() < 12) {
      disconnect();
      return Err("bad status line " + Quote(*status_line));
    }
    // The check above guarantees 12 characters, the length of "HTTP/1.1 200", so offset 9, where
    // the code starts, is within the line.
    r.status = std::atoi(status_line->c_str() + 9);
    // Drops the headers of an interim answer, so they do not mix with the final ones.
    r.headers.clear();
    for (;;) {
      auto line = readLine();
      if (!line) {
        disconnect();
        return std::unexpected(line.error());
      }
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) {
        disconnect();
        return Err("bad header line " + Quote(*line));
      }
      r.headers.emplace_back(line->substr(0, colon), TrimSpace(line->substr(colon + 1)));
    }
    if (r.status >= 200) break;  // an interim answer (100 Continue) is skipped
  }
  if (equalFold(r.Header("Connection"), "close")) close_after = true;
  if (auto st = readBody(r, c, close_after); !st) {
    disconnect();
    return std::unexpected(st.error());
  }
  // After a failed write the server may hold half a request, so the connection is not reused even
  // though its answer is returned.
  if (close_after || !wrote) disconnect();
  return r;
}

Status HttpClient::readBody(HttpResponse& r, const Call& c, bool& close_after) {
  auto deliver = [&](std::string_view data) -> Status {
    if (!c.receive) {
      r.body.append(data);
      return {};
    }
    // A receiver that returns false leaves the rest of the body unread; the error makes attempt()
    // drop the connection.
    if (!(*c.receive)(data)) return Err(ErrorKind::kCancelled, "the receiver hung up");
    return {};
  };
  // These answers carry no body even if they state a length, and waiting for one would run into
  // the timeout.
  if (c.method == "HEAD" || r.status == 204 || r.status == 304) return {};
  if (equalFold(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = readLine();
      if (!size_line) return std::unexpected(size_line.error());
      char* end = nullptr;
      // Parsing stops at the first character that is not a hex digit, so an extension is ignored:
      // "1a;x=y" gives 26.
      size_t size = std::strtoull(size_line->c_str(), &end, 16);
      if (end == size_line->c_str()) return Err("bad chunk size " + Quote(*size_line));
      if (size == 0) break;
      // Waits for the whole chunk and its line end, so the receiver gets chunks undivided. For
      // size 5 it needs 7 bytes, delivers 5 and erases 7.
      while (in_.size() < size + 2)
        if (auto st = fill(); !st) return st;
      if (auto st = deliver(std::string_view(in_).substr(0, size)); !st) return st;
      in_.erase(0, size + 2);
    }
    // Trailers, up to the blank line.
    for (;;) {
      // Reading up to the blank line leaves in_ at the start of the next answer; the trailers
      // themselves are dropped.
      auto line = readLine();
      if (!line) return std::unexpected(line.error());
      if (line->empty()) return {};
    }
  }
  if (r.HasHeader("Content-Length")) {
    size_t left = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
    while (left > 0) {
      if (in_.empty())
        if (auto st = fill(); !st) return st;
      // Capped at what is left of this body, so bytes beyond it stay in in_.
      size_t n = std::min(left, in_.size());
      if (auto st = deliver(std::string_view(in_).substr(0, n)); !st) return st;
      in_.erase(0, n);
      left -= n;
    }
    return {};
  }
  // No length: the body runs to the end of the connection.
  close_after = true;
  for (;;) {
    if (!in_.empty()) {
      if (auto st = deliver(in_); !st) return st;
      in_.clear();
    }
    // Here the server's close is the normal end of the body; a timeout or another read error still
    // fails the request.
    if (auto st = fill(); !st) return st.error().kind == ErrorKind::kClosed ? Status{} : st;
  }
}

Status HttpClient::connect() {
  in_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return sysErr("socket");
  // Head and body go out in separate sends, and without TCP_NODELAY the second could be held back
  // until the first is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  // No name lookup: apart from "localhost", host_ must be a dotted IPv4 address.
  if (::inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &a.sin_addr) != 1) {
    disconnect();
    return Err("not an IPv4 address: " + host_);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      auto e = sysErr("connect");
      disconnect();
      return e;
    }
    if (auto st = await(fd_, POLLOUT, timeout_, "connect"); !st) {
      disconnect();
      return st;
    }
    // A writable socket only means that the connection attempt is over; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      errno = err;
      auto e = sysErr("connect");
      disconnect();
      return e;
    }
  }
  return {};
}

void HttpClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

Status HttpClient::writeAll(std::string_view data) {
  if (fd_ < 0) return Err(ErrorKind::kClosed, "write: not connected");
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send() may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto st = await(fd_, POLLOUT, timeout_, "write"); !st) return st;
    } else {
      return sysErr("write");
    }
  }
  return {};
}

// On success at least one byte was added to in_. An orderly close is reported as kClosed, which
// readBody() relies on to recognise the end of a body without a length.
Status HttpClient::fill() {
  if (fd_ < 0) return Err(ErrorKind::kClosed, "read: not connected");
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, n);
      return {};
    }
    if (n == 0) return Err(ErrorKind::kClosed, "read: connection closed by the server");
    if (errno != EAGAIN && errno != EINTR) return sysErr("read");
    if (auto st = await(fd_, POLLIN, timeout_, "read"); !st) return st;
  }
}

Result<std::string> HttpClient::readLine() {
  size_t from = 0;
  for (;;) {
    size_t eol = in_.find("\r\n", from);
    if (eol != std::string::npos) {
      std::string line = in_.substr(0, eol);
      in_.erase(0, eol + 2);
      return line;
    }
    // Reached only when in_ has no line end, so this bounds a single unfinished line at about 1
    // MiB, not the buffered data.
    if (in_.size() > (1 << 20)) return Err("line too long");
    // The last byte is searched again, since it may be a "\r" whose "\n" comes with the next read.
    from = in_.empty() ? 0 : in_.size() - 1;
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
}

}  // namespace velk::fakes
