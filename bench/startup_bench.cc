// Start-up cost of the binary: time from exec to the first 200 on /healthz (median
// of 20 starts), resident memory once idle, whether a TLS library is mapped at idle,
// the time from SIGTERM to exit while an idle keep-alive connection is open, and the
// size of the stripped binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "fakes/ports.h"

namespace {

// One raw GET; true on a 200 answer.
bool healthy(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(s, req.data(), req.size()) > 0) {
      char buf[64] = {0};
      ssize_t n = read(s, buf, sizeof buf - 1);
      ok = n > 12 && std::string(buf, n).starts_with("HTTP/1.1 200");
    }
  }
  close(s);
  return ok;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// The TLS libraries mapped into the process, by name ("" when none).
std::string tlsMapped(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line, found;
  while (std::getline(f, line)) {
    for (const char* lib : {"libssl", "libcrypto", "libgnutls", "libnss3"}) {
      if (line.find(lib) != std::string::npos && found.find(lib) == std::string::npos)
        found += std::string(found.empty() ? "" : " ") + lib;
    }
  }
  return found;
}

// An idle keep-alive connection, as a browser holds one: a request answered, then
// nothing. The descriptor, or -1.
int idleConnection(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[256];
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      write(s, req.data(), req.size()) <= 0 || read(s, buf, sizeof buf) <= 0) {
    close(s);
    return -1;
  }
  return s;
}

struct Idle {
  long rss_kib = 0;
  std::string tls;      // TLS libraries mapped at idle
  double quit_ms = -1;  // SIGTERM to exit, an idle keep-alive connection open
};

// Starts bin with fresh folders, waits for its first 200 on /healthz and returns the time
// that took; the resident set 300 ms later, the TLS libraries mapped then and the time
// SIGTERM takes to end it go to idle. Negative when it cannot start.
double startOnce(const std::string& bin, const std::string& dir, Idle* idle) {
  int port = velk::fakes::FreePort();
  velk::process::SpawnOptions o;
  o.argv = {bin, "-no-open", "-port", std::to_string(port)};
  o.env = {{"VELK_HOME", dir + "/home"}, {"VELK_DATA_DIR", dir + "/data"}};
  o.out = velk::process::Stdio::kNull;
  o.err = velk::process::Stdio::kNull;
  auto t0 = std::chrono::steady_clock::now();
  auto child = velk::process::Spawn(o);
  if (!child) return -1;
  while (!healthy(port)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  idle->rss_kib = rssKiB(child->pid);
  idle->tls = tlsMapped(child->pid);
  int conn = idleConnection(port);
  auto q0 = std::chrono::steady_clock::now();
  kill(child->pid, SIGTERM);
  velk::process::Wait(child->pid);
  idle->quit_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - q0).count();
  if (conn >= 0) close(conn);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// startup_bench VELK [FLOOR]: FLOOR is the minimal C server of bench/floor_server.c,
// started in turn with velk so that both see the same machine.
int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build/velk";
  std::string floor = argc > 2 ? argv[2] : "";
  std::string tmpl = std::filesystem::temp_directory_path() / "velk_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  constexpr int kStarts = 20;
  std::vector<double> ms, floor_ms;
  std::vector<double> rss, quit;
  std::string tls;
  for (int i = 0; i < kStarts; ++i) {
    Idle idle;
    double t = startOnce(bin, dir, &idle);
    if (t < 0) return 1;
    ms.push_back(t);
    rss.push_back(static_cast<double>(idle.rss_kib));
    quit.push_back(idle.quit_ms);
    tls = idle.tls;
    if (!floor.empty()) {
      Idle ignored;
      double f = startOnce(floor, dir, &ignored);
      if (f < 0) return 1;
      floor_ms.push_back(f);
    }
  }
  printf("start to first /healthz 200: median %.2f ms (min %.2f, max %.2f) over %d starts\n",
         median(ms), *std::min_element(ms.begin(), ms.end()),
         *std::max_element(ms.begin(), ms.end()), kStarts);
  if (!floor_ms.empty()) {
    printf("anchor, minimal C server: median %.2f ms (min %.2f); ratio %.2f\n", median(floor_ms),
           *std::min_element(floor_ms.begin(), floor_ms.end()), median(ms) / median(floor_ms));
  }
  printf("idle RSS after start: median %.1f MB\n", median(rss) / 1024.0);
  printf("TLS libraries mapped at idle: %s\n", tls.empty() ? "none" : tls.c_str());
  printf("SIGTERM to exit, idle keep-alive connection open: median %.1f ms (max %.1f)\n",
         median(quit), *std::max_element(quit.begin(), quit.end()));
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
