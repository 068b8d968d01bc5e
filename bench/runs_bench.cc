// Memory of runs that nobody watches, through the real binary: 20 sessions each
// streaming a turn of 5,000 deltas at once, their starters gone after the first
// event, then the same with a reader attached to every run from the start. Reported:
// velk's resident set when idle, its peak (VmHWM) during each round, the text the
// runs streamed, and whether every run was saved whole. A run's memory must not grow
// with its deltas: the log keeps one copy of the streamed text, not every event.
//
// Usage: runs_bench <path of velk> [runs] [deltas]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "fakes/velk_child.h"

using namespace velk;
using namespace std::chrono_literals;
using fakes::ChatScript;

namespace {

constexpr size_t kPiece = 40;  // bytes of text per delta

bool waitIdle(fakes::VelkChild& v, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto runs = v.Call("GET", "/api/runs").json();
    if (runs.is_object() && runs["runs"].empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One round: every run starts, its starter leaves; with `watch` a reader attaches to
// each run and reads it to the end. Gives false when a run was not saved whole.
bool round(fakes::VelkChild& v, fakes::FakeTolm& tolm, int runs, int deltas, bool watch) {
  const std::string piece(kPiece, 'w');
  std::vector<std::string> ids;
  for (int i = 0; i < runs; ++i) {
    ChatScript s;
    for (int d = 0; d < deltas; ++d) {
      s.Content(piece);
      if (d % 50 == 49) s.Delay(1ms);  // a fast model's pace, so the runs overlap
    }
    tolm.PushChat(s.Done());
    ids.push_back(v.NewSession());
  }
  std::vector<std::thread> readers;
  for (const auto& id : ids) {
    auto ev = v.Stream("/api/sessions/" + id + "/messages", R"({"text":"stream"})");
    ev.Next();  // "ready"; then the starter goes away
    ev.Close();
    if (watch)
      readers.emplace_back([&v, id] {
        auto w = v.Open("GET", "/api/sessions/" + id + "/events?after=0");
        w.Rest();
      });
  }
  for (auto& t : readers) t.join();
  if (!waitIdle(v, 120s)) return false;
  bool whole = true;
  for (const auto& id : ids) {
    auto s = v.Call("GET", "/api/sessions/" + id).json();
    whole = whole && s["messages"].size() == 2 &&
            s["messages"][1]["content"].get<std::string>().size() == kPiece * deltas;
  }
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: runs_bench <velk> [runs] [deltas]\n");
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  int deltas = argc > 3 ? std::atoi(argv[3]) : 5000;
  auto dir = std::filesystem::temp_directory_path() / ("runs_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  fakes::FakeTolm tolm;
  tolm.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
  fakes::VelkChild::Options o;
  o.binary = argv[1];
  o.dir = dir;
  o.base_url = tolm.BaseURL();
  auto v = fakes::VelkChild::Start(o);
  if (!v) {
    std::fprintf(stderr, "velk did not start: %s\n", v.error().message.c_str());
    return 1;
  }
  if (!(*v)->Setup()) {
    std::fprintf(stderr, "velk refused the key\n");
    return 1;
  }
  long idle = (*v)->StatusKB("VmRSS");
  std::printf("runs %d x deltas %d of %zu bytes: %.1f MB of text in all\n", runs, deltas, kPiece,
              runs * deltas * kPiece / 1e6);
  std::printf("idle resident set: %.1f MB\n", idle / 1024.0);
  bool ok = true;
  for (bool watch : {false, true}) {
    auto t0 = std::chrono::steady_clock::now();
    bool whole = round(**v, tolm, runs, deltas, watch);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: peak resident set %.1f MB, now %.1f MB, %.1f s, %s\n",
                watch ? "a reader on every run" : "nobody watching",
                (*v)->StatusKB("VmHWM") / 1024.0, (*v)->StatusKB("VmRSS") / 1024.0, secs,
                whole ? "every run saved whole" : "A RUN WAS NOT SAVED WHOLE");
    ok = ok && whole;
  }
  v->reset();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
