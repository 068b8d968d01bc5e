// The run stream of the HTTP API through the real binary, with the model service
// played by the in-process fake.
//
// Relay: turns whose answer is 10,000 one-letter content chunks. The CPU time of the
// velk process during a turn (utime + stime from /proc) per chunk, against the bench's
// own reading thread reading the same answer straight from the fake. Then paced turns
// (one chunk a millisecond, the pace of a fast model) whose chunks carry the fake's
// clock at the moment each was written: arrival minus that time, through velk and
// straight from the fake, so the difference is what velk adds. A last anchor is the
// cost of the step the relay takes per event: one thread handing an event to another
// and waiting until it was taken.
//
// Concurrency: 16 sessions each streaming a turn of 2,000 chunks at once, one client
// thread per stream; every stream must end. Reported: the longest silence within a
// stream, when the slowest stream got its headers and first chunk, the total time and
// velk's peak resident set (VmHWM).
//
// Usage: api_bench <path of velk> [relay|concurrent]   (both parts by default)
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"

using namespace velk;
using namespace std::chrono_literals;
using fakes::ChatScript;

namespace {

constexpr int kChunks = 10000;
constexpr int kTurns = 5;
constexpr int kFixedTurns = 10;  // 1-chunk turns whose CPU time is taken as a turn's fixed cost
constexpr int kHandoffs = 20000;
constexpr int kSessions = 16;
constexpr int kSessionChunks = 2000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The p-th fraction of v (nearest rank).
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(p * v.size()));
  return v[std::clamp<size_t>(k, 1, v.size()) - 1];
}

// An event stream (velk's run stream or the fake's chat stream), block by block,
// each stamped with the time the read that completed it returned.
class Blocks {
 public:
  explicit Blocks(std::unique_ptr<http::Response> r) : resp_(std::move(r)) {}
  // The next block ("event: ...\ndata: ..."), or nullopt at the end of the body.
  std::optional<std::string> Next(int64_t* arrived) {
    for (;;) {
      auto end = buf_.find("\n\n", at_);
      if (end != std::string::npos) {
        std::string block = buf_.substr(at_, end - at_);
        at_ = end + 2;
        *arrived = arrived_;
        return block;
      }
      buf_.erase(0, at_);
      at_ = 0;
      char tmp[16 << 10];
      auto n = resp_->Read(tmp, sizeof tmp);
      if (!n) {
        error_ = n.error().message;
        return std::nullopt;
      }
      if (*n == 0) return std::nullopt;
      arrived_ = nowNs();
      buf_.append(tmp, *n);
    }
  }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<http::Response> resp_;
  std::string buf_;
  size_t at_ = 0;
  int64_t arrived_ = 0;
  std::string error_;
};

// "event: <type>\ndata: <json>" split in its two parts.
std::pair<std::string, std::string> splitEvent(const std::string& block) {
  std::string type, data;
  for (auto& line : Split(block, "\n")) {
    if (line.starts_with("event: ")) type = line.substr(7);
    if (line.starts_with("data: ")) data = line.substr(6);
  }
  return {type, data};
}

// The velk binary as a child process with its own home and data folders.
class Velk {
 public:
  Velk(const std::string& binary, const std::string& base_url) {
    std::string tmpl = std::filesystem::temp_directory_path() / "velk_api_bench_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    process::SpawnOptions o;
    o.argv = {binary, "-no-open", "-port", "0"};
    o.env = {{"VELK_HOME", dir_ + "/home"},
             {"VELK_DATA_DIR", dir_ + "/data"},
             {"VELK_BASE_URL", base_url},
             {"PATH", "/usr/bin:/bin"}};
    o.dir = dir_;
    o.out = process::Stdio::kPipe;
    o.err = process::Stdio::kNull;
    auto c = process::Spawn(o);
    if (!c) {
      std::fprintf(stderr, "spawn velk: %s\n", c.error().message.c_str());
      std::exit(1);
    }
    pid_ = c->pid;
    std::string out;
    char buf[256];
    while (out.find('\n') == std::string::npos) {
      ssize_t n = read(c->out, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "velk printed no address\n");
        std::exit(1);
      }
      out.append(buf, n);
    }
    close(c->out);
    base_ = TrimSpace(out.substr(0, out.find('\n')));
    std::string page = call("GET", "/").second;
    auto at = page.find("velk-token\" content=\"");
    if (at == std::string::npos) {
      std::fprintf(stderr, "no token in the page of %s\n", base_.c_str());
      std::exit(1);
    }
    token_ = page.substr(at + 21, 64);
  }
  ~Velk() {
    client_.reset();
    kill(pid_, SIGTERM);
    process::Wait(pid_);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::pair<int, std::string> call(const std::string& method, const std::string& path,
                                   std::optional<std::string> body = std::nullopt) {
    http::Request req{method, base_ + path, {{"X-VELK-Token", token_}}, body};
    if (body) req.headers.push_back({"Content-Type", "application/json"});
    auto r = client_->Send(Context::WithTimeout(Context::Background(), 30s), req);
    if (!r) return {0, r.error().message};
    std::string out;
    (void)(*r)->ReadAll(out, 64 << 20);
    return {(*r)->status(), out};
  }

  void setup() {
    auto [st, body] = call("POST", "/api/setup", R"({"api_key":"sk-test-123456789"})");
    if (st != 200) {
      std::fprintf(stderr, "setup: %d %s\n", st, body.c_str());
      std::exit(1);
    }
  }

  std::string newSession() {
    auto [st, body] = call("POST", "/api/sessions", "{}");
    auto j = ParseJson(body);
    if (st != 200 || !j || !(*j)["id"].is_string()) {
      std::fprintf(stderr, "new session: %d %s\n", st, body.c_str());
      std::exit(1);
    }
    return (*j)["id"];
  }

  Blocks send(const std::string& session, const std::string& text) {
    http::Request req{"POST",
                      base_ + "/api/sessions/" + session + "/messages",
                      {{"X-VELK-Token", token_}, {"Content-Type", "application/json"}},
                      Dump(Json{{"text", text}})};
    auto r = client_->Send(Context::WithTimeout(Context::Background(), 120s), req);
    if (!r || (*r)->status() != 200) {
      std::fprintf(stderr, "send: %s\n", r ? "status not 200" : r.error().message.c_str());
      std::exit(1);
    }
    return Blocks(std::move(*r));
  }

  // utime + stime of the whole process (every thread, live or gone), in seconds.
  double cpu() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    return ticks / sysconf(_SC_CLK_TCK);
  }

  // A "Vm..." line of /proc/<pid>/status in kB.
  long statusKB(const std::string& name) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
    return -1;
  }

 private:
  std::string dir_, base_, token_;
  pid_t pid_ = -1;
  std::unique_ptr<http::Client> client_ = std::make_unique<http::Client>();
};

ChatScript plainScript(int chunks) {
  ChatScript s;
  for (int i = 0; i < chunks; ++i) s.Content("x");
  s.Usage(10, chunks).Done();
  return s;
}

ChatScript pacedScript(int chunks) {
  ChatScript s;
  for (int i = 0; i < chunks; ++i) {
    s.Stamped();
    s.Delay(1ms);
  }
  s.Usage(10, chunks).Done();
  return s;
}

struct Turn {
  double wall = 0;        // seconds, from the request to the end of the stream
  double client_cpu = 0;  // the reading thread's CPU seconds
  double velk_cpu = 0;    // the velk process's CPU seconds (through velk only)
  int chunks = 0;
  std::vector<double> latency;  // µs from the fake's write to the reader, stamped turns
  bool complete = false;        // saw "done" then "end" (velk) or "[DONE]" (direct)
  std::string problem;
};

// A stamped chunk's arrival minus the fake's clock at its write, in µs.
void noteLatency(Turn& t, const std::string& text, int64_t arrived) {
  if (text.size() < 10) return;
  t.latency.push_back((arrived - std::stoll(text)) / 1e3);
}

// The fake's chat stream read straight, as velk's model client would.
Turn direct(fakes::FakeTolm& fake, http::Client& client, ChatScript script) {
  fake.PushChat(std::move(script));
  Turn t;
  int64_t w0 = nowNs();
  double c0 = threadCPU();
  auto r = client.Send(Context::WithTimeout(Context::Background(), 120s),
                       {"POST",
                        fake.BaseURL() + "/chat/completions",
                        {{"Content-Type", "application/json"}},
                        std::string("{}")});
  if (!r) {
    t.problem = r.error().message;
    return t;
  }
  Blocks b(std::move(*r));
  int64_t arrived;
  while (auto block = b.Next(&arrived)) {
    if (!block->starts_with("data: ")) continue;
    std::string data = block->substr(6);
    if (data == "[DONE]") {
      t.complete = true;
      continue;
    }
    auto j = ParseJson(data);
    if (!j || (*j)["choices"].empty()) continue;
    const Json& delta = (*j)["choices"][0]["delta"];
    if (!delta.contains("content")) continue;
    t.chunks++;
    noteLatency(t, delta["content"].get<std::string>(), arrived);
  }
  t.client_cpu = threadCPU() - c0;
  t.wall = (nowNs() - w0) / 1e9;
  if (!b.error().empty()) t.problem = b.error();
  return t;
}

// One turn through velk in a fresh session.
Turn relayed(fakes::FakeTolm& fake, Velk& velk, ChatScript script) {
  std::string session = velk.newSession();
  fake.PushChat(std::move(script));
  Turn t;
  double v0 = velk.cpu();
  int64_t w0 = nowNs();
  double c0 = threadCPU();
  Blocks b = velk.send(session, "stream please");
  int64_t arrived;
  bool done = false;
  while (auto block = b.Next(&arrived)) {
    auto [type, data] = splitEvent(*block);
    if (type == "delta") {
      t.chunks++;
      auto j = ParseJson(data);
      if (j) noteLatency(t, (*j)["text"].get<std::string>(), arrived);
    } else if (type == "done") {
      done = true;
    } else if (type == "error") {
      t.problem = data;
    } else if (type == "end") {
      t.complete = done;
    }
  }
  t.client_cpu = threadCPU() - c0;
  t.wall = (nowNs() - w0) / 1e9;
  t.velk_cpu = velk.cpu() - v0;
  if (!b.error().empty()) t.problem = b.error();
  return t;
}

bool check(const Turn& t, int chunks, const char* what) {
  if (t.complete && t.chunks == chunks && t.problem.empty()) return true;
  std::fprintf(stderr, "%s: %d of %d chunks, complete=%d, %s\n", what, t.chunks, chunks, t.complete,
               t.problem.c_str());
  return false;
}

// A row: the median over the turns, with the smallest and largest.
void row(const std::string& name, const std::vector<double>& v) {
  // Width in characters, not bytes: the names hold "µ".
  std::string padded = name + std::string(std::max<int>(0, 52 - RuneCount(name)), ' ');
  std::printf("| %s | %9.2f | %9.2f | %9.2f |\n", padded.c_str(), median(v),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

void header() {
  std::printf("| %-52s | %9s | %9s | %9s |\n", "measure", "median", "min", "max");
  std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str());
}

// What one event costs when a thread hands it to another and waits until it was taken:
// CPU of the whole process and wall time per round trip, in µs.
std::pair<double, double> handoff() {
  std::mutex mu;
  std::condition_variable cv;
  int queued = 0, taken = 0;
  timespec c0, c1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  int64_t w0 = nowNs();
  std::thread writer([&] {
    std::unique_lock lock(mu);
    for (int i = 0; i < kHandoffs; ++i) {
      cv.wait(lock, [&] { return queued > taken; });
      taken++;
      cv.notify_all();
    }
  });
  for (int i = 0; i < kHandoffs; ++i) {
    std::unique_lock lock(mu);
    queued++;
    cv.notify_all();
    cv.wait(lock, [&] { return taken == queued; });
  }
  writer.join();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
  return {cpu / kHandoffs * 1e6, (nowNs() - w0) / 1e3 / kHandoffs};
}

int relay(const std::string& binary) {
  fakes::FakeTolm fake;
  fake.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
  Velk velk(binary, fake.BaseURL());
  velk.setup();
  http::Client client;
  const ChatScript plain = plainScript(kChunks), paced = pacedScript(kChunks);

  std::vector<double> d_wall, d_cpu, v_wall, v_cpu, v_client, fixed, v_net;
  std::vector<double> dp50, dp99, dmax, vp50, vp99, vmax, add50, add99, vp_cpu, vp_wall, dp_cpu,
      vp_client;
  std::vector<double> hand_cpu, hand_wall;
  bool ok = true;
  // Warm-up: connections, the session store and the skills listing.
  ok &= check(relayed(fake, velk, plainScript(100)), 100, "warm-up");
  for (int i = 0; i < kTurns; ++i) {
    Turn d = direct(fake, client, plain);
    Turn v = relayed(fake, velk, plain);
    double fixed_cpu = 0;
    for (int k = 0; k < kFixedTurns; ++k) {
      Turn one = relayed(fake, velk, plainScript(1));
      ok &= check(one, 1, "velk 1");
      fixed_cpu += one.velk_cpu / kFixedTurns;
    }
    Turn dp = direct(fake, client, paced);
    Turn vp = relayed(fake, velk, paced);
    ok &= check(d, kChunks, "direct") && check(v, kChunks, "velk") &&
          check(dp, kChunks, "direct paced") && check(vp, kChunks, "velk paced");
    d_wall.push_back(d.wall * 1e3);
    d_cpu.push_back(d.client_cpu / kChunks * 1e6);
    v_wall.push_back(v.wall * 1e3);
    v_cpu.push_back(v.velk_cpu / kChunks * 1e6);
    v_client.push_back(v.client_cpu / kChunks * 1e6);
    fixed.push_back(fixed_cpu * 1e3);
    v_net.push_back((v.velk_cpu - fixed_cpu) / kChunks * 1e6);
    dp50.push_back(percentile(dp.latency, 0.5));
    dp99.push_back(percentile(dp.latency, 0.99));
    dmax.push_back(percentile(dp.latency, 1));
    vp50.push_back(percentile(vp.latency, 0.5));
    vp99.push_back(percentile(vp.latency, 0.99));
    vmax.push_back(percentile(vp.latency, 1));
    add50.push_back(vp50.back() - dp50.back());
    add99.push_back(vp99.back() - dp99.back());
    vp_cpu.push_back(vp.velk_cpu / kChunks * 1e6);
    dp_cpu.push_back(dp.client_cpu / kChunks * 1e6);
    vp_client.push_back(vp.client_cpu / kChunks * 1e6);
    auto [hc, hw] = handoff();
    hand_cpu.push_back(hc);
    hand_wall.push_back(hw);
    vp_wall.push_back(vp.wall * 1e3);
  }

  std::printf("\nRelay: %d content chunks per turn, %d turns (median, min, max over turns)\n\n",
              kChunks, kTurns);
  header();
  row("anchor: read straight from the fake, wall (ms)", d_wall);
  row("anchor: reader's CPU per chunk (µs)", d_cpu);
  row("through velk, wall (ms)", v_wall);
  row("through velk, velk's CPU per chunk (µs)", v_cpu);
  row("through velk, reader's CPU per chunk (µs)", v_client);
  row("velk's CPU for a 1-chunk turn (ms)", fixed);
  row("velk's CPU per chunk, 1-chunk turn taken off (µs)", v_net);
  std::printf("\nPaced: one chunk a millisecond; from the fake's write to the reader\n\n");
  header();
  row("anchor: straight from the fake, p50 (µs)", dp50);
  row("anchor: straight from the fake, p99 (µs)", dp99);
  row("anchor: straight from the fake, max (µs)", dmax);
  row("through velk, p50 (µs)", vp50);
  row("through velk, p99 (µs)", vp99);
  row("through velk, max (µs)", vmax);
  row("added by velk, p50 (µs)", add50);
  row("added by velk, p99 (µs)", add99);
  row("anchor: reader's CPU per chunk (µs)", dp_cpu);
  row("through velk, reader's CPU per chunk (µs)", vp_client);
  row("through velk, wall (ms)", vp_wall);
  row("through velk, velk's CPU per chunk (µs)", vp_cpu);
  std::printf(
      "\nAnchor: %d round trips of an event between two threads of this process, through a\n"
      "mutex and a condition variable (queue, wake the writer, wait until written)\n\n",
      kHandoffs);
  header();
  row("CPU of both threads per round trip (µs)", hand_cpu);
  row("wall per round trip (µs)", hand_wall);
  return ok ? 0 : 1;
}

struct Stream {
  int chunks = 0;
  bool complete = false;
  double max_gap = 0;  // ms between two consecutive reads that brought events
  double headers = 0;  // seconds from the start to the answer's headers
  double first = 0;    // ... to the first chunk
  double finished = 0;
  std::string problem;
};

int concurrent(const std::string& binary) {
  fakes::FakeTolm fake;
  fake.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
  Velk velk(binary, fake.BaseURL());
  velk.setup();
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(velk.newSession());
  const ChatScript script = plainScript(kSessionChunks);
  for (int i = 0; i < kSessions; ++i) fake.PushChat(script);
  long rss0 = velk.statusKB("VmRSS");
  double v0 = velk.cpu();

  std::vector<Stream> streams(kSessions);
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  int64_t t0 = 0;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      Stream& s = streams[i];
      Blocks b = velk.send(sessions[i], "stream please");
      s.headers = (nowNs() - t0) / 1e9;
      int64_t arrived, last = nowNs();
      bool done = false;
      while (auto block = b.Next(&arrived)) {
        s.max_gap = std::max(s.max_gap, (arrived - last) / 1e6);
        last = arrived;
        auto [type, data] = splitEvent(*block);
        if (type == "delta" && s.chunks++ == 0) s.first = (arrived - t0) / 1e9;
        if (type == "done") done = true;
        if (type == "error") s.problem = data;
        if (type == "end") s.complete = done;
      }
      if (!b.error().empty()) s.problem = b.error();
      s.finished = (nowNs() - t0) / 1e9;
    });
  }
  t0 = nowNs();
  go = true;
  for (auto& t : threads) t.join();
  double total = (nowNs() - t0) / 1e9;
  double cpu = velk.cpu() - v0;

  bool ok = true;
  int complete = 0;
  std::vector<double> gaps, ends, heads, firsts;
  for (auto& s : streams) {
    if (s.complete && s.chunks == kSessionChunks && s.problem.empty()) {
      complete++;
    } else {
      ok = false;
      std::fprintf(stderr, "stream: %d of %d chunks, complete=%d, %s\n", s.chunks, kSessionChunks,
                   s.complete, s.problem.c_str());
    }
    gaps.push_back(s.max_gap);
    ends.push_back(s.finished);
    heads.push_back(s.headers);
    firsts.push_back(s.first);
  }
  std::printf("\nConcurrent: %d sessions, one turn of %d chunks each, all at once\n\n", kSessions,
              kSessionChunks);
  std::printf("| %-52s | %14s |\n", "measure", "value");
  std::printf("|%s|%s|\n", std::string(54, '-').c_str(), std::string(16, '-').c_str());
  std::printf("| %-52s | %8d of %-3d |\n", "streams ended with done and end, all chunks", complete,
              kSessions);
  std::printf("| %-52s | %11.1f ms |\n", "longest silence within a stream (worst stream)",
              *std::max_element(gaps.begin(), gaps.end()));
  std::printf("| %-52s | %11.1f ms |\n", "longest silence within a stream (median stream)",
              median(gaps));
  std::printf("| %-52s | %11.1f ms |\n", "slowest answer's headers",
              *std::max_element(heads.begin(), heads.end()) * 1e3);
  std::printf("| %-52s | %11.1f ms |\n", "slowest first chunk",
              *std::max_element(firsts.begin(), firsts.end()) * 1e3);
  std::printf("| %-52s | %11.1f ms |\n", "first stream finished",
              *std::min_element(ends.begin(), ends.end()) * 1e3);
  std::printf("| %-52s | %11.1f ms |\n", "total (last stream finished)", total * 1e3);
  std::printf("| %-52s | %11.2f µs |\n", "velk's CPU per chunk",
              cpu / (kSessions * kSessionChunks) * 1e6);
  std::printf("| %-52s | %11.1f MB |\n", "velk's resident set before (VmRSS)", rss0 / 1024.0);
  std::printf("| %-52s | %11.1f MB |\n", "velk's peak resident set (VmHWM)",
              velk.statusKB("VmHWM") / 1024.0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && only != "relay" && only != "concurrent")) {
    std::fprintf(stderr, "usage: api_bench <path of velk> [relay|concurrent]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The child starts in its own folder, so a relative path would not find it.
  char* abs = realpath(argv[1], nullptr);
  if (!abs) {
    std::fprintf(stderr, "%s: not found\n", argv[1]);
    return 2;
  }
  std::string binary = abs;
  free(abs);
  int rc = 0;
  if (only != "concurrent") rc |= relay(binary);
  if (only != "relay") rc |= concurrent(binary);
  return rc;
}
