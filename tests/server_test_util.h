// A Server answering on a loopback port from its own thread, for the server tests
// that go over real HTTP.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "fakes/http_client.h"
#include "server/http.h"
#include "server/server.h"

namespace velk::server_testing {

using server::Server;
using server::UiFiles;

// Sends raw bytes on a fresh connection and reads until the server closes it (at
// most 5 s), so a test sees every answer the server wrote.
inline std::string RawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  close(fd);
  return out;
}

// Front-end files holding only a page with the given text.
inline UiFiles PageOnly(std::string_view page) {
  return [page](std::string_view name) -> std::optional<std::string_view> {
    if (name == "index.html") return page;
    return std::nullopt;
  };
}

class Loopback {
 public:
  // Installs srv on a fresh port and serves until destroyed. Routes may still be
  // added to the server afterwards, before the first request.
  void Start(std::unique_ptr<Server> srv, server::HttpServer::Limits limits = {}) {
    srv_ = std::move(srv);
    http_ = std::make_unique<server::HttpServer>(*srv_, limits);
    auto port = http_->Listen(0);
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    thread_ = std::thread([this] { (void)http_->Run(); });
  }
  ~Loopback() {
    if (http_) http_->Stop(std::chrono::seconds(5));
    if (thread_.joinable()) thread_.join();
    http_.reset();
  }

  Server& server() { return *srv_; }
  server::HttpServer& http() { return *http_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<Server> srv_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velk::server_testing
