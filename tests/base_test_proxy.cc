// The sandbox's HTTP proxy against real networks: each test that needs hosts runs the
// proxy in a network namespace of its own, joined by a virtual cable to a second one
// where the "hosts" live on documentation, private, shared and metadata addresses.
// Tests that cannot make namespaces here are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/text.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

const std::string kPeer = std::string(VELK_TEST_BINDIR) + "/fakes/net_peer";

// Connects to a proxy endpoint's socket; -1 on failure.
int dialEndpoint(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes.
std::string readAll(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// What a CONNECT through the endpoint gives: the proxy's status line, then whatever
// the host sent.
std::string connectThrough(const std::string& endpoint, const std::string& target) {
  int fd = dialEndpoint(endpoint);
  if (fd < 0) return "no endpoint";
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got = readAll(fd, 8s);
  ::close(fd);
  return got;
}

// A proxy in a namespace of its own. Its side: 192.0.2.1 and 2001:db8::1 on the
// cable, a local route for 10.77.0.0/16 on loopback, and a server on port 8080 of
// every one of its own addresses (so a connect that should have been refused shows).
// The hosts' side: the addresses below on its loopback, a server on 8080 and a
// silent listener on 81.
class ProxyNet : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::Exists(kPeer)) GTEST_SKIP() << "no " << kPeer;
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0 ||
        std::system("unshare -rn ip link add v0 type veth peer name v1 >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "network namespaces with virtual cables are not available here";
  }
  void TearDown() override {
    std::filesystem::remove_all(tmp_);
    if (proc_.pid > 0) {
      ::close(proc_.in);
      ::kill(proc_.pid, SIGKILL);
      process::Wait(proc_.pid);
    }
    if (proc_.out >= 0) ::close(proc_.out);
  }

  // Starts the namespaces and the proxy holder with the given proxy_allow entries.
  void start(const std::vector<std::string>& allow) {
    std::string hosts_addrs =
        "198.51.100.7 203.0.113.9 10.1.2.3 172.16.0.5 192.168.1.1 100.64.0.1 "
        "100.100.100.200 169.254.169.254";
    std::string hosts_addrs6 = "2001:db8:1::7 fd12::7 fd00:ec2::254";
    std::string script =
        "set -e\n"
        "ip link set lo up\n"
        "unshare -n sleep 600 & H=$!\n"
        "while [ \"$(readlink /proc/$H/ns/net)\" = \"$(readlink /proc/self/ns/net)\" ]; do "
        "sleep 0.01; done\n"
        "ip link add v0 type veth peer name v1 netns $H\n"
        "ip addr add 192.0.2.1/24 dev v0\n"
        "ip -6 addr add 2001:db8::1/64 dev v0 nodad\n"
        "ip link set v0 up\n"
        "ip route add default via 192.0.2.2\n"
        "ip -6 route add default via 2001:db8::2\n"
        "ip route add local 10.77.0.0/16 dev lo\n"
        "nsenter -t $H -n sh -ec '"
        "ip link set lo up; ip link set v1 up; ip addr add 192.0.2.2/24 dev v1; "
        "ip -6 addr add 2001:db8::2/64 dev v1 nodad; "
        "for a in " +
        hosts_addrs +
        "; do ip addr add $a/32 dev lo; done; "
        "for a in " +
        hosts_addrs6 +
        "; do ip -6 addr add $a/128 dev lo nodad; done; "
        "ip route add default via 192.0.2.1; ip -6 route add default via 2001:db8::1'\n"
        "nsenter -t $H -n '" +
        kPeer + "' serve 8080 >/dev/null &\n" + "nsenter -t $H -n '" + kPeer +
        "' silent 81 >/dev/null &\n" + "'" + kPeer + "' serve 8080 >/dev/null &\n" +
        // Wait until both servers answer before the proxy says it is ready.
        "for i in $(seq 200); do (exec 3<>/dev/tcp/192.0.2.1/8080) 2>/dev/null && "
        "(exec 3<>/dev/tcp/198.51.100.7/8080) 2>/dev/null && break; sleep 0.02; done\n"
        "exec '" +
        kPeer + "' proxy";
    for (const auto& a : allow) script += " '" + a + "'";
    script += "\n";
    process::SpawnOptions o;
    // Pid and mount namespaces too: when the holder ends, every process in there ends.
    o.argv = {"/usr/bin/unshare", "-rnpmf", "--kill-child", "--mount-proc",
              "/bin/bash",        "-c",     script};
    o.env = {{"TMPDIR", tmp_}};
    o.in = process::Stdio::kPipe;
    o.out = process::Stdio::kPipe;
    auto c = process::Spawn(o);
    ASSERT_TRUE(c) << c.error().message;
    proc_ = *c;
    ASSERT_EQ(line(), "ready");
  }

  // One line of the proxy holder's output.
  std::string line() {
    std::string out;
    char ch;
    pollfd p{proc_.out, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(proc_.out, &ch, 1) == 1 && ch != '\n') out += ch;
    return out;
  }
  std::string ask(const std::string& what) {
    std::string l = what + "\n";
    (void)!::write(proc_.in, l.data(), l.size());
    return line();
  }

  std::string tmp_ = [] {
    char t[] = "/tmp/velk_proxy_test_XXXXXX";
    return std::string(::mkdtemp(t));
  }();
  process::Child proc_;
};

// Public hosts pass; private, shared, unique-local, link-local and metadata addresses
// pass only as allowed (a metadata address only when named itself); this machine's
// own addresses never, in any spelling, including one that only a local route makes
// its own.
TEST_F(ProxyNet, AddressesAreJudgedByKindAndByTheKernelsRoutes) {
  start({"10.1.0.0/16", "10.77.0.0/16", "fd00::/8", "169.254.0.0/16", "192.0.2.0/24"});
  std::string ep = ask("open");
  ASSERT_TRUE(ep.starts_with(tmp_ + "/velk-proxy-")) << ep;
  const char* ok = "HTTP/1.1 200 Connection established";
  const char* refused = "HTTP/1.1 403 Forbidden";
  struct {
    const char* target;
    const char* status;
    const char* reached;  // the address the host says it was reached at
  } cases[] = {
      {"198.51.100.7:8080", ok, "198.51.100.7"},
      {"203.0.113.9:8080", ok, "203.0.113.9"},
      {"[2001:db8:1::7]:8080", ok, "2001:db8:1::7"},
      {"10.1.2.3:8080", ok, "10.1.2.3"},           // allowed network
      {"[fd12::7]:8080", ok, "fd12::7"},           // allowed network
      {"172.16.0.5:8080", refused, nullptr},       // private
      {"192.168.1.1:8080", refused, nullptr},      // private
      {"100.64.0.1:8080", refused, nullptr},       // shared
      {"100.100.100.200:8080", refused, nullptr},  // metadata
      {"169.254.169.254:8080", refused, nullptr},  // metadata, inside an allowed network
      {"[fd00:ec2::254]:8080", refused, nullptr},  // metadata, inside an allowed network
      {"[::ffff:172.16.0.5]:8080", refused, nullptr},
      {"[64:ff9b::ac10:5]:8080", refused, nullptr},
      {"[::ac10:5]:8080", refused, nullptr},
      // This machine: loopback, its cable address (allowed as a network, still its
      // own), an address only a local route makes its own, and their IPv6 spellings.
      {"127.0.0.1:8080", refused, nullptr},
      {"[::1]:8080", refused, nullptr},
      {"192.0.2.1:8080", refused, nullptr},
      {"10.77.1.2:8080", refused, nullptr},
      {"[2001:db8::1]:8080", refused, nullptr},
      {"[::ffff:127.0.0.1]:8080", refused, nullptr},
      {"[::ffff:10.77.1.2]:8080", refused, nullptr},
      {"[::127.0.0.1]:8080", refused, nullptr},
      {"[::c000:201]:8080", refused, nullptr},
      {"[64:ff9b::7f00:1]:8080", refused, nullptr},
      {"[64:ff9b::c000:201]:8080", refused, nullptr},
      {"[64:ff9b::a4d:102]:8080", refused, nullptr},
  };
  for (const auto& c : cases) {
    std::string got = connectThrough(ep, c.target);
    EXPECT_TRUE(got.starts_with(c.status)) << c.target << ": " << got;
    if (c.reached)
      EXPECT_NE(got.find(std::string("hello from ") + c.reached + "\n"), std::string::npos)
          << c.target << ": " << got;
    else
      EXPECT_EQ(got.find("hello from"), std::string::npos) << c.target << ": " << got;
  }
  // The absolute-form request is judged the same way.
  int fd = dialEndpoint(ep);
  std::string req = "GET http://10.77.3.4:8080/ HTTP/1.1\r\nHost: 10.77.3.4:8080\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got = readAll(fd, 8s);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden")) << got;
  EXPECT_NE(got.find("is an address of this machine"), std::string::npos) << got;
}

// One command's connections to a host that never answers hold only its own slots,
// and end when its endpoint closes; the next command is served meanwhile.
TEST_F(ProxyNet, ACommandsConnectionsAreItsOwnAndEndWithIt) {
  start({});
  std::string first = ask("open");
  std::vector<int> held;
  const std::string silent = "CONNECT 198.51.100.7:81 HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 130; ++i) {
    int fd = dialEndpoint(first);
    ASSERT_GE(fd, 0) << i;
    (void)!::send(fd, silent.data(), silent.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // The two past the limit are closed at once; the others stay.
  // How many have ended (what the proxy sent them is read and dropped).
  std::vector<bool> ended(held.size());
  auto closedNow = [&] {
    for (size_t i = 0; i < held.size(); ++i) {
      char buf[512];
      ssize_t n = 1;
      while (!ended[i] && (n = ::recv(held[i], buf, sizeof buf, MSG_DONTWAIT)) != 0) {
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) ended[i] = true;  // reset
      }
      if (n == 0) ended[i] = true;
    }
    return static_cast<int>(std::count(ended.begin(), ended.end(), true));
  };
  for (int i = 0; i < 100 && closedNow() < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(closedNow(), 2);

  std::string second = ask("open");
  auto t0 = std::chrono::steady_clock::now();
  std::string got = connectThrough(second, "198.51.100.7:8080");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection established")) << got;
  EXPECT_NE(got.find("hello from 198.51.100.7"), std::string::npos) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The first command ends: every connection it made ends with it, and its socket goes.
  ASSERT_EQ(ask("close 0"), "closed");
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 150 && closedNow() < 130; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(closedNow(), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(fs::Exists(first));
  EXPECT_EQ(dialEndpoint(first), -1);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(connectThrough(second, "203.0.113.9:8080").starts_with("HTTP/1.1 200"));
}

TEST(ProxyAllow, EntriesAreCheckedWithClearErrors) {
  auto good = sandbox::ParseProxyAllow(
      {"10.0.0.0/8", " 192.168.1.20 ", "fd12::/48", "[fd00:ec2::254]", "Git.Corp.Example."});
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->nets.size(), 4u);
  EXPECT_EQ(good->nets[1].prefix, 32);
  EXPECT_EQ(good->nets[3].prefix, 128);
  EXPECT_EQ(good->hosts, std::vector<std::string>{"git.corp.example"});
  struct {
    const char* entry;
    const char* error;
  } bad[] = {
      {"", "proxy_allow entry \"\": empty"},
      {"10.0.0.0/33", "proxy_allow entry \"10.0.0.0/33\": the prefix length is more than 32"},
      {"fd12::/129", "proxy_allow entry \"fd12::/129\": the prefix length is more than 128"},
      {"10.0.0.0/x",
       "proxy_allow entry \"10.0.0.0/x\": the prefix length after \"/\" is not a "
       "number"},
      {"corp/8",
       "proxy_allow entry \"corp/8\": a network is an IP address and a prefix length, as "
       "10.1.0.0/16 or fd12::/48"},
      {"http://x", "proxy_allow entry \"http://x\": the prefix length after \"/\" is not a number"},
      {"a b", "proxy_allow entry \"a b\": not a host name, an IP address or a network"},
      {"-x", "proxy_allow entry \"-x\": not a host name, an IP address or a network"},
  };
  for (const auto& b : bad) {
    auto got = sandbox::ParseProxyAllow({"10.0.0.0/8", b.entry});
    ASSERT_FALSE(got) << b.entry;
    EXPECT_EQ(got.error().message, b.error);
  }
  EXPECT_FALSE(sandbox::ParseProxyAllow(std::vector<std::string>(257, "10.0.0.1")));
}

// The private folders: removed at exit, and those of processes that are gone
// removed at the next start; anything else is left alone.
TEST(ProxyFolders, RemovedAtExitAndWhenTheirOwnerIsGone) {
  char t[] = "/tmp/velk_proxy_dirs_XXXXXX";
  std::string tmp = ::mkdtemp(t);
  // A process that ends normally takes its folder with it.
  process::SpawnOptions o;
  o.argv = {kPeer, "proxy"};
  o.env = {{"TMPDIR", tmp}};
  o.in = process::Stdio::kPipe;
  o.out = process::Stdio::kPipe;
  auto c = process::Spawn(o);
  ASSERT_TRUE(c) << c.error().message;
  (void)!::write(c->in, "open\n", 5);
  std::string out;
  char ch;
  while (!out.ends_with(".sock\n") && !out.ends_with("error") && ::read(c->out, &ch, 1) == 1)
    out += ch;
  EXPECT_NE(out.find(tmp + "/velk-proxy-" + std::to_string(c->pid) + "-"), std::string::npos)
      << out;
  ::close(c->in);
  EXPECT_TRUE(process::Success(process::Wait(c->pid)));
  ::close(c->out);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // Folders of ended processes go; a live one's, an unrelated folder and a link stay.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = Str(tmp, "/velk-proxy-", gone, "-a1b2c3");
  const std::string old = tmp + "/velk-proxy-Xy12ab";  // an older name without its owner
  const std::string live = Str(tmp, "/velk-proxy-", ::getppid(), "-d4e5f6");
  for (const auto& d : {dead, old, live, tmp + "/velk-proxy-keep", tmp + "/other"})
    ASSERT_TRUE(fs::MkdirAll(d, 0700));
  ASSERT_EQ(::mknod((dead + "/c0.sock").c_str(), S_IFSOCK | 0600, 0), 0);
  const std::string link = Str(tmp, "/velk-proxy-", gone, "-link");
  ASSERT_EQ(::symlink((tmp + "/other").c_str(), link.c_str()), 0);
  // The older name is kept while something listens on its socket.
  auto keep = sandbox::OpenProxy({});
  ASSERT_TRUE(keep);
  ASSERT_EQ(::symlink((*keep)->path().c_str(), (tmp + "/velk-proxy-keep/proxy.sock").c_str()), 0);
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  sandbox::RemoveStaleProxyFolders();
  if (saved)
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::Exists(dead));
  EXPECT_FALSE(fs::Exists(old));
  EXPECT_TRUE(fs::Exists(live));
  EXPECT_TRUE(fs::Exists(tmp + "/velk-proxy-keep"));
  EXPECT_TRUE(fs::Exists(tmp + "/other"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::filesystem::remove_all(tmp);
}

}  // namespace
