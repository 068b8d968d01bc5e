// A small blocking HTTP/1.1 client for tests and benchmarks, over plain loopback
// sockets: just what they send (GET, HEAD, DELETE, POST with a whole or a chunked
// body, any headers, Host included) and what they read (status, headers, body,
// or the body piece by piece as it arrives).
//
// Without keep-alive every request has a connection of its own and says
// "Connection: close" (unless the caller sends a Connection header itself); with
// it one connection is reused, and opened again when the peer has closed it
// between requests. One client is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velk::fakes {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;     // without transfer coding

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;  // the first value; "" when absent
  size_t HeaderCount(std::string_view name) const;
};

// text percent-encoded for a query parameter (letters, digits and -_.!~*'() kept).
std::string EncodeQueryParam(std::string_view text);

class HttpClient {
 public:
  HttpClient(std::string host, int port);
  ~HttpClient();
  HttpClient(HttpClient&& o) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;

  void SetKeepAlive(bool on) { keep_alive_ = on; }
  // The bound on connecting and on each wait to send or receive (60 s unless set).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  Result<HttpResponse> Get(const std::string& target, const HttpHeaders& headers = {});
  Result<HttpResponse> Head(const std::string& target, const HttpHeaders& headers = {});
  Result<HttpResponse> Delete(const std::string& target, const HttpHeaders& headers = {});
  Result<HttpResponse> Post(const std::string& target, const HttpHeaders& headers,
                            const std::string& body, const std::string& content_type);
  Result<HttpResponse> Post(const std::string& target, const std::string& body,
                            const std::string& content_type) {
    return Post(target, {}, body, content_type);
  }
  // A body sent with chunked transfer coding: next() gives each piece in turn and
  // nothing at the end.
  using BodySource = std::function<std::optional<std::string>()>;
  Result<HttpResponse> PostChunked(const std::string& target, const HttpHeaders& headers,
                                   const BodySource& next, const std::string& content_type);
  // The body goes to receive as it arrives (response.body stays empty); receive
  // returning false hangs up, and the result is then an error of kind kCancelled.
  using BodySink = std::function<bool(std::string_view)>;
  Result<HttpResponse> Get(const std::string& target, const BodySink& receive,
                           const HttpHeaders& headers = {});

 private:
  struct Call {
    std::string method, target;
    const HttpHeaders* headers = nullptr;
    const std::string* body = nullptr;
    const std::string* content_type = nullptr;
    const BodySource* chunks = nullptr;
    const BodySink* receive = nullptr;
  };
  Result<HttpResponse> send(const Call& c);
  Result<HttpResponse> attempt(const Call& c, bool& fresh_failure);
  Status connect();
  void disconnect();
  Status writeAll(std::string_view data);
  // Reads more bytes into in_; an error at the end of the stream or on a timeout.
  Status fill();
  Result<std::string> readLine();
  Status readBody(HttpResponse& r, const Call& c, bool& close_after);

  std::string host_;
  int port_;
  bool keep_alive_ = false;
  std::chrono::milliseconds timeout_{60'000};
  int fd_ = -1;
  std::string in_;  // received, not yet parsed
};

}  // namespace velk::fakes
