// Cost of the file and command tools on their largest inputs:
//  - read_file of a 4 MiB text file (the largest it accepts), first window and the
//    last 2000 lines, against a plain read of the same file as the anchor;
//  - run_command of "true", against spawning and waiting for the same shell directly
//    (the sandbox's cost is sandbox_bench's);
// Each figure is the median wall-clock time of 30 runs in milliseconds, with the
// minimum and the median CPU time of the calling thread (which a busy machine
// disturbs less). The command figures' CPU time leaves out the shell itself.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "tools/tools.h"

namespace {

using velk::Context;
using velk::tools::Runtime;

struct Figure {
  double median, min, cpu;  // wall-clock median and minimum, median CPU time of this thread
};

double threadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

Figure measure(int runs, const std::function<void()>& f) {
  std::vector<double> ms, cpu;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = threadCpuMs();
    f();
    cpu.push_back(threadCpuMs() - c0);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms.front(), cpu[cpu.size() / 2]};
}

void report(const char* name, Figure f) {
  std::printf("%-44s %8.2f ms  (min %.2f, cpu %.2f)\n", name, f.median, f.min, f.cpu);
}

}  // namespace

int main() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/velk-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/big.txt";

  // 4 MiB of source-like text: lines of 80 bytes with a little non-ASCII.
  std::string text;
  const std::string line =
      "    int value = compute(alpha, beta) + 42;  // ünïcode comment padding..\n";
  while (text.size() + line.size() <= 4 * 1024 * 1024) text += line;
  text.append(4 * 1024 * 1024 - text.size(), 'x');
  if (!velk::fs::WriteFile(file, text, 0644)) return 1;
  long lines = std::count(text.begin(), text.end(), '\n') + 1;

  Runtime rt;
  rt.workspace = dir;
  auto ctx = Context::Background();
  std::string first = R"({"path":"big.txt"})";
  std::string last =
      "{\"path\":\"big.txt\",\"offset\":" + std::to_string(lines - 1999) + ",\"limit\":2000}";
  bool ok = true;
  auto readTool = [&](const std::string& args) {
    auto r = velk::tools::readFile(ctx, args, rt);
    ok = ok && r.has_value();
  };

  std::printf("read_file of %zu bytes (%ld lines)\n", text.size(), lines);
  report("anchor: plain read of the file", measure(30, [&] { (void)velk::fs::ReadFile(file); }));
  report("read_file, first 400 lines", measure(30, [&] { readTool(first); }));
  report("read_file, last 2000 lines", measure(30, [&] { readTool(last); }));

  auto direct = [] {
    velk::process::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "true"};
    o.out = velk::process::Stdio::kPipe;
    o.err = velk::process::Stdio::kStdout;
    auto c = velk::process::Spawn(o);
    if (!c) return;
    char buf[64];
    while (::read(c->out, buf, sizeof buf) > 0) {
    }
    ::close(c->out);
    velk::process::Wait(c->pid);
  };
  report("anchor: spawn and wait for /bin/sh -c true", measure(30, direct));
  report("run_command \"true\"", measure(30, [&] {
           auto r = velk::tools::runCommand(ctx, R"({"command":"true"})", rt);
           ok = ok && r.has_value();
         }));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) std::printf("a tool call failed\n");
  return ok ? 0 : 1;
}
