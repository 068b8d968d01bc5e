#include "server/watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velk::server {

namespace {

bool sameEndpoint(const sockaddr_storage& a, const std::string& addr, int port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int p = -1;
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    p = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    p = ntohs(in->sin6_port);
  } else {
    return false;
  }
  return p == port && addr == buf;
}

}  // namespace

int connectionSocket(const httplib::Request& req) {
  // The library does not expose the socket; find it among our descriptors by its
  // peer and local addresses, which identify one accepted connection.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(d)) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (sameEndpoint(peer, req.remote_addr, req.remote_port) &&
        sameEndpoint(local, req.local_addr, req.local_port)) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

bool peerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ConnectionWatch::ConnectionWatch(const httplib::Request& req, const Context& parent)
    : ctx_(Context::WithCancel(parent)), stop_(Context::WithCancel(Context::Background())) {
  int fd = connectionSocket(req);
  if (fd < 0) return;
  probe_ = std::thread([this, fd] {
    while (!stop_.WaitFor(std::chrono::milliseconds(250))) {
      if (peerClosed(fd)) {
        ctx_.Cancel();
        return;
      }
    }
  });
}

ConnectionWatch::~ConnectionWatch() {
  stop_.Cancel();
  if (probe_.joinable()) probe_.join();
  ctx_.Cancel();
}

}  // namespace velk::server
