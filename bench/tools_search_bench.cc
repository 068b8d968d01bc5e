// Benchmark driver for the search and patch tools.
//
//   tools_search_bench grep ROOT PATTERN   one grep call over ROOT, answer on stdout
//   tools_search_bench glob ROOT PATTERN   one glob call over ROOT, answer on stdout
//   tools_search_bench patch [HUNKS]       applies a HUNKS-hunk patch (default 200) to a
//                                          10,000-line file and prints timings in ms
//
// Each call goes through the registered tool (argument decoding and confinement
// included). grep and glob run once per process so that hyperfine compares them with
// ripgrep and fd on equal terms (process start included on both sides).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "tools/tools.h"

using namespace velk;

namespace {

int usage() {
  fprintf(stderr, "usage: tools_search_bench grep|glob ROOT PATTERN | patch [HUNKS]\n");
  return 2;
}

int runPatch(int hunks) {
  std::string tmpl = std::filesystem::temp_directory_path() / "velk_patch_bench_XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl, file = dir + "/big.txt";
  const int lines = 10000;
  std::string before;
  for (int i = 1; i <= lines; ++i) before += Str("    line ", i, " of the file; some code here\n");
  // Hunks spread evenly: three context lines, one removed, two added.
  std::string patch = "--- a/big.txt\n+++ b/big.txt\n";
  const int step = lines / hunks;
  for (int h = 0; h < hunks; ++h) {
    int at = h * step + 2;
    patch += Str("@@ -", at, ",4 +", at + h, ",5 @@\n");
    for (int k = 0; k < 3; ++k)
      patch += Str("     line ", at + k, " of the file; some code here\n");
    patch += Str("-    line ", at + 3, " of the file; some code here\n");
    patch += Str("+    changed ", at + 3, "\n+    added ", at + 3, "\n");
  }
  const tools::Registry reg = tools::New();
  const tools::Tool* tool = reg.Get("apply_patch");
  tools::Runtime rt;
  rt.workspace = dir;
  const std::string args = Dump(Json{{"patch", patch}});
  std::vector<double> ms, cpu;
  auto cpuMs = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  for (int run = 0; run < 30; ++run) {
    // The file starts at rest on disk, as a source file being patched usually is.
    if (!fs::WriteFile(file, before, 0644)) return 1;
    int fd = ::open(file.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuMs();
    auto r = tool->run(Context::Background(), args, rt);
    double c1 = cpuMs();
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      fprintf(stderr, "apply_patch: %s\n", r.error().message.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpu.push_back(c1 - c0);
  }
  std::filesystem::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  printf(
      "apply_patch %d hunks, %d-line file (%zu-byte patch): median %.2f ms, min %.2f ms, "
      "max %.2f ms; CPU median %.2f ms\n",
      hunks, lines, patch.size(), ms[ms.size() / 2], ms.front(), ms.back(), cpu[cpu.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "patch") return runPatch(argc > 2 ? atoi(argv[2]) : 200);
  if (argc != 4) return usage();
  if (mode != "glob" && mode != "grep") return usage();
  auto root = path::Abs(argv[2]);
  if (!root) return 1;
  const tools::Registry reg = tools::New();
  tools::Runtime rt;
  rt.workspace = *root;
  auto r = reg.Get(mode)->run(Context::Background(), Dump(Json{{"pattern", argv[3]}}), rt);
  if (!r) {
    fprintf(stderr, "%s: %s\n", mode.c_str(), r.error().message.c_str());
    return 1;
  }
  const std::string& answer = *r;
  fwrite(answer.data(), 1, answer.size(), stdout);
  return 0;
}
