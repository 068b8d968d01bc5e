// Cancellation for requests that wait on something slow (a key test, a folder
// dialog, MCP connections): the token ends when the browser closes the connection.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "server/server.h"

namespace velk::server {

// While alive, probes the request's connection every 250 ms and cancels ctx() when
// the peer has closed it. Destroying the watch stops the probe.
class ConnectionWatch {
 public:
  ConnectionWatch(const HttpRequest& req, const Context& parent);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Context stop_;
  std::thread probe_;
};

// True when the peer has closed the connection.
bool peerClosed(int fd);

}  // namespace velk::server
