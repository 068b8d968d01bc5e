// A whole headless turn against the fake model service: `velk exec` beside a peer's
// headless run (another coding agent's command-line mode, given as a program and its
// arguments), interleaved round by round. Each run is one process from spawn to exit:
// its wall time and its peak resident set (wait4's ru_maxrss, which covers the
// descendants it waited for). Every chat request gets the same short streamed answer.
//
//   exec_bench VELK ROUNDS [-- PEER ARGS...]
//
// The peer's arguments and PEER_ENV_ values may hold {base_url}, replaced by the
// fake service's address.
// The peer runs with HOME and the XDG folders in a scratch folder of its own, beside
// a copy of the environment given by PEER_ENV_* variables (PEER_ENV_X=1 sets X=1).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_tolm.h"

using namespace velk;

namespace {

struct Sample {
  double ms = 0;
  double cpu_ms = 0;  // user + system time of the process and its waited descendants
  long peak_kib = 0;
  int status = -1;
};

// Runs argv in dir with env (added to ours) and waits, all output discarded.
Sample measure(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& dir) {
  process::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.dir = dir;
  o.out = process::Stdio::kNull;
  o.err = process::Stdio::kNull;
  auto t0 = std::chrono::steady_clock::now();
  auto c = process::Spawn(o);
  if (!c) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0].c_str(), c.error().message.c_str());
    return {};
  }
  int status = 0;
  rusage ru{};
  while (wait4(c->pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  Sample s;
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  s.peak_kib = ru.ru_maxrss;
  auto tv = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  s.cpu_ms = tv(ru.ru_utime) + tv(ru.ru_stime);
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

fakes::ChatScript answer() {
  return fakes::ChatScript()
      .Content("Hello")
      .Content(" from the")
      .Content(" fake model.")
      .Finish("stop")
      .Usage(12, 5)
      .Done();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* name, const std::vector<Sample>& runs) {
  std::vector<double> ms, cpu, kib;
  int failed = 0;
  for (const auto& s : runs) {
    if (s.status != 0) ++failed;
    ms.push_back(s.ms);
    cpu.push_back(s.cpu_ms);
    kib.push_back(static_cast<double>(s.peak_kib));
  }
  std::printf(
      "%-6s wall median %9.1f ms (min %.1f)  CPU median %8.1f ms  peak RSS median %8.0f KiB  "
      "failed %d of %zu\n",
      name, median(ms), ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()), median(cpu),
      median(kib), failed, runs.size());
}

std::string replaced(std::string arg, const std::string& base_url) {
  for (size_t at; (at = arg.find("{base_url}")) != std::string::npos;)
    arg.replace(at, 10, base_url);
  return arg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: exec_bench VELK ROUNDS [-- PEER ARGS...]\n");
    return 2;
  }
  // The runs start in a workspace of their own: the program is named absolutely.
  char* abs = realpath(argv[1], nullptr);
  std::string velk = abs ? abs : argv[1];
  free(abs);
  int rounds = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> peer;
  for (int i = 3; i < argc; ++i)
    if (std::strcmp(argv[i], "--") != 0 || !peer.empty()) peer.push_back(argv[i]);

  char tmpl[] = "/tmp/velk_exec_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string ws = dir + "/ws";
  (void)fs::MkdirAll(ws, 0700);
  (void)fs::MkdirAll(dir + "/home", 0700);
  (void)fs::WriteFile(dir + "/home/config.json", R"({"api_key":"sk-bench-123456789"})", 0600);
  (void)fs::WriteFile(ws + "/README.md", "A small project.\n", 0644);

  fakes::FakeTolm tolm;
  tolm.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
  std::vector<std::pair<std::string, std::string>> velk_env = {{"VELK_HOME", dir + "/home"},
                                                               {"VELK_DATA_DIR", dir + "/data"},
                                                               {"VELK_BASE_URL", tolm.BaseURL()}};
  std::vector<std::pair<std::string, std::string>> peer_env = {
      {"HOME", dir + "/peer"},
      {"XDG_CONFIG_HOME", dir + "/peer/config"},
      {"XDG_DATA_HOME", dir + "/peer/data"},
      {"XDG_STATE_HOME", dir + "/peer/state"}};
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("PEER_ENV_")) continue;
    auto eq = kv.find('=');
    if (eq != std::string::npos)
      peer_env.emplace_back(kv.substr(9, eq - 9), replaced(kv.substr(eq + 1), tolm.BaseURL()));
  }
  for (auto& a : peer) a = replaced(a, tolm.BaseURL());

  std::vector<Sample> mine, theirs;
  // One warm-up of each, not counted: both then start from warm file caches.
  for (int r = -1; r < rounds; ++r) {
    for (int k = 0; k < 8; ++k) tolm.PushChat(answer());
    Sample v = measure({velk, "exec", "-no-mcp", "Say hello."}, velk_env, ws);
    if (r >= 0) mine.push_back(v);
    if (!peer.empty()) {
      Sample p = measure(peer, peer_env, ws);
      if (r >= 0) theirs.push_back(p);
    }
  }
  std::printf("rounds %d, load %s", rounds, fs::ReadFile("/proc/loadavg").value_or("?\n").c_str());
  report("velk", mine);
  if (!peer.empty()) {
    report("peer", theirs);
    std::vector<double> vm, pm, vc, pc, vk, pk;
    for (const auto& s : mine) vm.push_back(s.ms), vc.push_back(s.cpu_ms), vk.push_back(s.peak_kib);
    for (const auto& s : theirs)
      pm.push_back(s.ms), pc.push_back(s.cpu_ms), pk.push_back(s.peak_kib);
    std::printf("ratio  wall %.4f (1/%.0f)  CPU %.4f (1/%.0f)  peak memory %.4f (1/%.0f)\n",
                median(vm) / median(pm), median(pm) / median(vm), median(vc) / median(pc),
                median(pc) / median(vc), median(vk) / median(pk), median(pk) / median(vk));
  }
  std::printf("chat requests served %zu\n", tolm.Count("/v1/chat/completions"));
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
