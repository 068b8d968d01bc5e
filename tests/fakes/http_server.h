// A small HTTP/1.1 server for the fake peers of tests and benchmarks: it listens
// on a loopback port the system picks, gives each connection a thread of its own
// (keep-alive included) and hands each request to the route registered for its
// method and path. Requests for anything else get 404.
//
// A handler answers whole with Reply, or streams: Start, then Write as often as
// it likes, then Finish. A handler that returns before finishing a stream, or
// without answering, closes the connection, so the client sees a transfer cut off.
// Handlers run on the connection's thread and may block; Stop shuts every
// connection, so a handler waiting on something of its own must be woken by its
// owner before Stop can end.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fakes/http_client.h"

namespace velk::fakes {

struct HttpRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // without the query
  HttpHeaders headers;
  std::string body;  // without transfer coding
  int remote_port = 0;

  std::string Header(std::string_view name) const;  // "" when absent
  // A query parameter, percent-decoded; "" when absent.
  std::string Param(std::string_view name) const;
};

class HttpExchange {
 public:
  explicit HttpExchange(int fd) : fd_(fd) {}

  // The whole answer, with Content-Length.
  void Reply(int status, std::string_view body, std::string_view content_type,
             const HttpHeaders& headers = {});
  // A streamed answer with chunked transfer coding. Each gives false once the
  // client has gone.
  bool Start(int status, std::string_view content_type);
  bool Write(std::string_view data);
  bool Finish();
  // Whether the client has hung up (checked without waiting).
  bool ClientGone() const;

  bool answered() const { return state_ == kDone; }

 private:
  bool send(std::string_view data);
  int fd_;
  enum { kNone, kStreaming, kDone, kBroken } state_ = kNone;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpExchange&)>;

  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Routes are added before Listen.
  void Route(std::string method, std::string path, Handler h);
  // Listens on 127.0.0.1 at a free port and serves from a thread of its own.
  Result<int> Listen();
  int Port() const { return port_; }
  // Closes the listener and every connection and waits for their threads.
  void Stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(Conn* c);
  void reap();

  std::map<std::pair<std::string, std::string>, Handler> routes_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable ended_;  // a connection's thread is done
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace velk::fakes
