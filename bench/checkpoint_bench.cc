// What checkpoints cost: the time recording one adds to a tool's write of a 1 MB
// file, and listing the checkpoints of a 200-turn session.
//
// Write: each round is the first change of a 1 MB file in a new turn (so its
// before-state is new and must be kept): Before (read, hash, contents flushed to the
// disk, the record appended and flushed), the write itself, After (hash of what was
// written, stat, the record appended). Anchor: the same write alone. The flushes are
// also timed alone (a 1 MB file written and fdatasync'd, and one fdatasync of a short
// append), and the hashing (SHA-256 of 1 MB).
//
// Listing: Agent::Checkpoints over a session of 200 turns (a user message, an answer
// and a tool result each) whose turns changed 3 of 60 files each, with the after-
// states on disk untouched: warm (the log already read by this process) and cold (a
// fresh store that reads the log first). Anchor: a stat of every file listed.
//
// Usage: checkpoint_bench [folder]   (default: a fresh folder under
// ${XDG_CACHE_HOME:-$HOME/.cache}/velk-bench, the disk VELK keeps its data on by
// default; removed afterwards)
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "agent/agent.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/store.h"

using namespace velk;

namespace {

constexpr int kRuns = 60;
constexpr int kTurns = 200;
constexpr int kFiles = 60;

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

struct Timing {
  double wall, wall_min, cpu;
};

// Medians (and the minimum of the wall clock) over kRuns; setup runs untimed first.
Timing measure(const std::function<void(int)>& fn, const std::function<void(int)>& setup = {}) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    if (setup) setup(i);
    double w0 = wallMs(), c0 = cpuMs();
    fn(i);
    cpu.push_back(cpuMs() - c0);
    wall.push_back(wallMs() - w0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], wall[0], cpu[cpu.size() / 2]};
}

void report(const char* name, const Timing& t) {
  printf("%-48s %8.3f ms wall (min %7.3f) %8.3f ms cpu\n", name, t.wall, t.wall_min, t.cpu);
}

void check(const Status& st, const char* what) {
  if (!st) {
    fprintf(stderr, "%s: %s\n", what, st.error().message.c_str());
    exit(1);
  }
}

// A megabyte of source-like text; the round number makes every version differ.
std::string megabyte(int round) {
  std::string line = "  if (a[i] < b && c > d) { out << \"value\" << i; }  // step\n";
  std::string s;
  s.reserve(1 << 20);
  while (s.size() + line.size() <= (1 << 20)) s += line;
  s.resize(1 << 20, ' ');
  auto tag = Str(round, "-", rand());
  s.replace(0, tag.size(), tag);
  return s;
}

void writeBench(const std::string& dir) {
  std::string ws = path::Join(dir, "ws");
  check(fs::MkdirAll(ws, 0755), "mkdir");
  std::string file = path::Join(ws, "big.txt");
  store::Checkpoints cp(path::Join(dir, "data/checkpoints"));
  const std::string sid = store::ID();
  std::vector<std::string> versions;
  for (int i = 0; i < kRuns + 1; ++i) versions.push_back(megabyte(i));
  check(fs::WriteFile(file, versions[0], 0644), "write");

  printf("Write of a 1 MB file (SHA-256 %s), target: checkpoint adds <= 1 ms:\n",
         Sha256::Accelerated() ? "with the SHA extensions" : "portable");
  Timing plain = measure([&](int i) { check(fs::WriteFile(file, versions[i + 1], 0644), "w"); });
  Timing tracked = measure([&](int i) {
    std::string mid = store::ID();
    check(cp.Before(sid, mid, ws, "big.txt", file, {}), "before");
    check(fs::WriteFile(file, versions[i + 1], 0644), "write");
    check(cp.After(sid, mid, ws, "big.txt", file, &versions[i + 1]), "after");
  });
  // The same, but someone else wrote the file since VELK last did, so its hash must
  // be worked out from its bytes (as for a file a session changes for the first time).
  std::string other = megabyte(-1);
  Timing first = measure(
      [&](int i) {
        std::string mid = store::ID();
        check(cp.Before(sid, mid, ws, "big.txt", file, {}), "before");
        check(fs::WriteFile(file, versions[i + 1], 0644), "write");
        check(cp.After(sid, mid, ws, "big.txt", file, &versions[i + 1]), "after");
      },
      [&](int i) {
        other[7] = static_cast<char>('a' + i % 26);
        check(fs::WriteFile(file, other, 0644), "other");
      });
  report("anchor: the write alone", plain);
  report("write with its checkpoint", tracked);
  printf("%-48s %8.3f ms wall           %8.3f ms cpu\n", "  added by the checkpoint",
         tracked.wall - plain.wall, tracked.cpu - plain.cpu);
  report("write with its checkpoint, edited elsewhere", first);
  printf("%-48s %8.3f ms wall           %8.3f ms cpu\n", "  added by the checkpoint",
         first.wall - plain.wall, first.cpu - plain.cpu);

  // Where the added time goes.
  Timing hash = measure([&](int i) { (void)Sha256Hex(versions[i]); });
  report("  of it: SHA-256 of 1 MB (hashed twice)", hash);
  std::string flushed = path::Join(dir, "flushed.bin");
  Timing sync_mb = measure([&](int i) {
    int fd = ::open(flushed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, versions[i].data(), versions[i].size());
    (void)::fdatasync(fd);
    ::close(fd);
  });
  report("  of it: 1 MB written and fdatasync'd", sync_mb);
  std::string log = path::Join(dir, "log.bin");
  int lfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Timing sync_line = measure([&](int) {
    (void)!::write(lfd, "{\"k\":\"b\",\"p\":\"big.txt\"}\n", 24);
    (void)::fdatasync(lfd);
  });
  ::close(lfd);
  report("  of it: a short append fdatasync'd", sync_line);
}

void listBench(const std::string& dir) {
  std::string data = path::Join(dir, "data");
  std::string ws = path::Join(dir, "ws");
  check(fs::MkdirAll(ws, 0755), "mkdir");
  auto store = store::Manager::New(data);
  if (!store) check(Err(store.error()), "store");
  store::Session s = store::NewSession(ws);
  for (int t = 0; t < kTurns; ++t) {
    store::Message u{store::ID(), "user", Str("Change step ", t, " please"), "", {}, "", "",
                     {},          Now()};
    store::Message a{store::ID(), "assistant", "Done.", "", {}, "", "", {}, Now()};
    store::Message r{store::ID(), "tool", "edited", "", {}, "call_1", "edit_file", {}, Now()};
    s.messages.push_back(u);
    s.messages.push_back(a);
    s.messages.push_back(r);
  }
  check((*store)->Save(s), "save");
  check(fs::MkdirAll(path::Join(ws, "src"), 0755), "mkdir");
  for (int f = 0; f < kFiles; ++f)
    check(fs::WriteFile(path::Join(ws, Str("src/f", f, ".cc")), Str("file ", f, "\n"), 0644),
          "file");
  store::Checkpoints& cp = (*store)->CheckpointStore();
  for (int t = 0; t < kTurns; ++t) {
    const std::string& mid = s.messages[3 * t].id;
    for (int k = 0; k < 3; ++k) {
      std::string rel = Str("src/f", (t * 7 + k * 13) % kFiles, ".cc");
      std::string abs = path::Join(ws, rel);
      std::string text = Str("version ", t, " of ", rel, "\n", std::string(2000, 'x'));
      check(cp.Before(s.id, mid, ws, rel, abs, {}), "before");
      check(fs::WriteFile(abs, text, 0644), "write");
      check(cp.After(s.id, mid, ws, rel, abs, &text), "after");
    }
  }
  config::Config cfg;
  cfg.workspace = ws;
  auto agent = agent::Agent::New(cfg, *store, nullptr);
  size_t turns = 0, files = 0;
  Timing warm = measure([&](int) {
    auto list = agent->Checkpoints(s.id);
    turns = list->size();
    files = 0;
    for (auto& t : *list) files += t.files.size();
  });
  std::shared_ptr<agent::Agent> fresh;
  Timing cold = measure([&](int) { (void)fresh->Checkpoints(s.id); },
                        [&](int) {
                          auto st = store::Manager::New(data);
                          fresh = agent::Agent::New(cfg, *st, nullptr);
                        });
  Timing load = measure([&](int) { (void)(*store)->Load(s.id); });
  Timing records = measure([&](int) { (void)cp.List(s.id); });
  Timing anchor = measure([&](int) {
    for (int f = 0; f < kFiles; ++f) (void)fs::Lstat(path::Join(ws, Str("src/f", f, ".cc")));
  });
  printf(
      "\nListing the checkpoints of a %d-turn session (%zu turns, %zu entries, %d files), "
      "target <= 10 ms:\n",
      kTurns, turns, files, kFiles);
  report("Checkpoints, log already read", warm);
  report("Checkpoints, fresh store (reads the log)", cold);
  report("  of it: loading the session", load);
  report("  of it: the records (a copy)", records);
  report("anchor: lstat of every file", anchor);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  bool remove = argc < 2;
  if (argc >= 2) {
    base = argv[1];
  } else {
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    std::string root = cache && *cache ? cache : Str(home ? home : "/tmp", "/.cache");
    base = path::Join(root, "velk-bench");
  }
  check(fs::MkdirAll(base, 0700), "mkdir");
  std::string tmpl = path::Join(base, "checkpoint-XXXXXX");
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    return 1;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("folder %s, load average %.2f %.2f %.2f\n\n", tmpl.c_str(), load[0], load[1], load[2]);
  writeBench(path::Join(tmpl, "write"));
  listBench(path::Join(tmpl, "list"));
  if (remove) std::filesystem::remove_all(tmpl);
  return 0;
}
