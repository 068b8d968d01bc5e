// The HTTP proxy through which sandboxed commands reach the network. Each command
// gets an endpoint of its own: a Unix socket in the process's private folder (0700),
// which its sandbox sees through a bind and its forwarder offers as a loopback port.
// Closing the endpoint when the command ends ends every connection made through it,
// and the connection limit is per endpoint, so one command cannot starve the next.
// One thread per connection: name look-ups and connects block; every other wait
// also watches the endpoint's closing.
//
// Every address a name resolves to is judged before the connect, and the connect
// goes to the judged address, so a name that resolves to a refused address (or
// changes between two look-ups) never reaches it. This machine's own addresses are
// found by asking the kernel how it would route the address (a local route is this
// machine whatever the interface list says); private, shared, unique-local,
// link-local, multicast and cloud metadata addresses pass only when proxy_allow
// lists them; every other address passes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/sandbox.h"
#include "base/text.h"

namespace velk::sandbox {

namespace {

constexpr size_t kMaxHead = 16384;
// Connections one command may hold open at once, and all commands together.
constexpr int kMaxPerEndpoint = 128;
// This limit is checked after the one per endpoint, against total. Eight endpoints at their limit
// of 128 use it up (8 * 128 = 1024), and a ninth is then refused although its own count is low.
constexpr int kMaxConnections = 1024;
// Bounds each wait for more bytes of the head, not the time for the whole head.
constexpr int kHeadTimeoutMs = 30000;
constexpr int kConnectTimeoutMs = 15000;
constexpr int kIdleTimeoutMs = 10 * 60 * 1000;
constexpr size_t kMaxAllowEntries = 256;
// nextSocketPath writes this prefix and RemoveStaleProxyFolders looks for it, followed by the
// owner's process id and a dash. Both must change together, or folders left by ended processes are
// no longer found.
constexpr std::string_view kFolderPrefix = "velk-proxy-";

// Open connections over all endpoints. The acceptor threads raise it and the connection threads
// lower it without a common lock, hence the atomic.
std::atomic<int> total{0};

// ---- addresses ----

// An IPv4 address (host byte order) or an IPv6 one.
struct IP {
  // Says which of the two members below counts; the other keeps its zero value, so code must test
  // the family before it reads an address.
  int family = AF_INET;
  uint32_t v4 = 0;
  in6_addr v6{};
};

bool inV4(uint32_t a, uint32_t net, int len) {
  return len == 0 || (a >> (32 - len)) == (net >> (32 - len));
}

bool inV6(const in6_addr& a, const in6_addr& net, int len) {
  // Whole bytes are compared first, then the bits left over. For fc00::/7 there are 0 bytes and 7
  // bits, so the mask is 0xFE and a first byte of 0xFD matches 0xFC. A length of 128 gives 16
  // bytes and no bits, and must return before index 16 is read.
  int bytes = len / 8, bits = len % 8;
  if (std::memcmp(a.s6_addr, net.s6_addr, bytes) != 0) return false;
  if (!bits) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
  return (a.s6_addr[bytes] & mask) == (net.s6_addr[bytes] & mask);
}

in6_addr v6Of(const char* text) {
  // Text that does not parse leaves the zero address and gives no error, so callers pass literals
  // known to be valid.
  in6_addr a{};
  ::inet_pton(AF_INET6, text, &a);
  return a;
}

// The IPv4 address an IPv6 one stands for: mapped (::ffff:a.b.c.d), compatible
// (::a.b.c.d), NAT64 (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::).
std::optional<uint32_t> embeddedV4(const in6_addr& a) {
  static const in6_addr nat64 = v6Of("64:ff9b::"), compat = v6Of("::"),
                        six_to_four = v6Of("2002::");
  uint32_t v4;
  // In these three forms the IPv4 address is the last four bytes. The unspecified and loopback
  // addresses also begin with 96 zero bits, and without the two exclusions ::1 would be read as
  // 0.0.0.1.
  if (IN6_IS_ADDR_V4MAPPED(&a) || inV6(a, nat64, 96) ||
      (inV6(a, compat, 96) && !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a))) {
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return ntohl(v4);
  }
  if (inV6(a, six_to_four, 16)) {
    std::memcpy(&v4, a.s6_addr + 2, 4);
    return ntohl(v4);
  }
  return std::nullopt;
}

IP ipOf(const sockaddr* sa) {
  IP ip;
  // Any family but AF_INET is read as IPv6 below, so the caller must have ruled out other
  // families, as dial does.
  ip.family = sa->sa_family;
  if (sa->sa_family == AF_INET)
    ip.v4 = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  else
    ip.v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return ip;
}

// What dial does with an address: kPublic is connected to, kRestricted only when allowed() agrees,
// and kMachine is refused without asking the allow list.
enum class Kind { kPublic, kRestricted, kMachine };

// Cloud metadata services: reachable only when proxy_allow names the address itself.
bool metadataV4(uint32_t a) {
  return a == 0xA9FEA9FE /* 169.254.169.254 */ || a == 0xA9FEA9FD /* 169.254.169.253 */ ||
         a == 0xA9FEAA02 /* 169.254.170.2 */ || a == 0x646464C8 /* 100.100.100.200 */;
}
bool metadataV6(const in6_addr& a) {
  static const in6_addr aws = v6Of("fd00:ec2::254");
  return std::memcmp(&a, &aws, sizeof a) == 0;
}

Kind kindV4(uint32_t a) {
  struct Net {
    uint32_t net;
    int len;
  };
  static constexpr Net kMachine[] = {{0x00000000, 8}, {0x7F000000, 8}, {0xFFFFFFFF, 32}};
  static constexpr Net kRestricted[] = {
      {0x0A000000, 8},    // private
      {0xAC100000, 12},   // private
      {0xC0A80000, 16},   // private
      {0x64400000, 10},   // shared address space (carrier NAT, also VPN overlays)
      {0xA9FE0000, 16},   // link-local
      {0xE0000000, 4},    // multicast
      {0xF0000000, 4},    // reserved
      {0xC0000000, 24}};  // protocol assignments
  for (const auto& n : kMachine)
    if (inV4(a, n.net, n.len)) return Kind::kMachine;
  for (const auto& n : kRestricted)
    if (inV4(a, n.net, n.len)) return Kind::kRestricted;
  return metadataV4(a) ? Kind::kRestricted : Kind::kPublic;
}

Kind kindByPrefix(const IP& ip) {
  if (ip.family == AF_INET) return kindV4(ip.v4);
  const in6_addr& a = ip.v6;
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return Kind::kMachine;
  if (auto v4 = embeddedV4(a)) return kindV4(*v4);
  static const in6_addr ula = v6Of("fc00::"), nat64_local = v6Of("64:ff9b:1::");
  if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
      inV6(a, ula, 7) || inV6(a, nat64_local, 48) || metadataV6(a))
    return Kind::kRestricted;
  return Kind::kPublic;
}

// Waits until fd is ready for `events` or `ms` pass; false also when `wake` (the
// endpoint's closing, -1 for none) becomes readable first.
bool waitFor(int fd, short events, int ms, int wake = -1) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    // An interrupted poll starts again with the full time. A negative ms waits without limit.
    int n = ::poll(p, wake >= 0 ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    // The closing wins when both descriptors are ready. An error or hang-up on fd also counts as
    // ready, so the caller learns of it from its own next call on fd.
    return n > 0 && !(wake >= 0 && p[1].revents) && p[0].revents;
  }
}

// Used for the kernel's netlink answer alone; it has no wake descriptor, so the endpoint's closing
// does not cut these five seconds short.
bool waitReadable(int fd) { return waitFor(fd, POLLIN, 5000); }

// How the kernel would route a packet to the address (RTN_LOCAL for this machine's
// own), asked over netlink; -1 when the question fails.
int routeType(const IP& ip) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[64];
  } req{};
  const size_t alen = ip.family == AF_INET ? 4 : 16;
  // The length first covers the header and the rtmsg, which places the attribute right after them,
  // and grows by the attribute further down. For IPv4 that is 28 bytes and then 8 more, 36 in all;
  // for IPv6 it is 28 and 20, 48 in all.
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(ip.family);
  req.rt.rtm_dst_len = static_cast<unsigned char>(alen * 8);
  auto* rta =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(alen));
  uint32_t v4 = htonl(ip.v4);
  std::memcpy(RTA_DATA(rta), ip.family == AF_INET ? static_cast<const void*>(&v4) : &ip.v6, alen);
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Stays -1 when sending, waiting or reading fails, or when the kernel reports an error not
  // listed below; machineRoute takes that as a reason to refuse.
  int type = -1;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(req.nh.nlmsg_len) &&
      waitReadable(fd)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    auto* nh = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(nh, static_cast<unsigned>(n))) {
      if (nh->nlmsg_type == RTM_NEWROUTE) {
        type = reinterpret_cast<rtmsg*>(NLMSG_DATA(nh))->rtm_type;
      } else if (nh->nlmsg_type == NLMSG_ERROR) {
        int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(nh))->error;
        // No route there: not this machine (the connect fails on its own).
        if (err == ENETUNREACH || err == EHOSTUNREACH || err == EINVAL) type = RTN_UNREACHABLE;
      }
    }
  }
  ::close(fd);
  return type;
}

bool machineRoute(const IP& ip) {
  int t = routeType(ip);
  // A failed question counts as this machine, so an address whose route is unknown is refused and
  // not let through.
  return t < 0 || t == RTN_LOCAL || t == RTN_BROADCAST || t == RTN_ANYCAST || t == RTN_MULTICAST;
}

Kind classify(const IP& ip) {
  Kind k = kindByPrefix(ip);
  // The prefix test comes first and spares the netlink question for addresses it already settles.
  // The route then catches what no prefix can tell, such as a public address assigned to one of
  // this machine's interfaces.
  if (k == Kind::kMachine || machineRoute(ip)) return Kind::kMachine;
  if (ip.family == AF_INET6) {
    // The route of the IPv6 form says nothing about the IPv4 address within it, so that one is
    // asked about separately: a NAT64 form of this machine's own IPv4 address would otherwise look
    // like a remote one.
    if (auto v4 = embeddedV4(ip.v6); v4 && machineRoute(IP{AF_INET, *v4, {}}))
      return Kind::kMachine;
  }
  return k;
}

bool isMetadata(const IP& ip) {
  if (ip.family == AF_INET) return metadataV4(ip.v4);
  auto v4 = embeddedV4(ip.v6);
  return metadataV6(ip.v6) || (v4 && metadataV4(*v4));
}

bool netHolds(const ProxyAllow::Net& n, const IP& ip) {
  if (n.family != ip.family) return false;
  if (ip.family == AF_INET) return inV4(ip.v4, n.v4, n.prefix);
  return inV6(ip.v6, n.v6, n.prefix);
}

bool allowed(const ProxyAllow& allow, const std::string& host, const IP& ip) {
  for (const auto& h : allow.hosts)
    if (h == host) return true;
  std::vector<IP> forms{ip};
  if (ip.family == AF_INET6)
    if (auto v4 = embeddedV4(ip.v6)) forms.push_back(IP{AF_INET, *v4, {}});
  const bool metadata = isMetadata(ip);
  for (const auto& n : allow.nets)
    for (const auto& f : forms)
      // A metadata service passes only when named itself, never inside a wider network.
      if (netHolds(n, f) && (!metadata || n.prefix == (f.family == AF_INET ? 32 : 128)))
        return true;
  return false;
}

bool sendAll(int fd, std::string_view data, int wake) {
  while (!data.empty()) {
    // All waiting happens here and not in send, whose MSG_DONTWAIT holds even for a blocking
    // socket. A peer that stops reading therefore cannot keep the thread from seeing the endpoint
    // close.
    if (!waitFor(fd, POLLOUT, kIdleTimeoutMs, wake)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    // send may take just a part of the data; the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void answer(int fd, int wake, int status, const char* reason, const std::string& text) {
  std::string body = "velk sandbox proxy: " + text + "\n";
  (void)sendAll(fd,
                Str("HTTP/1.1 ", status, " ", reason,
                    "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: ",
                    body.size(), "\r\n\r\n", body),
                wake);
}

// The outcome of dial: either a connected socket, which the caller must close, or the status and
// text for the client's error answer.
struct Dialed {
  int fd = -1;
  int status = 0;  // 403 or 502 when fd < 0
  std::string why;
};

int connectTimed(const addrinfo* ai, int wake) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect reports its end by becoming writable, on failure too, so SO_ERROR has
    // to be read to tell the two apart. The time limit applies to each address, and a name with
    // several addresses can take a multiple of it.
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, kConnectTimeoutMs, wake) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The socket stays non-blocking; sendAll and the relay poll before they use it.
  return fd;
}

// The host as proxy_allow names hosts: lower case, without a final dot or brackets.
std::string hostKey(std::string_view host) {
  std::string h = ToLower(host);
  // "Example.COM." becomes "example.com". One dot is removed, and a lone "." stays as it is, so
  // the result is not empty unless the input was.
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  return h;
}

Dialed dial(const ProxyAllow& allow, const std::string& host, const std::string& port, int wake) {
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
  const std::string key = hostKey(host);
  bool any_passed = false, machine = false;
  // Addresses are tried in the resolver's order until one connects. Each is judged by itself, so a
  // refused address does not stop a later, permitted one. The connect uses the very entry that was
  // judged; resolving the name again here would undo that check.
  for (addrinfo* ai = res; ai && d.fd < 0; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    IP ip = ipOf(ai->ai_addr);
    Kind k = classify(ip);
    if (k == Kind::kMachine) {
      machine = true;
      continue;
    }
    if (k == Kind::kRestricted && !allowed(allow, key, ip)) continue;
    any_passed = true;
    d.fd = connectTimed(ai, wake);
  }
  ::freeaddrinfo(res);
  if (d.fd < 0) {
    // 502 means at least one address was permitted but none connected; 403 means that none was
    // permitted. When refused addresses are of both kinds, the text about this machine wins.
    d.status = any_passed ? 502 : 403;
    d.why = any_passed ? "cannot connect to " + host + ":" + port
            : machine  ? host + " is an address of this machine"
                       : host +
                            " is on a private, local or metadata network; the proxy_allow "
                            "setting lists those that commands may reach";
  }
  return d;
}

// "host:port", "[v6]:port" or (without a default) "host".
bool splitHostPort(std::string_view hp, const char* def, std::string& host, std::string& port) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:443"
  // gives the host "::1" and the port "443".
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

void relay(int a, int b, int wake) {
  bool open_a = true, open_b = true;
  char buf[65536];
  while (open_a || open_b) {
    // A side that has ended is passed as -1, which poll ignores. Left in the set, its end-of-file
    // would make poll return at once, over and over.
    pollfd p[3] = {{open_a ? a : -1, POLLIN, 0}, {open_b ? b : -1, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 3, kIdleTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // Ends the relay when neither side sent anything for the idle time, when poll failed, or when
    // the endpoint closes.
    if (n <= 0 || p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t got = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The end of one direction is passed on by shutting down writing to the other side alone, so
      // a client that finished sending still receives the rest of the answer.
      if (got <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? open_a : open_b) = false;
        continue;
      }
      if (!sendAll(to, std::string_view(buf, static_cast<size_t>(got)), wake)) return;
    }
  }
}

bool hopByHop(std::string_view line) {
  // A line without a colon is compared whole. These headers concern the link between client and
  // proxy; serve puts a "Connection: close" of its own in their place.
  std::string name = ToLower(TrimSpace(line.substr(0, line.find(':'))));
  return name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
         name == "keep-alive";
}

// Handles one connection from request head to the end of the relay. The caller owns fd and closes
// it; the upstream socket is closed here.
void serve(int fd, const ProxyAllow& allow, int wake) {
  std::string head;
  char buf[4096];
  size_t end;
  // The search covers all bytes so far, since the blank line may be split between two reads. The
  // size is tested before a read, so the head can pass kMaxHead by at most one buffer.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead || !waitFor(fd, POLLIN, kHeadTimeoutMs, wake)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Bytes that came along with the head, such as the start of a request body or of a TLS
  // handshake. They are sent upstream before the relay starts, or they would be lost.
  std::string rest = head.substr(end + 4);
  // Keeps the line end of the last header and drops the blank line. Each remaining line then ends
  // in CRLF, on which the header loop below relies when it uses the result of find unchecked.
  head.resize(end + 2);
  size_t eol = head.find("\r\n");
  auto parts = Split(head.substr(0, eol), " ");
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1."))
    return answer(fd, wake, 400, "Bad Request", "malformed request");
  const std::string &method = parts[0], &target = parts[1];
  std::string host, port, path = "/";
  if (method == "CONNECT") {
    if (!splitHostPort(target, nullptr, host, port))
      return answer(fd, wake, 400, "Bad Request", "CONNECT needs host:port");
  } else if (ToLower(target.substr(0, 7)) == "http://") {
    std::string_view t(target);
    t.remove_prefix(7);
    // A query may follow the host directly: "example.com?q=1" splits into "example.com" and
    // "?q=1", and the path becomes "/?q=1". With neither character present, the path stays "/".
    size_t slash = t.find_first_of("/?");
    std::string_view authority = t.substr(0, slash);
    if (slash != std::string_view::npos) path = std::string(t.substr(slash));
    if (path.starts_with("?")) path = "/" + path;
    // User information is refused; it would otherwise end up in the host name given to dial.
    if (authority.find('@') != std::string_view::npos ||
        !splitHostPort(authority, "80", host, port))
      return answer(fd, wake, 400, "Bad Request", "bad request target");
  } else {
    return answer(fd, wake, 400, "Bad Request", "only CONNECT and http:// requests are proxied");
  }
  Dialed up = dial(allow, host, port, wake);
  if (up.fd < 0)
    return answer(fd, wake, up.status, up.status == 403 ? "Forbidden" : "Bad Gateway", up.why);
  bool ok;
  if (method == "CONNECT") {
    ok = sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n", wake);
  } else {
    std::string out = method + " " + path + " " + parts[2] + "\r\n";
    size_t pos = eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      std::string_view line(head.data() + pos, next - pos);
      if (!hopByHop(line)) out.append(line).append("\r\n");
      pos = next + 2;
    }
    // Asks the server to close after this answer. The relay copies bytes without reading them as
    // HTTP, so a second request on the same connection would be neither judged nor rewritten.
    out += "Connection: close\r\n\r\n";
    ok = sendAll(up.fd, out, wake);
  }
  if (ok && (rest.empty() || sendAll(up.fd, rest, wake))) relay(fd, up.fd, wake);
  ::close(up.fd);
}

// ---- the private folder ----

std::string tempBase() {
  const char* t = getenv("TMPDIR");
  // A relative TMPDIR is passed over: the folder is found again by its path at exit, when the
  // working directory may be another.
  return t && *t == '/' ? t : "/tmp";
}

// Removes a proxy folder: the sockets directly in it, then the folder. Anything else
// inside (or a folder that is not ours) is left alone.
void removeFolder(int base_fd, const std::string& name) {
  struct stat st {};
  // Links are not followed here nor in the open below, so a link bearing a proxy folder's name
  // cannot lead the removal elsewhere.
  if (::fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid())
    return;
  int fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the directory stream owns fd and closedir closes it; on failure it must be closed
  // separately. The final unlinkat fails on a folder that still holds something, which leaves that
  // folder in place.
  if (DIR* d = ::fdopendir(fd)) {
    while (dirent* e = ::readdir(d)) {
      struct stat est {};
      if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(est.st_mode))
        ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
}

struct Folder {
  std::string path;  // empty until made
  std::string base, name;
  // Number of the next socket. It is not reset, so paths do not repeat within the process.
  int next = 0;
};

// Guards folder, including its counter, against threads that open proxies at the same time and
// against the removal at exit.
std::mutex folder_mu;
Folder folder;

void removeOwnFolder() {
  std::lock_guard lock(folder_mu);
  if (folder.path.empty()) return;
  int base = ::open(folder.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  removeFolder(base, folder.name);
  ::close(base);
  // Lets a later nextSocketPath make a new folder in place of using the removed one.
  folder.path.clear();
}

// The private folder of this process (made on first use, removed at exit), and a
// fresh socket path in it. Called with folder_mu held.
Result<std::string> nextSocketPath() {
  if (folder.path.empty()) {
    for (std::string base : {tempBase(), std::string("/tmp")}) {
      std::string dir = Str(base, "/", kFolderPrefix, ::getpid(), "-XXXXXX");
      // Keeps room for "/c", the number, ".sock" and the final zero. With 108 bytes in sun_path
      // the folder's path may have 91, which leaves nine digits for the number. OpenProxy copies
      // the path without a check of its own and depends on this one.
      if (dir.size() + 16 >= sizeof(sockaddr_un{}.sun_path)) continue;
      // mkdtemp writes the chosen letters into dir itself and creates the folder with mode 0700. A
      // failure under TMPDIR moves on to /tmp; a failure in /tmp is final.
      if (!::mkdtemp(dir.data())) {
        if (base == "/tmp") return Err(SysError("command sandbox: proxy folder", dir, errno));
        continue;
      }
      folder.path = dir;
      folder.base = base;
      folder.name = dir.substr(base.size() + 1);
      static bool registered = false;
      // Registered once per process, even if the folder is made again; a failed registration is
      // retried the next time a folder is made.
      if (!registered) registered = std::atexit(removeOwnFolder) == 0;
      break;
    }
    if (folder.path.empty())
      return Err(ErrorKind::kInvalid, "command sandbox: no folder for the proxy's socket");
  }
  return Str(folder.path, "/c", folder.next++, ".sock");
}

// ---- endpoints ----

struct Endpoint {
  // Read by the connection threads without a lock, so it must not change after the acceptor has
  // started.
  ProxyAllow allow;
  std::string path;
  int listen_fd = -1;
  int wake = -1;  // readable once the endpoint closes
  std::atomic<int> active{0};
  std::thread acceptor;

  ~Endpoint() {
    // The descriptors live as long as the last shared owner: the ProxyEndpoint, the acceptor or a
    // connection thread. Thus wake cannot be closed, and its number reused, while a thread still
    // polls it.
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake >= 0) ::close(wake);
  }
};

void acceptLoop(const std::shared_ptr<Endpoint>& ep) {
  for (;;) {
    if (!waitFor(ep->listen_fd, POLLIN, -1, ep->wake)) return;
    int c = ::accept4(ep->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The connection stays pending when descriptors run out, so poll would report it again at
      // once; the pause of a tenth of a second prevents a busy loop.
      if (errno == EMFILE || errno == ENFILE) ::usleep(100000);
      continue;
    }
    // fetch_add gives the count before the addition: the 128th connection sees 127 and passes, the
    // 129th sees 128 and is refused. A refusal must take back what it added, here one count and
    // below both.
    if (ep->active.fetch_add(1) >= kMaxPerEndpoint) {
      ep->active.fetch_sub(1);
      ::close(c);
      continue;
    }
    if (total.fetch_add(1) >= kMaxConnections) {
      total.fetch_sub(1);
      ep->active.fetch_sub(1);
      ::close(c);
      continue;
    }
    // The thread is detached and may outlive the ProxyEndpoint, so it holds its own reference to
    // ep. It gives its counts back after closing the socket, so that they do not fall while the
    // descriptor is still open.
    std::thread([c, ep] {
      serve(c, ep->allow, ep->wake);
      ::close(c);
      ep->active.fetch_sub(1);
      total.fetch_sub(1);
    }).detach();
  }
}

}  // namespace

ProxyEndpoint::ProxyEndpoint(std::shared_ptr<void> impl, std::string path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

ProxyEndpoint::~ProxyEndpoint() {
  // The order matters. The write wakes the waiting threads, and since nobody reads the eventfd it
  // stays readable for all of them. The acceptor is joined before its listening socket is closed,
  // so it never polls a closed descriptor.
  auto ep = std::static_pointer_cast<Endpoint>(impl_);
  uint64_t one = 1;
  (void)!::write(ep->wake, &one, sizeof one);
  if (ep->acceptor.joinable()) ep->acceptor.join();
  // Nothing accepts any more: the socket goes now, the connections' threads end on
  // their own.
  ::close(ep->listen_fd);
  // Keeps the Endpoint destructor, which may run later in a connection thread, from closing the
  // same number again.
  ep->listen_fd = -1;
  ::unlink(ep->path.c_str());
}

Result<std::unique_ptr<ProxyEndpoint>> OpenProxy(ProxyAllow allow) {
  auto ep = std::make_shared<Endpoint>();
  ep->allow = std::move(allow);
  {
    // The lock covers the choice of the path alone; the socket calls below work on this endpoint's
    // own data.
    std::lock_guard lock(folder_mu);
    auto path = nextSocketPath();
    if (!path) return Err(path.error());
    ep->path = *path;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, ep->path.c_str(), ep->path.size() + 1);
  ep->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ep->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ep->wake < 0 || ep->listen_fd < 0)
    return Err(SysError("command sandbox: proxy socket", ep->path, errno));
  if (::bind(ep->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ep->listen_fd, 64) != 0)
    return Err(SysError("command sandbox: proxy listen", ep->path, errno));
  // Started last, when both descriptors are ready and listening. The error returns above therefore
  // have no thread to join, and the Endpoint destructor closes what was opened.
  ep->acceptor = std::thread(acceptLoop, ep);
  // Copied first, because ep is moved from in the next statement.
  std::string path = ep->path;
  return std::unique_ptr<ProxyEndpoint>(new ProxyEndpoint(std::move(ep), std::move(path)));
}

void RemoveStaleProxyFolders() {
  for (const std::string& base : {tempBase(), std::string("/tmp")}) {
    int bfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bfd < 0) continue;
    // closedir closes the descriptor it was given, while bfd is still needed for the removals, so
    // the listing gets a duplicate.
    int dfd = ::dup(bfd);
    DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
    if (!d && dfd >= 0) ::close(dfd);
    // Names are collected first and removed after the listing, so the directory does not change
    // under readdir.
    std::vector<std::string> stale;
    while (d) {
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view name = e->d_name;
      if (!name.starts_with(kFolderPrefix)) continue;
      std::string_view rest = name.substr(kFolderPrefix.size());
      // "velk-proxy-4321-abcdef" gives the owner 4321. The limit of nine digits keeps the number
      // within the range of pid_t.
      size_t dash = rest.find('-');
      std::string digits(rest.substr(0, dash));
      if (dash == std::string_view::npos || digits.empty() ||
          digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
        // An older name without its owner: stale once no one listens on its socket.
        std::string sock = Str(base, "/", name, "/proxy.sock");
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        bool listening = false;
        if (s >= 0 && sock.size() < sizeof a.sun_path) {
          std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
          listening = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        if (s >= 0) ::close(s);
        if (!listening) stale.emplace_back(name);
        continue;
      }
      pid_t pid = static_cast<pid_t>(std::stol(digits));
      if (pid == ::getpid()) continue;
      // Signal 0 only asks whether the process exists. ESRCH alone proves that it is gone; EPERM
      // would mean it runs under another user. Zero is excluded because kill would then address
      // the caller's own process group.
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
    }
    if (d) ::closedir(d);
    for (const auto& name : stale) removeFolder(bfd, name);
    ::close(bfd);
    // When TMPDIR is unset or is /tmp itself, both entries are the same and one pass is enough.
    if (base == "/tmp") break;
  }
}

Status CheckProxyAllowEntry(std::string_view entry) {
  // Goes through the full parser, so a single entry is accepted here by the same rules as in the
  // whole list.
  auto one = ParseProxyAllow({std::string(entry)});
  if (!one) return Err(one.error());
  return {};
}

Result<ProxyAllow> ParseProxyAllow(const std::vector<std::string>& entries) {
  ProxyAllow out;
  if (entries.size() > kMaxAllowEntries)
    return Err(ErrorKind::kInvalid,
               Str("proxy_allow has ", entries.size(), " entries; at most ", kMaxAllowEntries));
  // The first bad entry fails the whole list; no partial result is returned.
  for (const auto& raw : entries) {
    std::string e = TrimSpace(raw);
    auto bad = [&](std::string_view why) {
      return Err(ErrorKind::kInvalid, Str("proxy_allow entry ", Quote(raw), ": ", why));
    };
    if (e.empty()) return bad("empty");
    if (e.size() > 253) return bad("longer than 253 bytes");
    std::string addr = e;
    // -1 means that no length was given, which stands for a single address: 32 or 128 further
    // down.
    int prefix = -1;
    if (size_t slash = e.find('/'); slash != std::string::npos) {
      addr = e.substr(0, slash);
      std::string len = e.substr(slash + 1);
      // At most three digits, so stoi cannot overflow. A number such as 999 passes here and is
      // refused by the range check at the end.
      if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
        return bad("the prefix length after \"/\" is not a number");
      prefix = std::stoi(len);
    }
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
      addr = addr.substr(1, addr.size() - 2);
    ProxyAllow::Net n;
    in_addr a4{};
    if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
      n.family = AF_INET;
      n.v4 = ntohl(a4.s_addr);
      n.prefix = prefix < 0 ? 32 : prefix;
    } else if (::inet_pton(AF_INET6, addr.c_str(), &n.v6) == 1) {
      n.family = AF_INET6;
      n.prefix = prefix < 0 ? 128 : prefix;
    } else if (prefix >= 0) {
      return bad("a network is an IP address and a prefix length, as 10.1.0.0/16 or fd12::/48");
    } else {
      // The same form that dial gives the requested host, so allowed() can compare the two strings
      // directly.
      std::string host = hostKey(addr);
      bool ok = !host.empty() && host.front() != '-' && host.front() != '.';
      for (char c : host)
        ok =
            ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_');
      if (!ok || host.find("..") != std::string::npos)
        return bad("not a host name, an IP address or a network");
      out.hosts.push_back(host);
      continue;
    }
    if (n.prefix > (n.family == AF_INET ? 32 : 128))
      return bad(Str("the prefix length is more than ", n.family == AF_INET ? 32 : 128));
    out.nets.push_back(n);
  }
  return out;
}

}  // namespace velk::sandbox
