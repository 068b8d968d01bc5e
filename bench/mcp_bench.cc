// MCP client costs, measured against the fake stdio server (tests/fakes/bin/fake_mcp.cc).
//
// 1. Round trip of one "tools/call" through the manager, median of 1,000 calls,
//    against the same calls made by a bare pipe client (write a line, read a line)
//    to another instance of the same server in the same run. The difference is
//    VELK's own time per call.
// 2. A reload of 5 servers whose listings each take 200 ms: how long Statuses()
//    and calls of an already connected server take while it runs.
//
// Usage: mcp_bench <path of fake_mcp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "mcp/mcp.h"

using namespace velk;
using Micros = std::chrono::duration<double, std::micro>;

namespace {

constexpr int kCalls = 1000;
constexpr int kWarmup = 100;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// The anchor: the cheapest client there is, one write and a blocking read per call.
std::vector<double> barePipe(const std::string& fake) {
  process::SpawnOptions o;
  o.argv = {fake};
  o.in = o.out = process::Stdio::kPipe;
  auto child = process::Spawn(o);
  if (!child) {
    fprintf(stderr, "spawn: %s\n", child.error().message.c_str());
    exit(1);
  }
  std::string buf;
  char chunk[65536];
  std::vector<double> times;
  for (int i = 1; i <= kWarmup + kCalls; ++i) {
    std::string line =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
        R"(,"method":"tools/call","params":{"arguments":{"message":"ping"},"name":"echo"}})"
        "\n";
    auto t0 = std::chrono::steady_clock::now();
    if (write(child->in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) exit(1);
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      ssize_t n = read(child->out, chunk, sizeof chunk);
      if (n <= 0) exit(1);
      buf.append(chunk, n);
    }
    buf.erase(0, nl + 1);
    auto t1 = std::chrono::steady_clock::now();
    if (i > kWarmup) times.push_back(Micros(t1 - t0).count());
  }
  close(child->in);
  close(child->out);
  process::Wait(child->pid);
  return times;
}

config::MCPServer server(const std::string& fake, std::vector<std::string> args = {}) {
  config::MCPServer s;
  s.command = fake;
  s.args = std::move(args);
  s.enabled = true;
  return s;
}

std::vector<double> throughManager(const std::string& fake) {
  auto m = mcp::Manager::New({{"bench", server(fake)}});
  m->Reload(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
  std::vector<double> times;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(600));
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = m->Call(ctx, "mcp__bench__echo", R"({"message":"ping"})");
    auto t1 = std::chrono::steady_clock::now();
    if (!r || *r != "Echo: ping") {
      fprintf(stderr, "call failed: %s\n", r ? r->c_str() : r.error().message.c_str());
      exit(1);
    }
    if (i >= kWarmup) times.push_back(Micros(t1 - t0).count());
  }
  m->Close();
  return times;
}

struct Latencies {
  std::vector<double> statuses, calls;
};

// Statuses() and a call of s3, over and over until `until` says stop.
template <typename Until>
Latencies probe(mcp::Manager& m, const Context& ctx, Until until) {
  Latencies l;
  while (!until()) {
    auto a = std::chrono::steady_clock::now();
    auto st = m.Statuses();
    auto b = std::chrono::steady_clock::now();
    auto r = m.Call(ctx, "mcp__s3__echo", R"({"message":"during"})");
    auto c = std::chrono::steady_clock::now();
    if (until()) break;  // the last call may have met the swap
    if (st.size() != 5 || !r) {
      fprintf(stderr, "%zu statuses, call %s\n", st.size(), r ? "ok" : r.error().message.c_str());
      exit(1);
    }
    l.statuses.push_back(Micros(b - a).count());
    l.calls.push_back(Micros(c - b).count());
  }
  return l;
}

void report(const char* what, const Latencies& l) {
  printf("  %s: %zu rounds; Statuses() median %.1f us, p99 %.1f us, max %.1f us;\n", what,
         l.statuses.size(), percentile(l.statuses, 0.5), percentile(l.statuses, 0.99),
         percentile(l.statuses, 1.0));
  printf("      tools/call on s3 median %.1f us, p99 %.1f us, max %.1f us\n",
         percentile(l.calls, 0.5), percentile(l.calls, 0.99), percentile(l.calls, 1.0));
}

void reloadDoesNotBlock(const std::string& fake) {
  mcp::ServerTable table;
  for (int i = 1; i <= 5; ++i)
    table["s" + std::to_string(i)] = server(fake, {"--list-delay-ms", "200"});
  auto m = mcp::Manager::New(table);
  m->Reload(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(600));

  std::atomic<bool> done{false};
  auto t0 = std::chrono::steady_clock::now();
  std::thread reload([&] {
    m->Reload(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
    done = true;
  });
  Latencies during = probe(*m, ctx, [&] { return done.load(); });
  reload.join();
  auto took = std::chrono::steady_clock::now() - t0;
  // The same probe with no reload running, for as long, as the anchor.
  auto t1 = std::chrono::steady_clock::now();
  Latencies idle = probe(*m, ctx, [&] { return std::chrono::steady_clock::now() - t1 > took; });
  printf("reload of 5 servers (200 ms listing each): %.0f ms\n", Micros(took).count() / 1000);
  report("during the reload", during);
  report("without a reload ", idle);
  m->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: mcp_bench <fake_mcp>\n");
    return 2;
  }
  std::string fake = argv[1];
  // Interleave the two clients so that both see the same machine load.
  std::vector<double> bare, managed;
  for (int round = 0; round < 3; ++round) {
    auto b = barePipe(fake);
    auto m = throughManager(fake);
    bare.insert(bare.end(), b.begin(), b.end());
    managed.insert(managed.end(), m.begin(), m.end());
  }
  double bare_med = percentile(bare, 0.5), man_med = percentile(managed, 0.5);
  printf("tools/call round trip, median of %zu calls (p90 in brackets):\n", bare.size());
  printf("  bare pipe client: %.1f us (%.1f)\n", bare_med, percentile(bare, 0.9));
  printf("  through manager:  %.1f us (%.1f)\n", man_med, percentile(managed, 0.9));
  printf("  VELK's own time:  %.1f us per call (target <= 100 us)\n", man_med - bare_med);
  reloadDoesNotBlock(fake);
  return 0;
}
