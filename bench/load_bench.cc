// Load on the real binary over loopback, bounded in time and count, with the model
// service played by the in-process fake. Three parts, each on a fresh velk:
//
//   clients   N clients (one thread and one keep-alive connection each) alternate
//             GET /api/state and GET /api/sessions for S seconds; every answer must
//             be a 200. Reported: requests, rate, p50/p99/max latency per route.
//   streams   N sessions stream a turn at once (500 content chunks, 4 ms apart);
//             every stream must end with "done" and "end" and carry every chunk.
//             Reported: the time until all ended and velk's peak resident set
//             (VmHWM of /proc/<pid>/status).
//   churn     while 4 sessions stream turn after turn, 4 threads create N sessions
//             and delete all but every 20th; afterwards the session list is exactly
//             the streaming sessions and the kept ones, and every turn completed.
//   slow      N connections trickle a request head (a byte every 2 s, no token) while
//             M event streams are open (their turns wait on the model); GET
//             /api/state on fresh connections must still answer. Reported: its
//             latency, p50/max of 50 requests.
//
// Usage: load_bench <path of velk> [--clients N] [--seconds S] [--streams N]
//                   [--sessions N] [--slow N] [--open M]
//                   (defaults 200, 30, 32, 1000, 500, 200)
// Exits 1 on any error, after printing what went wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "fakes/http_client.h"
#include "fakes/velk_child.h"

using namespace velk;
using namespace std::chrono_literals;
using fakes::ChatScript;
using fakes::VelkChild;

namespace {

struct Settings {
  std::string velk;
  int clients = 200;
  int seconds = 30;
  int streams = 32;
  int sessions = 1000;
  int slow = 500;
  int open = 200;
};

constexpr int kStreamChunks = 500;
constexpr auto kChunkGap = 4ms;
constexpr int kChurnStreams = 4;
constexpr int kChurnThreads = 4;
constexpr int kKeepEvery = 20;

std::atomic<int> g_errors = 0;

void fail(const std::string& what) {
  g_errors++;
  std::fprintf(stderr, "error: %s\n", what.c_str());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(p * v.size()));
  return v[std::clamp<size_t>(k, 1, v.size()) - 1];
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A velk with its own folders, configured against the fake.
class Instance {
 public:
  Instance(const Settings& s, fakes::FakeTolm& tolm) {
    std::string tmpl = std::filesystem::temp_directory_path() / "velk_load_bench_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    VelkChild::Options o;
    o.binary = s.velk;
    o.dir = dir_;
    o.base_url = tolm.BaseURL();
    auto v = VelkChild::Start(o);
    if (!v) {
      std::fprintf(stderr, "start velk: %s\n", v.error().message.c_str());
      std::exit(1);
    }
    velk_ = std::move(*v);
    if (!velk_->Setup()) {
      std::fprintf(stderr, "setup failed\n");
      std::exit(1);
    }
    port_ = std::atoi(velk_->base().c_str() + velk_->base().rfind(':') + 1);
  }
  ~Instance() {
    velk_.reset();
    std::filesystem::remove_all(dir_);
  }
  VelkChild& operator*() { return *velk_; }
  VelkChild* operator->() { return velk_.get(); }
  int port() const { return port_; }

 private:
  std::string dir_;
  std::unique_ptr<VelkChild> velk_;
  int port_ = 0;
};

ChatScript pacedTurn(int chunks, std::chrono::milliseconds gap) {
  ChatScript s;
  for (int i = 0; i < chunks; ++i) s.Content("x").Delay(gap);
  s.Usage(10, chunks).Done();
  return s;
}

// One turn in the session, read to its end; false (and an error printed) unless it
// ended with "done" then "end" and carried every chunk.
bool turn(VelkChild& velk, const std::string& id, int chunks) {
  auto ev = velk.Stream("/api/sessions/" + id + "/messages", R"({"text":"go"})", 300s);
  if (ev.status() != 200) {
    fail("stream of " + id + ": status " + std::to_string(ev.status()) + " " + ev.error());
    return false;
  }
  int deltas = 0;
  bool done = false, ended = false;
  std::string problem;
  for (auto [type, data] = ev.Next(); !type.empty(); std::tie(type, data) = ev.Next()) {
    if (type == "delta") deltas++;
    if (type == "done") done = true;
    if (type == "error") problem = data.dump();
    if (type == "end") ended = true;
  }
  if (done && ended && deltas == chunks) return true;
  fail(Str("turn of ", id, ": ", deltas, " of ", chunks, " chunks, done=", done, ", end=", ended,
           " ", problem, ev.error()));
  return false;
}

void clientsPart(const Settings& s, fakes::FakeTolm& tolm) {
  Instance velk(s, tolm);
  for (int i = 0; i < 20; ++i)
    if (velk->NewSession().empty()) fail("creating the sessions to list");
  const char* paths[] = {"/api/state", "/api/sessions"};
  std::vector<std::vector<double>> lat[2];
  lat[0].resize(s.clients);
  lat[1].resize(s.clients);
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds) + 10s;
  std::vector<std::thread> threads;
  for (int c = 0; c < s.clients; ++c) {
    threads.emplace_back([&, c] {
      fakes::HttpClient cli("127.0.0.1", velk.port());
      cli.SetKeepAlive(true);
      cli.SetTimeout(30s);
      fakes::HttpHeaders h = {{"X-VELK-Token", velk->token()}};
      ready++;
      while (!go) std::this_thread::sleep_for(1ms);
      for (int n = c; std::chrono::steady_clock::now() < end; ++n) {
        int k = n % 2;
        auto t0 = std::chrono::steady_clock::now();
        auto r = cli.Get(paths[k], h);
        double us = since(t0) * 1e6;
        if (!r) {
          fail(std::string(paths[k]) + ": " + r.error().message);
        } else if (r->status != 200) {
          fail(std::string(paths[k]) + ": status " + std::to_string(r->status));
        } else {
          lat[k][c].push_back(us);
        }
      }
    });
  }
  while (ready < s.clients) std::this_thread::sleep_for(1ms);
  end = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds);
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double wall = since(t0);
  std::printf("clients: %d clients for %d s, %d errors, velk peak RSS %ld kB\n", s.clients,
              s.seconds, g_errors.load(), velk->StatusKB("VmHWM"));
  std::printf("| route | requests | per second | p50 | p99 | max |\n|---|---|---|---|---|---|\n");
  for (int k = 0; k < 2; ++k) {
    std::vector<double> all;
    for (auto& v : lat[k]) all.insert(all.end(), v.begin(), v.end());
    std::printf("| GET %s | %zu | %.0f | %.2f ms | %.2f ms | %.2f ms |\n", paths[k], all.size(),
                all.size() / wall, percentile(all, 0.5) / 1e3, percentile(all, 0.99) / 1e3,
                all.empty() ? NAN : *std::max_element(all.begin(), all.end()) / 1e3);
  }
}

void streamsPart(const Settings& s, fakes::FakeTolm& tolm) {
  Instance velk(s, tolm);
  long idle = velk->StatusKB("VmRSS");
  std::vector<std::string> ids;
  for (int i = 0; i < s.streams; ++i) ids.push_back(velk->NewSession());
  for (int i = 0; i < s.streams; ++i) tolm.PushChat(pacedTurn(kStreamChunks, kChunkGap));
  std::atomic<int> complete = 0;
  std::vector<std::thread> threads;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& id : ids)
    threads.emplace_back([&, id] { complete += turn(*velk, id, kStreamChunks); });
  for (auto& t : threads) t.join();
  double wall = since(t0);
  std::printf(
      "streams: %d of %d turns complete (%d chunks each, %lld ms apart) in %.2f s; velk RSS "
      "idle %ld kB, peak (VmHWM) %ld kB\n",
      complete.load(), s.streams, kStreamChunks, static_cast<long long>(kChunkGap.count()), wall,
      idle, velk->StatusKB("VmHWM"));
  if (complete != s.streams) fail("not every stream completed");
}

void churnPart(const Settings& s, fakes::FakeTolm& tolm) {
  Instance velk(s, tolm);
  std::vector<std::string> streaming;
  for (int i = 0; i < kChurnStreams; ++i) streaming.push_back(velk->NewSession());
  std::atomic<bool> churning = true;
  std::atomic<int> turns = 0, turns_ok = 0;
  std::vector<std::thread> streamers;
  for (const auto& id : streaming) {
    streamers.emplace_back([&, id] {
      // Turn after turn until the churn is over (each about half a second).
      while (churning) {
        tolm.PushChat(pacedTurn(50, 10ms));
        turns++;
        turns_ok += turn(*velk, id, 50);
      }
    });
  }
  std::mutex mu;
  std::set<std::string> kept;
  std::atomic<int> next = 0, created = 0, deleted = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurnThreads; ++t) {
    churners.emplace_back([&] {
      for (int n; (n = next++) < s.sessions;) {
        std::string id = velk->NewSession();
        if (id.empty()) {
          fail("create session " + std::to_string(n));
          continue;
        }
        created++;
        if (n % kKeepEvery == 0) {
          std::lock_guard lock(mu);
          kept.insert(id);
          continue;
        }
        auto r = velk->Call("DELETE", "/api/sessions/" + id);
        if (r.status != 200) fail("delete " + id + ": " + std::to_string(r.status) + " " + r.body);
        deleted++;
        if (velk->Call("GET", "/api/sessions/" + id).status != 404)
          fail("deleted session " + id + " still answers");
      }
    });
  }
  for (auto& t : churners) t.join();
  double wall = since(t0);
  churning = false;
  for (auto& t : streamers) t.join();

  std::set<std::string> want(kept.begin(), kept.end());
  want.insert(streaming.begin(), streaming.end());
  std::set<std::string> listed;
  auto list = velk->Call("GET", "/api/sessions").json();
  for (const auto& item : list["sessions"]) listed.insert(item["id"].get<std::string>());
  if (listed != want)
    fail(Str("the list holds ", listed.size(), " sessions, ", want.size(), " expected"));
  for (const auto& id : want) {
    if (!listed.contains(id)) fail("lost session " + id);
  }
  for (const auto& id : listed) {
    if (!want.contains(id)) fail("deleted session listed: " + id);
  }
  std::printf(
      "churn: %d sessions created and %d deleted in %.2f s (%.0f a second) while %d sessions "
      "streamed %d turns (%d complete); listed afterwards: %zu, expected %zu\n",
      created.load(), deleted.load(), wall, (created + deleted) / wall, kChurnStreams, turns.load(),
      turns_ok.load(), listed.size(), want.size());
  if (turns_ok != turns) fail("not every turn completed during the churn");
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends req on a fresh connection and reads until text appears; false when it does not
// within 5 s. The connection stays open in *fd when fd is given.
bool exchange(int port, const std::string& req, const std::string& text, int* fd = nullptr) {
  int s = connectTo(port);
  if (s < 0) return false;
  bool ok = send(s, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  std::string got;
  char buf[4096];
  while (ok && got.find(text) == std::string::npos) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0)
      ok = false;
    else
      got.append(buf, n);
  }
  if (fd && ok)
    *fd = s;
  else
    close(s);
  return ok;
}

void slowPart(const Settings& s, fakes::FakeTolm& tolm) {
  Instance velk(s, tolm);
  const std::string host = "Host: 127.0.0.1\r\nX-VELK-Token: " + velk->token() + "\r\n";
  std::vector<int> streams;
  for (int i = 0; i < s.open; ++i) {
    std::string id = velk->NewSession();
    tolm.PushChat(ChatScript().Content("x").Hang());
    std::string body = R"({"text":"wait"})";
    std::string req = "POST /api/sessions/" + id + "/messages HTTP/1.1\r\n" + host +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = -1;
    if (!exchange(velk.port(), req, "event: ready", &fd))
      fail("opening stream " + id);
    else
      streams.push_back(fd);
  }
  // Half-open requests: the first bytes of a head, then one more byte every 2 s.
  std::vector<int> slow;
  for (int i = 0; i < s.slow; ++i) {
    int fd = connectTo(velk.port());
    if (fd < 0) {
      fail("connecting slow client " + std::to_string(i));
      continue;
    }
    (void)send(fd, "GET /api/state HTTP/1.1\r\nX", 27, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) (void)send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 200 && trickling; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < 50 && failed < 3; ++i) {  // a server that is stuck stays stuck
    auto t0 = std::chrono::steady_clock::now();
    bool ok = exchange(velk.port(), "GET /api/state HTTP/1.1\r\n" + host + "\r\n", "\r\n\r\n");
    if (ok)
      ms.push_back(since(t0) * 1e3);
    else
      ++failed;
    std::this_thread::sleep_for(20ms);
  }
  trickling = false;
  trickle.join();
  std::printf(
      "slow: %d trickling connections and %zu open streams; GET /api/state: %zu of 50 answered, "
      "p50 %.2f ms, max %.2f ms; velk peak RSS %ld kB\n",
      s.slow, streams.size(), ms.size(), ms.empty() ? NAN : percentile(ms, 0.5),
      ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end()), velk->StatusKB("VmHWM"));
  if (failed) fail(std::to_string(failed) + " of 50 requests for /api/state went unanswered");
  for (int fd : slow) close(fd);
  for (int fd : streams) close(fd);
  tolm.Release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: load_bench <velk> [--clients N] [--seconds S] [--streams N] "
                 "[--sessions N] [--slow N] [--open M]\n");
    return 2;
  }
  Settings s;
  s.velk = std::filesystem::absolute(argv[1]);
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (flag == "--clients")
      s.clients = v;
    else if (flag == "--seconds")
      s.seconds = v;
    else if (flag == "--streams")
      s.streams = v;
    else if (flag == "--sessions")
      s.sessions = v;
    else if (flag == "--slow")
      s.slow = v;
    else if (flag == "--open")
      s.open = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (s.sessions / kKeepEvery + kChurnStreams >= 100) {
    std::fprintf(stderr, "--sessions keeps more than the list shows (100)\n");
    return 2;
  }
  fakes::FakeTolm tolm;
  tolm.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
  clientsPart(s, tolm);
  streamsPart(s, tolm);
  churnPart(s, tolm);
  // Last: the model requests it leaves hanging are released only at its end.
  slowPart(s, tolm);
  if (g_errors > 0) {
    std::printf("FAILED: %d errors\n", g_errors.load());
    return 1;
  }
  std::printf("ok: no errors\n");
  return 0;
}
