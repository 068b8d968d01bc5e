// The HTTP proxy through which sandboxed commands reach the network. It listens on
// a Unix socket in a private folder (0700); each sandbox sees that socket through a
// bind and its forwarder offers it as a loopback port. One thread per connection:
// name look-ups and connects block, and the number of connections is capped.
//
// Every address a name resolves to is checked before the connect, and the connect
// goes to the checked address, so a name that resolves to a local address (or
// changes between two look-ups) never reaches this machine's own services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/sandbox.h"
#include "base/text.h"

namespace velk::sandbox {

namespace {

constexpr size_t kMaxHead = 16384;
constexpr int kMaxConnections = 128;
constexpr int kHeadTimeoutMs = 30000;
constexpr int kConnectTimeoutMs = 15000;
constexpr int kIdleTimeoutMs = 10 * 60 * 1000;

std::atomic<int> active{0};

bool refusedV4(uint32_t a) {  // host byte order
  return (a >> 24) == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 28) == 0xE ||
         a == 0xFFFFFFFFu;
}

// Loopback, link-local, unspecified, multicast and broadcast addresses, also in
// their IPv6 forms (mapped, compatible, NAT64).
bool refusedKind(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return refusedV4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family != AF_INET6) return true;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
      IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_SITELOCAL(&a))
    return true;
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char zero[12] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a) || std::memcmp(a.s6_addr, nat64, 12) == 0 ||
      std::memcmp(a.s6_addr, zero, 12) == 0) {
    uint32_t v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return refusedV4(ntohl(v4));
  }
  return false;
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
  auto v4of = [](const sockaddr* s, uint32_t& out) {
    if (s->sa_family == AF_INET) {
      out = reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr;
      return true;
    }
    const in6_addr& x = reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&x)) {
      std::memcpy(&out, x.s6_addr + 12, 4);
      return true;
    }
    return false;
  };
  uint32_t x = 0, y = 0;
  bool ax = v4of(a, x), by = v4of(b, y);
  if (ax || by) return ax && by && x == y;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
}

// Whether an address is one of this machine's own (looked up each time: interfaces
// come and go).
bool ownAddress(const sockaddr* sa) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next)
    if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
      own = sameAddress(sa, i->ifa_addr);
  ::freeifaddrs(list);
  return own;
}

bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, kIdleTimeoutMs)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void answer(int fd, int status, const char* reason, const std::string& text) {
  std::string body = "velk sandbox proxy: " + text + "\n";
  (void)sendAll(fd, Str("HTTP/1.1 ", status, " ", reason,
                        "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: ",
                        body.size(), "\r\n\r\n", body));
}

struct Dialed {
  int fd = -1;
  int status = 0;  // 403 or 502 when fd < 0
  std::string why;
};

int connectTimed(const addrinfo* ai) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, kConnectTimeoutMs) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

Dialed dial(const std::string& host, const std::string& port) {
  Dialed d;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
    d.status = 502;
    d.why = "cannot resolve " + host;
    return d;
  }
  bool any_allowed = false;
  for (addrinfo* ai = res; ai && d.fd < 0; ai = ai->ai_next) {
    if (refusedKind(ai->ai_addr) || ownAddress(ai->ai_addr)) continue;
    any_allowed = true;
    d.fd = connectTimed(ai);
  }
  ::freeaddrinfo(res);
  if (d.fd < 0) {
    d.status = any_allowed ? 502 : 403;
    d.why = any_allowed ? "cannot connect to " + host + ":" + port
                        : host + " is an address of this machine or its local network link";
  }
  return d;
}

// "host:port", "[v6]:port" or (without a default) "host".
bool splitHostPort(std::string_view hp, const char* def, std::string& host, std::string& port) {
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (rest.empty()) {
      port = def ? def : "";
    } else if (rest.starts_with(":")) {
      port = std::string(rest.substr(1));
    } else {
      return false;
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
      host = std::string(hp);
      port = def ? def : "";
    } else {
      host = std::string(hp.substr(0, colon));
      port = std::string(hp.substr(colon + 1));
    }
  }
  return !host.empty() && !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string::npos;
}

void relay(int a, int b) {
  bool open_a = true, open_b = true;
  char buf[65536];
  while (open_a || open_b) {
    pollfd p[2] = {{open_a ? a : -1, POLLIN, 0}, {open_b ? b : -1, POLLIN, 0}};
    int n = ::poll(p, 2, kIdleTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t got = ::recv(from, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? open_a : open_b) = false;
        continue;
      }
      if (!sendAll(to, std::string_view(buf, static_cast<size_t>(got)))) return;
    }
  }
}

bool hopByHop(std::string_view line) {
  std::string name = ToLower(TrimSpace(line.substr(0, line.find(':'))));
  return name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
         name == "keep-alive";
}

void serve(int fd) {
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead || !waitFor(fd, POLLIN, kHeadTimeoutMs)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);
  size_t eol = head.find("\r\n");
  auto parts = Split(head.substr(0, eol), " ");
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1."))
    return answer(fd, 400, "Bad Request", "malformed request");
  const std::string &method = parts[0], &target = parts[1];
  std::string host, port, path = "/";
  if (method == "CONNECT") {
    if (!splitHostPort(target, nullptr, host, port))
      return answer(fd, 400, "Bad Request", "CONNECT needs host:port");
  } else if (ToLower(target.substr(0, 7)) == "http://") {
    std::string_view t(target);
    t.remove_prefix(7);
    size_t slash = t.find_first_of("/?");
    std::string_view authority = t.substr(0, slash);
    if (slash != std::string_view::npos) path = std::string(t.substr(slash));
    if (path.starts_with("?")) path = "/" + path;
    if (authority.find('@') != std::string_view::npos ||
        !splitHostPort(authority, "80", host, port))
      return answer(fd, 400, "Bad Request", "bad request target");
  } else {
    return answer(fd, 400, "Bad Request", "only CONNECT and http:// requests are proxied");
  }
  Dialed up = dial(host, port);
  if (up.fd < 0)
    return answer(fd, up.status, up.status == 403 ? "Forbidden" : "Bad Gateway", up.why);
  bool ok;
  if (method == "CONNECT") {
    ok = sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    std::string out = method + " " + path + " " + parts[2] + "\r\n";
    size_t pos = eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      std::string_view line(head.data() + pos, next - pos);
      if (!hopByHop(line)) out.append(line).append("\r\n");
      pos = next + 2;
    }
    out += "Connection: close\r\n\r\n";
    ok = sendAll(up.fd, out);
  }
  if (ok && (rest.empty() || sendAll(up.fd, rest))) relay(fd, up.fd);
  ::close(up.fd);
}

Result<std::string> start() {
  const char* t = getenv("TMPDIR");
  std::string base = t && *t == '/' ? t : "/tmp";
  std::string dir = base + "/velk-proxy-XXXXXX";
  if (!::mkdtemp(dir.data()) && !::mkdtemp((dir = "/tmp/velk-proxy-XXXXXX").data()))
    return Err(SysError("command sandbox: proxy folder", dir, errno));
  std::string path = dir + "/proxy.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path)
    return Err(ErrorKind::kInvalid, "command sandbox: proxy socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(SysError("command sandbox: proxy socket", path, errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return Err(SysError("command sandbox: proxy listen", path, e));
  }
  std::thread([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) ::usleep(100000);
          continue;
        }
        return;
      }
      if (active.fetch_add(1) >= kMaxConnections) {
        active.fetch_sub(1);
        ::close(c);
        continue;
      }
      std::thread([c] {
        serve(c);
        ::close(c);
        active.fetch_sub(1);
      }).detach();
    }
  }).detach();
  return path;
}

}  // namespace

Result<std::string> ProxySocket() {
  static std::mutex mu;
  static std::optional<Result<std::string>> started;
  std::lock_guard lock(mu);
  if (!started || !*started) started = start();
  return *started;
}

}  // namespace velk::sandbox
