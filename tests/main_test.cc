// Process-level tests of the velk binary: options, hand-over, listening, shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/http_client.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string out_text, err_text;

  // Reads both pipes until the child closes them or the time is up.
  void drain(std::chrono::milliseconds limit, const std::string& until = "") {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && (out >= 0 || err >= 0)) {
      if (!until.empty() && out_text.find(until) != std::string::npos) return;
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[k].fd, buf, sizeof buf);
        int& fd = k == 0 ? out : err;
        if (n <= 0) {
          close(fd);
          fd = -1;
        } else {
          (k == 0 ? out_text : err_text).append(buf, n);
        }
      }
    }
  }
  // Waits for the exit status; -1 when it did not end in time (then it is killed).
  int wait(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      drain(10ms);
      if (waitpid(pid, &status, WNOHANG) == pid) {
        drain(200ms);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  ~Proc() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

class VelkProcess : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk_main_XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/bin", 0700));
    // A browser opener that records the address it was asked to open.
    ASSERT_TRUE(fs::WriteFile(dir_ + "/bin/xdg-open",
                              "#!/bin/sh\necho \"$1\" >> " + dir_ + "/opened\n", 0755));
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::unique_ptr<Proc> start(std::vector<std::string> args) {
    process::SpawnOptions o;
    o.argv = {VELK_BINARY};
    for (auto& a : args) o.argv.push_back(a);
    o.env = {{"VELK_HOME", dir_ + "/home"},
             {"VELK_DATA_DIR", dir_ + "/data"},
             {"PATH", dir_ + "/bin:/usr/bin:/bin"}};
    o.dir = dir_;
    o.out = process::Stdio::kPipe;
    o.err = process::Stdio::kPipe;
    auto c = process::Spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    auto p = std::make_unique<Proc>();
    if (c) {
      p->pid = c->pid;
      p->out = c->out;
      p->err = c->err;
    }
    return p;
  }
  // Starts with -no-open and waits for the page address on stdout.
  std::unique_ptr<Proc> startServing(std::vector<std::string> args, int* port) {
    args.insert(args.begin(), "-no-open");
    auto p = start(args);
    p->drain(5000ms, "\n");
    auto at = p->out_text.find("http://127.0.0.1:");
    EXPECT_NE(at, std::string::npos) << p->out_text << p->err_text;
    *port = at == std::string::npos ? 0 : std::atoi(p->out_text.c_str() + at + 17);
    return p;
  }
  std::string opened() {
    auto t = fs::ReadFile(dir_ + "/opened");
    return t ? *t : "";
  }
  int recordedPort() {
    auto t = fs::ReadFile(dir_ + "/data/instance.json");
    if (!t) return -1;
    auto j = ParseJson(*t);
    return j && j->contains("port") ? (*j)["port"].get<int>() : -2;
  }
  std::string dir_;
};

// Listens on 127.0.0.1:port; -1 when the port is taken.
int occupy(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Finds n consecutive free ports and holds them; returns the first.
int occupyRange(int n, std::vector<int>& socks) {
  for (int base = 20000 + (getpid() % 2000) * 10; base < 60000; base += 37) {
    socks.clear();
    for (int p = base; p < base + n; ++p) {
      int s = occupy(p);
      if (s < 0) break;
      socks.push_back(s);
    }
    if (static_cast<int>(socks.size()) == n) return base;
    for (int s : socks) close(s);
  }
  return -1;
}

// A peer on a free port that accepts one connection and then answers the way its
// function says (byte by byte, or not at all) until it is stopped.
class Peer {
 public:
  explicit Peer(std::function<void(int conn, const std::atomic<bool>& stop)> answer) {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(sock_, 4) == 0 &&
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer] {
      pollfd p{sock_, POLLIN, 0};
      while (!stop_ && poll(&p, 1, 20) <= 0) {
      }
      if (stop_) return;
      int conn = accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
      accepted_ = true;
      answer(conn, stop_);
      close(conn);
    });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  int Port() const { return port_; }
  bool WaitAccepted(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         !accepted_ && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    return accepted_;
  }

 private:
  int sock_ = -1, port_ = 0;
  std::atomic<bool> stop_ = false, accepted_ = false;
  std::thread thread_;
};

void sleepUnlessStopped(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  for (auto end = std::chrono::steady_clock::now() + d;
       !stop && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
}

TEST_F(VelkProcess, VersionUsageAndBadOptions) {
  auto v = start({"-version"});
  EXPECT_EQ(v->wait(), 0);
  EXPECT_EQ(v->out_text, "0.3.1\n");
  EXPECT_TRUE(fs::Exists(dir_ + "/data/velk.log"));  // logging starts before options are read

  std::string usage =
      "VELK client 0.3.1\n\nUsage: velk [options]\n\n"
      "  -no-open\n    \tdo not open the browser\n"
      "  -port int\n    \tlocal HTTP port (0 chooses a free port) (default 7460)\n"
      "  -version\n    \tprint version\n"
      "  -workspace string\n    \tworkspace directory\n";
  auto h = start({"-h"});
  EXPECT_EQ(h->wait(), 0);
  EXPECT_EQ(h->err_text, usage);

  for (auto args :
       std::vector<std::vector<std::string>>{{"-bogus"}, {"-port", "abc"}, {"--port"}}) {
    auto p = start(args);
    EXPECT_EQ(p->wait(), 2) << args[0];
    EXPECT_TRUE(p->err_text.ends_with(usage)) << p->err_text;
  }
}

TEST_F(VelkProcess, FatalStartErrors) {
  ASSERT_TRUE(fs::WriteFile(dir_ + "/afile", "x", 0600));
  auto w = start({"-no-open", "-workspace", dir_ + "/afile"});
  EXPECT_EQ(w->wait(), 1);
  EXPECT_NE(w->err_text.find("workspace: workspace must be a directory"), std::string::npos)
      << w->err_text;
  // The root and the system's folders are no workspace, also reached through a link.
  ASSERT_EQ(symlink("/", (dir_ + "/root-link").c_str()), 0);
  for (std::string ws :
       {std::string("/"), std::string("/proc"), std::string("/etc/"), dir_ + "/root-link"}) {
    auto r = start({"-no-open", "-workspace", ws});
    EXPECT_EQ(r->wait(), 1) << ws;
    EXPECT_NE(r->err_text.find("workspace: workspace cannot be a system folder: "),
              std::string::npos)
        << r->err_text;
  }

  // A data folder whose sessions folder cannot be made stops start-up.
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/data", 0700));
  ASSERT_TRUE(fs::WriteFile(dir_ + "/data/sessions", "not a folder", 0600));
  auto s = start({"-no-open", "-port", "0"});
  EXPECT_EQ(s->wait(), 1);
  EXPECT_NE(s->err_text.find("storage: "), std::string::npos) << s->err_text;
  ASSERT_TRUE(fs::Remove(dir_ + "/data/sessions"));

  ASSERT_TRUE(fs::MkdirAll(dir_ + "/home", 0700));
  ASSERT_TRUE(fs::WriteFile(dir_ + "/home/config.json", "{\"model\": 5}", 0600));
  auto c = start({"-no-open", "-port", "0"});
  EXPECT_EQ(c->wait(), 1);
  EXPECT_NE(c->err_text.find("config: invalid config: "), std::string::npos) << c->err_text;
  // The fatal line reaches the log file too, with the time-of-day prefix.
  auto logged = fs::ReadFile(dir_ + "/data/velk.log");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("config: invalid config: "), std::string::npos);
  EXPECT_EQ((*logged)[2], ':');
}

TEST_F(VelkProcess, BusyPortMovesOnAndAllBusyFails) {
  std::vector<int> socks;
  int base = occupyRange(20, socks);
  ASSERT_GT(base, 0);
  auto p = start({"-no-open", "-port", std::to_string(base)});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_NE(p->err_text.find("listen: no free port near " + std::to_string(base)),
            std::string::npos)
      << p->err_text;
  // Free the last port: the service comes up there.
  close(socks.back());
  int port = 0;
  auto ok = startServing({"-port", std::to_string(base)}, &port);
  EXPECT_EQ(port, base + 19);
  EXPECT_EQ(recordedPort(), base + 19);
  kill(ok->pid, SIGTERM);
  EXPECT_EQ(ok->wait(), 0);
  for (size_t i = 0; i + 1 < socks.size(); ++i) close(socks[i]);
}

TEST_F(VelkProcess, SecondStartHandsOverToHealthyInstance) {
  int port = 0;
  auto first = startServing({"-port", "0"}, &port);
  ASSERT_GT(port, 0);
  EXPECT_EQ(recordedPort(), port);
  auto second = start({});
  EXPECT_EQ(second->wait(), 0) << second->err_text;
  EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(recordedPort(), port);  // the first instance's record is untouched

  // A second instance with -no-open skips the check, takes its own port and
  // removes its record when it exits.
  int port2 = 0;
  auto other = startServing({"-port", std::to_string(port)}, &port2);
  EXPECT_NE(port2, port);
  EXPECT_EQ(recordedPort(), port2);
  kill(other->pid, SIGINT);
  EXPECT_EQ(other->wait(), 0);
  EXPECT_EQ(recordedPort(), -1);
  kill(first->pid, SIGINT);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(VelkProcess, StaleRecordIsRemovedAndReplaced) {
  std::vector<int> socks;
  int dead = occupyRange(1, socks);
  close(socks[0]);  // nothing listens there now
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/data", 0700));
  ASSERT_TRUE(
      fs::WriteFile(dir_ + "/data/instance.json", "{\"port\":" + std::to_string(dead) + "}", 0600));
  auto p = start({"-port", "0"});
  // It serves (no hand-over), records its own port and opens the browser on it.
  for (int i = 0; i < 300 && opened().empty(); ++i) std::this_thread::sleep_for(10ms);
  int port = recordedPort();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, dead);
  EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(port) + "\n");
  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->wait(), 0);

  // Records that cannot name a port are ignored by the check and then replaced.
  for (const char* bad : {"{\"port\":0}", "{\"port\":70000}", "not json"}) {
    ASSERT_TRUE(fs::WriteFile(dir_ + "/data/instance.json", bad, 0600));
    int got = 0;
    auto q = startServing({"-port", "0"}, &got);
    EXPECT_EQ(recordedPort(), got) << bad;
    kill(q->pid, SIGTERM);
    EXPECT_EQ(q->wait(), 0);
  }
}

TEST_F(VelkProcess, ShutdownIsBoundedAndSecondSignalDoesNotCutIt) {
  int port = 0;
  auto p = startServing({"-port", "0"}, &port);
  // A connection in the middle of a request holds a worker; shutdown must not wait for it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string partial = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_GT(write(s, partial.data(), partial.size()), 0);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  kill(p->pid, SIGINT);
  std::this_thread::sleep_for(50ms);
  kill(p->pid, SIGINT);
  EXPECT_EQ(p->wait(6000ms), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(recordedPort(), -1);
  close(s);
}

TEST_F(VelkProcess, QuitThenSignalShutsDownOnce) {
  // An MCP server that never answers is still connecting when the quit comes.
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/home", 0700));
  ASSERT_TRUE(fs::WriteFile(dir_ + "/home/config.json",
                            R"({"mcp_servers":{"mute":{"command":"/bin/cat","enabled":true}}})",
                            0600));
  int port = 0;
  auto p = startServing({"-port", "0"}, &port);
  auto page = fs::ReadFile(dir_ + "/data/instance.json");
  ASSERT_TRUE(page);
  // The token is in the served page.
  fakes::HttpClient cli("127.0.0.1", port);
  auto index = cli.Get("/");
  ASSERT_TRUE(index);
  auto at = index->body.find("velk-token\" content=\"");
  ASSERT_NE(at, std::string::npos);
  std::string token = index->body.substr(at + 21, 64);
  auto q = cli.Post("/api/quit", {{"X-VELK-Token", token}}, "", "application/json");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_EQ(q->body, "{\"ok\":true}\n");
  kill(p->pid, SIGINT);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(recordedPort(), -1);
  EXPECT_EQ(p->err_text.find("VELK client ready"), p->err_text.rfind("VELK client ready"));
}

// The check of a running instance has one limit for the whole exchange: a peer that
// sends its answer a byte at a time is given up on, its record removed, and this
// instance serves.
TEST_F(VelkProcess, TrickledAnswerCannotHoldStartUp) {
  Peer peer([](int conn, const std::atomic<bool>& stop) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    for (size_t i = 0; !stop; ++i) {
      char c = i < head.size() ? head[i] : 'x';
      if (send(conn, &c, 1, MSG_NOSIGNAL) != 1) return;
      sleepUnlessStopped(stop, 100ms);
    }
  });
  ASSERT_GT(peer.Port(), 0);
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/data", 0700));
  ASSERT_TRUE(fs::WriteFile(dir_ + "/data/instance.json",
                            "{\"port\":" + std::to_string(peer.Port()) + "}", 0600));
  auto t0 = std::chrono::steady_clock::now();
  auto p = start({"-port", "0"});
  for (int i = 0; i < 1000 && opened().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto took = std::chrono::steady_clock::now() - t0;
  int port = recordedPort();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, peer.Port());
  EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(port) + "\n");
  // 400 ms for the check and 250 ms before the browser opens, with room for a busy
  // machine; the peer alone would hold start-up for as long as it trickles.
  EXPECT_LT(took, 4s);
  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// Before serving begins, an interrupt or a termination signal ends the process at
// once: no listening, no record, no browser.
TEST_F(VelkProcess, SignalDuringStartUpEndsAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    Peer silent([](int, const std::atomic<bool>& stop) { sleepUnlessStopped(stop, 10s); });
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/data", 0700));
    ASSERT_TRUE(fs::WriteFile(dir_ + "/data/instance.json",
                              "{\"port\":" + std::to_string(silent.Port()) + "}", 0600));
    auto p = start({"-port", "0"});
    ASSERT_TRUE(silent.WaitAccepted(5s));  // the check is under way
    kill(p->pid, sig);
    EXPECT_EQ(p->wait(), 128 + sig) << strsignal(sig);
    EXPECT_EQ(p->err_text.find("VELK client ready"), std::string::npos) << p->err_text;
    EXPECT_EQ(recordedPort(), silent.Port());
    EXPECT_EQ(opened(), "");
  }
}

// A serving loop that fails on its own says why in the log. The listening socket is
// shut down from outside through a copy of the descriptor (pidfd_getfd), which makes
// the next accept fail.
TEST_F(VelkProcess, ServingFailureIsLogged) {
  int port = 0;
  auto p = startServing({"-port", "0"}, &port);
  ASSERT_GT(port, 0);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0));
  ASSERT_GE(pidfd, 0) << strerror(errno);
  bool found = false;
  for (int fd = 3; fd < 256 && !found; ++fd) {
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copy < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (getsockname(copy, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 && listening) {
      found = shutdown(copy, SHUT_RDWR) == 0;
    }
    close(copy);
  }
  close(pidfd);
  if (!found) GTEST_SKIP() << "cannot reach the listening socket of the child";
  std::string want = "server: accept tcp 127.0.0.1:" + std::to_string(port) + ": ";
  for (int i = 0; i < 300 && p->err_text.find(want) == std::string::npos; ++i) p->drain(10ms);
  EXPECT_NE(p->err_text.find(want), std::string::npos) << p->err_text;
  auto logged = fs::ReadFile(dir_ + "/data/velk.log");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find(want), std::string::npos);
  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
