// Search over every session: 5,000 sessions of 100 messages each. Prints the first
// search of a fresh store (what the first search of a process pays: every session
// file read and its text lower-cased into memory) and a repeated search (files only
// checked for changes), for a word that only one old message holds, beside an anchor
// measured in the same run: reading every session file's bytes.
//
// Usage: search_bench [folder]   (default: a fresh folder under
// ${XDG_CACHE_HOME:-$HOME/.cache}/velk-bench, removed afterwards)
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "store/store.h"

using namespace velk;
using namespace velk::store;

namespace {

constexpr int kSessions = 5000;
constexpr int kMessages = 100;
constexpr int kRuns = 9;

double wallMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* kWords[] = {"the",    "file",   "function", "returns", "error",   "when",  "test",
                        "build",  "change", "server",   "request", "session", "value", "list",
                        "should", "works",  "update",   "module",  "config",  "parse", "Straße",
                        "naïve",  "ΣΟΦΊΑ",  "handler",  "patch",   "line",    "first", "output"};

std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += i % 12 == 0 ? ".\n" : " ";
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// Writes the sessions straight to their files (the store's format, without the
// flushes a Save makes). Returns the bytes written; searchable receives the bytes of
// the titles and of the user and assistant messages.
size_t generate(const std::string& data, size_t& searchable) {
  std::string dir = path::Join(data, "sessions");
  (void)fs::MkdirAll(dir, 0700);
  std::mt19937 rng(7);
  size_t bytes = 0;
  Time t = Now();
  for (int i = 0; i < kSessions; ++i) {
    Session s = NewSession("/home/u/project");
    s.title = words(rng, 4);
    searchable += s.title.size();
    for (int m = 0; m < kMessages; ++m) {
      Message msg;
      msg.id = ID();
      msg.role = m % 3 == 0 ? "user" : m % 3 == 1 ? "assistant" : "tool";
      // User messages of ~15 words, answers of ~40, tool output of ~60.
      msg.content = words(rng, msg.role == "user" ? 15 : msg.role == "assistant" ? 40 : 60);
      if (i == 0 && m == 30) msg.content += " quetzalcoatl";
      if (msg.role != "tool") searchable += msg.content.size();
      s.messages.push_back(std::move(msg));
    }
    // Sessions spaced one second apart, session 0 the oldest.
    s.updated = t;
    s.updated.sec += i - kSessions;
    s.message_count = kMessages;
    s.preview = "preview";
    std::string text = EncodeJson(s, 2);
    std::string meta = Str(R"({"id":")", s.id, R"(","title":"t","workspace":"/w","updated":")",
                           FormatRFC3339(s.updated), R"(","message_count":100,"preview":"p"})");
    (void)fs::WriteFile(path::Join(dir, s.id + ".json"), text, 0600);
    (void)fs::WriteFile(path::Join(dir, s.id + ".meta.json"), meta, 0600);
    bytes += text.size();
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    root = argv[1];
  } else {
    const char* cache = getenv("XDG_CACHE_HOME");
    std::string base = cache && *cache ? cache : std::string(getenv("HOME")) + "/.cache";
    base += "/velk-bench";
    (void)fs::MkdirAll(base, 0700);
    std::string tmpl = base + "/search-XXXXXX";
    root = mkdtemp(tmpl.data());
  }
  double t0 = wallMs();
  size_t searchable = 0;
  size_t bytes = generate(root, searchable);
  std::printf(
      "generated %d sessions x %d messages, %.1f MB of session files (%.1f MB of "
      "searchable text) in %.0f ms\n",
      kSessions, kMessages, bytes / 1e6, searchable / 1e6, wallMs() - t0);

  // Anchor: the bytes of every session file read once (the page cache is warm).
  std::vector<double> anchor;
  for (int r = 0; r < kRuns; ++r) {
    double s = wallMs();
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(path::Join(root, "sessions"))) {
      auto d = fs::ReadFile(e.path().string());
      if (d) n += d->size();
    }
    anchor.push_back(wallMs() - s);
    if (n < bytes) std::printf("short read\n");
  }

  std::vector<double> first, first_cpu, warm, warm_cpu, common;
  size_t found = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto m = Manager::New(root);
    if (!m) return 1;
    double s = wallMs(), c = cpuMs();
    auto hits = (*m)->Search("QUETZALCOATL", 50);
    first.push_back(wallMs() - s);
    first_cpu.push_back(cpuMs() - c);
    if (hits) found = hits->size();
    if (r == 0) {
      for (int k = 0; k < kRuns; ++k) {
        s = wallMs(), c = cpuMs();
        auto h = (*m)->Search("quetzalcoatl", 50);
        warm.push_back(wallMs() - s);
        warm_cpu.push_back(cpuMs() - c);
        if (!h || h->size() != 1) std::printf("warm search found %zu\n", h ? h->size() : 0);
        s = wallMs();
        auto c = (*m)->Search("naïve module", 50);
        common.push_back(wallMs() - s);
      }
    }
  }
  std::printf("found %zu session(s) for the rare word\n", found);
  std::printf("anchor: read every session file: %.1f ms\n", median(anchor));
  std::printf("first search of a store (rare word, whole walk): %.1f ms (CPU %.1f ms)\n",
              median(first), median(first_cpu));
  std::printf("repeated search (rare word, whole walk): %.1f ms (CPU %.1f ms)\n", median(warm),
              median(warm_cpu));
  std::printf("repeated search (common phrase, first 50 hits): %.1f ms\n", median(common));
  if (argc <= 1) std::filesystem::remove_all(root);
  return 0;
}
