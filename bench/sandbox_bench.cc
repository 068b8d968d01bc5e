// The time the command sandbox adds to one command: run_command "true" with the
// sandbox off, in "workspace" and in "workspace-offline", interleaved (off, one mode,
// the other, again and again) so that a change in the machine's load touches all
// three alike. Prints each mode's median wall-clock time and the median of the
// added time (the sandboxed run minus the "off" run of the same round), plus
// bubblewrap alone starting "true" with the same namespaces as a floor.
//
//   sandbox_bench build/velk [rounds]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/sandbox.h"
#include "tools/tools.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double timed(const std::function<bool()>& f, bool& ok) {
  auto t0 = Clock::now();
  ok = f() && ok;
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sandbox_bench VELK_BINARY [rounds]\n");
    return 2;
  }
  velk::sandbox::SetHelper(argv[1]);
  const int rounds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 40;
  using velk::sandbox::Mode;
  if (!velk::sandbox::Supported(Mode::kWorkspace)) {
    std::printf("skipped: %s\n", velk::sandbox::UnsupportedReason(Mode::kWorkspace).c_str());
    return 0;
  }
  std::string dir = std::filesystem::temp_directory_path() / "velk-sandbox-bench";
  std::filesystem::create_directories(dir);
  velk::tools::Runtime rt;
  rt.workspace = dir;
  velk::Context ctx = velk::Context::Background();
  bool ok = true;
  auto command = [&](Mode m) {
    rt.command_sandbox = m;
    return [&, m] {
      rt.command_sandbox = m;
      auto r = velk::tools::runCommand(ctx, R"({"command":"true"})", rt);
      return r.has_value() && *r == "(no output)";
    };
  };
  // bubblewrap alone, with the namespaces the sandbox uses, as the floor.
  auto bwrap = [&] {
    auto found = velk::process::LookPath("bwrap");
    if (!found) return false;
    velk::process::SpawnOptions o;
    o.argv = {*found,
              "--die-with-parent",
              "--new-session",
              "--unshare-ipc",
              "--unshare-pid",
              "--unshare-net",
              "--unshare-uts",
              "--ro-bind",
              "/",
              "/",
              "--dev",
              "/dev",
              "--proc",
              "/proc",
              "/bin/sh",
              "-c",
              "true"};
    auto c = velk::process::Spawn(o);
    return c && velk::process::Success(velk::process::Wait(c->pid));
  };
  // One warm-up of each (the first sandbox starts the proxy).
  for (Mode m : {Mode::kOff, Mode::kWorkspace, Mode::kWorkspaceOffline}) command(m)();
  std::vector<double> off, ws, offline, bw, add_ws, add_offline;
  for (int i = 0; i < rounds; ++i) {
    double o = timed(command(Mode::kOff), ok);
    double w = timed(command(Mode::kWorkspace), ok);
    double f = timed(command(Mode::kWorkspaceOffline), ok);
    double b = timed(bwrap, ok);
    off.push_back(o), ws.push_back(w), offline.push_back(f), bw.push_back(b);
    add_ws.push_back(w - o), add_offline.push_back(f - o);
  }
  std::printf("rounds: %d (interleaved)\n", rounds);
  std::printf("%-52s %8.2f ms\n", "run_command \"true\", off (median)", median(off));
  std::printf("%-52s %8.2f ms\n", "run_command \"true\", workspace (median)", median(ws));
  std::printf("%-52s %8.2f ms\n", "run_command \"true\", workspace-offline (median)",
              median(offline));
  std::printf("%-52s %8.2f ms\n", "floor: bwrap + sh -c true, no init (median)", median(bw));
  std::printf("%-52s %8.2f ms\n", "added by workspace (median of differences)", median(add_ws));
  std::printf("%-52s %8.2f ms\n", "added by workspace-offline (median of differences)",
              median(add_offline));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) std::printf("a command failed\n");
  return ok ? 0 : 1;
}
