// Cost of building a model request's message list (apiMessages) at every step of a
// turn, over a session of 2,000 messages: once with long messages, so that the
// history budget cuts most of them, and once with short ones, so that all 2,000 are
// converted. Anchor: one plain copy of every message content of the session.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "agent/prompt.h"

namespace {

using velk::store::Message;
using velk::store::Session;

// A session that reads like a coding turn: user requests, assistant answers with tool
// calls, tool results; contents between min and max bytes.
Session makeSession(size_t n, size_t min, size_t max) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> len(min, max);
  Session s;
  s.id = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    Message m;
    m.id = velk::store::ID();
    m.content.assign(len(rng), "abcdefgh\n"[i % 9]);
    switch (i % 4) {
      case 0:
        m.role = "user";
        break;
      case 1:
        m.role = "assistant";
        m.reasoning.assign(len(rng), 'r');
        m.tool_calls.push_back({"call_" + velk::store::ID(), "read_file",
                                R"({"path":"src/main.cc","offset":1,"limit":400})", "", "",
                                "done"});
        break;
      case 2:
        m.role = "tool";
        m.tool_call_id = "call_x";
        m.name = "read_file";
        break;
      default:
        m.role = "assistant";
    }
    s.messages.push_back(std::move(m));
  }
  return s;
}

double cpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Figures {
  double median, min, cpu;
  size_t sent;
};

template <typename F>
Figures measure(int runs, F f) {
  std::vector<double> wall;
  double cpu0 = cpuMs();
  size_t sent = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    sent = f();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  double cpu = (cpuMs() - cpu0) / runs;
  std::sort(wall.begin(), wall.end());
  return {wall[wall.size() / 2], wall[0], cpu, sent};
}

void print(const char* name, const Figures& f) {
  std::printf("%-44s median %7.3f ms  min %7.3f ms  cpu %7.3f ms  messages %zu\n", name, f.median,
              f.min, f.cpu, f.sent);
}

}  // namespace

int main() {
  const std::string prompt(6000, 'p');
  const int runs = 200;
  struct {
    const char* name;
    Session s;
  } cases[] = {
      {"2000 messages of 200-4000 bytes (budget cuts)", makeSession(2000, 200, 4000)},
      {"2000 messages of 10-60 bytes (all sent)", makeSession(2000, 10, 60)},
  };
  for (auto& c : cases) {
    print("anchor: copy every content", measure(runs, [&] {
            std::vector<std::string> copy;
            copy.reserve(c.s.messages.size());
            for (const auto& m : c.s.messages) copy.push_back(m.content);
            return copy.size();
          }));
    print(c.name, measure(runs, [&] { return velk::agent::apiMessages(c.s, prompt).size(); }));
  }
  return 0;
}
