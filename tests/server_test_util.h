// A Server answering on a loopback port from its own thread, for the server tests
// that go over real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "server/server.h"

namespace velk::server_testing {

using server::Server;
using server::UiFiles;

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
  void Start(std::unique_ptr<Server> srv) {
    srv_ = std::move(srv);
    srv_->Handler(http_);
    port_ = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Server& server() { return *srv_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<Server> srv_;
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velk::server_testing
