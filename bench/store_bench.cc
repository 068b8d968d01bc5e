// Session store timings: List over 5,000 sessions on disk and Save of a session of
// 2,000 messages (about 5 MB). Each figure is printed beside an anchor measured in
// the same run: the bare file-system work the operation cannot avoid.
//
// Usage: store_bench [folder]   (default: a fresh folder under
// ${XDG_CACHE_HOME:-$HOME/.cache}/velk-bench, the disk where VELK keeps its sessions by
// default, so that the cost of flushing to it is the one users pay; removed afterwards)
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/durable.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "store/store.h"

using namespace velk;
using namespace velk::store;

namespace {

constexpr int kSessions = 5000;
constexpr int kMessages = 2000;
constexpr int kRuns = 15;

double cpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wallMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Medians over kRuns runs of the wall clock and of this process's processor time
// (user and system). On a busy shared machine the wall clock also counts the time
// other programs hold the processors; the processor time does not.
struct Timing {
  double wall, cpu;
};

Timing measure(const std::function<void()>& fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    double w0 = wallMs(), c0 = cpuMs();
    fn();
    cpu.push_back(cpuMs() - c0);
    wall.push_back(wallMs() - w0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void report(const char* name, const Timing& t, const char* note) {
  printf("%-34s %8.2f ms wall %8.2f ms cpu   %s\n", name, t.wall, t.cpu, note);
}

Message message(std::string role, std::string content) {
  Message m;
  m.id = ID();
  m.role = std::move(role);
  m.content = std::move(content);
  m.created = Now();
  return m;
}

// A long working session: questions, answers with code, tool calls and their
// outputs, in the proportions of a real run (about 2.5 KB per message).
Session longSession() {
  std::string code;
  for (int i = 0; i < 40; ++i)
    code += Str("  if (a[", i, "] < b && c > d) { out << \"é ✓ \\\"quoted\\\"\"; }\n");
  Session s = NewSession("/home/user/project");
  for (int i = 0; i < kMessages; ++i) {
    switch (i % 4) {
      case 0:
        s.messages.push_back(
            message("user", Str("Please fix step ", i, ".\n", code.substr(0, 400))));
        break;
      case 1: {
        Message m = message("assistant", "I'll read the file first.");
        m.reasoning = "The user wants a fix; read the file, then patch it.";
        m.tool_calls.push_back({Str("call_", ID()), "read_file",
                                R"({"path":"src/main.cc","offset":1,"limit":200})", code, "",
                                "done"});
        s.messages.push_back(std::move(m));
        break;
      }
      case 2: {
        Message m = message("tool", code);
        m.tool_call_id = "call_x";
        m.name = "read_file";
        s.messages.push_back(std::move(m));
        break;
      }
      default:
        s.messages.push_back(
            message("assistant", "Fixed it:\n```cpp\n" + code.substr(0, 600) + "```"));
    }
  }
  return s;
}

void listBench(Manager& m, const std::string& dir) {
  for (int i = 0; i < kSessions; ++i) {
    Session s = NewSession("/home/user/project");
    s.messages = {message("user", Str("Question number ", i, " about the build")),
                  message("assistant", "An answer of moderate length that ends the session.")};
    if (!m.Save(s)) {
      fprintf(stderr, "save failed\n");
      exit(1);
    }
  }
  size_t listed = 0;
  Timing again = measure([&] { listed = m.List()->size(); });
  // The first listing of a process reads every index record.
  Timing first = measure([&] { (void)(*Manager::New(path::Join(dir, "..")))->List(); });
  // Anchors: a stat of every index record (what a listing must at least do to notice
  // changes), and a plain read of every one (what a first listing must do).
  Timing stat_all = measure([&] {
    auto entries = fs::ReadDir(dir);
    for (const auto& e : *entries)
      if (e.name.ends_with(".meta.json")) (void)fs::Stat(path::Join(dir, e.name));
  });
  Timing read_all = measure([&] {
    auto entries = fs::ReadDir(dir);
    for (const auto& e : *entries)
      if (e.name.ends_with(".meta.json")) (void)fs::ReadFile(path::Join(dir, e.name));
  });
  printf("List over %d sessions (%zu listed), target <= 30 ms:\n", kSessions, listed);
  report("  store/list", again, "");
  report("  store/list first in a process", first, "");
  report("  anchor: stat every index record", stat_all, "");
  report("  anchor: read every index record", read_all, "");
}

void saveBench(Manager& m, const std::string& dir) {
  Session s = longSession();
  if (!m.Save(s)) exit(1);
  std::string path = path::Join(dir, s.id + ".json");
  int64_t size = fs::Stat(path)->size;
  Timing save = measure([&] { (void)m.Save(s); });
  Timing encode = measure([&] { (void)EncodeJson(s, 2); });
  Timing tree = measure([&] { (void)Dump(ToJson(s), 2); });
  std::string text = *fs::ReadFile(path);
  Timing write = measure([&] { (void)fs::WriteFileAtomic(path + ".anchor", text, 0600); });
  Timing durable = measure([&] { (void)fs::WriteFileDurable(path + ".anchor", text, 0600); });
  Timing load = measure([&] { (void)m.Load(s.id); });
  printf("Save of %d messages, %.1f MB, target <= 25 ms:\n", kMessages, size / 1e6);
  report("  store/save", save, "");
  report("  encoding (EncodeJson)", encode, "");
  report("  encoding through the tree", tree, "Dump(ToJson(s), 2)");
  report("  anchor: write the bytes + rename", write, "");
  report("  anchor: same, flushed to the disk", durable, "fdatasync, rename, fsync folder");
  report("  store/load (no target)", load, "");

  // What flushing adds to one save: the same write with and without the two syncs,
  // for this long session and for a short one (a few messages, about 2 KB).
  Session small = NewSession("/home/user/project");
  small.messages = {message("user", "Please run the tests."),
                    message("assistant", std::string(1500, 'a'))};
  std::string small_text = EncodeJson(small, 2);
  Timing small_plain =
      measure([&] { (void)fs::WriteFileAtomic(path + ".small", small_text, 0600); });
  Timing small_durable =
      measure([&] { (void)fs::WriteFileDurable(path + ".small", small_text, 0600); });
  printf("Flushing to the disk, cost per save (no target):\n");
  report("  store/durable 5 MB session", {durable.wall - write.wall, durable.cpu - write.cpu}, "");
  report("  store/durable 2 KB session",
         {small_durable.wall - small_plain.wall, small_durable.cpu - small_plain.cpu},
         Str(small_text.size(), " bytes").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool own = argc < 2;
  if (own) {
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    std::string base = cache && *cache ? cache
                       : home && *home ? path::Join(home, ".cache")
                                       : std::filesystem::temp_directory_path().string();
    base = path::Join(base, "velk-bench");
    std::string tmpl = path::Join(base, "store_XXXXXX");
    if (!fs::MkdirAll(base, 0700) || !mkdtemp(tmpl.data())) {
      fprintf(stderr, "store_bench: cannot create a folder under %s\n", base.c_str());
      return 1;
    }
    root = tmpl;
  } else {
    root = argv[1];
  }
  auto list_m = Manager::New(path::Join(root, "list"));
  auto save_m = Manager::New(path::Join(root, "save"));
  if (!list_m || !save_m) {
    fprintf(stderr, "store_bench: cannot create %s\n", root.c_str());
    return 1;
  }
  listBench(**list_m, (*list_m)->Dir());
  saveBench(**save_m, (*save_m)->Dir());
  if (own) std::filesystem::remove_all(root);
  return 0;
}
