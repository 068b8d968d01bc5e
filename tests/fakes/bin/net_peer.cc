// Peers for the proxy tests, run inside network namespaces the tests set up:
//
//   net_peer serve PORT    answers every TCP connection on PORT (IPv4 and IPv6) with a
//                          short HTTP answer naming the address it was reached at
//   net_peer silent PORT   listens on PORT with the smallest backlog and never
//                          accepts: past the first connections, connects hang
//   net_peer proxy [ALLOW...]
//                          holds proxy endpoints: reads "open" (prints the new
//                          endpoint's socket path) and "close N" (prints "closed")
//                          from stdin; ends at the end of its input
//
// Each prints "ready" once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sandbox.h"

namespace {

int listenOn(int port, int backlog) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int no = 0, yes = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_any;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// The address a connection reached, IPv4-mapped ones written as IPv4.
std::string localAddress(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char buf[INET6_ADDRSTRLEN] = "?";
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
    ::inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return buf;
}

int serve(int port) {
  int fd = listenOn(port, 64);
  std::cout << "ready" << std::endl;
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      std::string body = "hello from " + localAddress(c) + "\n";
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      char buf[4096];
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

int silent(int port) {
  (void)listenOn(port, 0);
  std::cout << "ready" << std::endl;
  for (;;) ::pause();
}

int proxy(std::vector<std::string> entries) {
  auto allow = velk::sandbox::ParseProxyAllow(entries);
  if (!allow) {
    std::cerr << allow.error().message << "\n";
    return 2;
  }
  std::vector<std::unique_ptr<velk::sandbox::ProxyEndpoint>> open;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "open") {
      auto ep = velk::sandbox::OpenProxy(*allow);
      if (!ep) {
        std::cout << "error: " << ep.error().message << std::endl;
        continue;
      }
      std::cout << (*ep)->path() << std::endl;
      open.push_back(std::move(*ep));
    } else if (line.starts_with("close ")) {
      size_t n = std::stoul(line.substr(6));
      if (n < open.size()) open[n].reset();
      std::cout << "closed" << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(std::atoi(argv[2]));
  if (mode == "silent" && argc == 3) return silent(std::atoi(argv[2]));
  if (mode == "proxy") return proxy(std::vector<std::string>(argv + 2, argv + argc));
  std::cerr << "usage: net_peer serve PORT | silent PORT | proxy [ALLOW...]\n";
  return 2;
}
