// The HTTP/1.1 engine under the Server: one I/O thread serves every connection
// asynchronously, so an idle, slow or streaming connection costs a socket and a
// little memory, never a thread. Handlers run on a small worker pool once the
// request head and body are in; event streams are written as their turn produces
// them.
//
// The framing is strict: a request whose Content-Length is repeated, signed or not a
// number, or that carries both Content-Length and Transfer-Encoding, gets 400; a
// transfer coding other than chunked gets 501. Every connection has a deadline for
// its request head and a limit on idle time between requests; keep-alive has no
// request cap and pipelined requests are answered in order. Range is not applied:
// every answer is whole.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"

namespace velk::server {

class Server;

class HttpServer {
 public:
  struct Limits {
    std::chrono::milliseconds head{10'000};   // from the head's first byte to its end
    std::chrono::milliseconds idle{120'000};  // between requests on one connection
    std::chrono::milliseconds io{60'000};     // for each read of a body and each write
    // Open connections past which a new one is answered 503 and closed; 0 derives it
    // from the open-files limit, leaving room for the descriptors the handlers need.
    size_t max_connections = 0;
  };

  explicit HttpServer(const Server& srv);
  HttpServer(const Server& srv, Limits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens a listener on 127.0.0.1:port (port <= 0: one the system picks) and gives
  // its port. A port in use is an error (no SO_REUSEPORT).
  Result<int> Listen(int port);
  // Serves on the calling thread until Stop ends it, or the listener fails.
  Status Run();
  // From any thread: stops accepting, closes idle connections, ends running turns
  // through the server's context, and waits up to grace for the answers in progress.
  // Gives true when every connection ended in time (Run then returns at once).
  bool Stop(std::chrono::milliseconds grace);

  // Open connections (for tests).
  size_t Connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velk::server
