#include "server/watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::server {

bool peerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ConnectionWatch::ConnectionWatch(const HttpRequest& req, const Context& parent)
    : ctx_(Context::WithCancel(parent)), stop_(Context::WithCancel(Context::Background())) {
  // The server leaves the socket alone while the handler runs, so a look at it from
  // here sees only the peer's doing.
  int fd = req.fd;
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
