// Bytes sent per model request over a 300-turn scripted chat, with and without
// compaction. Each turn is a request (~600 B), an answer that reads a file, the file
// (~6 KB) and a final answer (~1.5 KB); every step of a turn is one request. With
// compaction, a summary of 3 KB stands in for what the agent's own rule covers (the
// summarising request is counted too). Deterministic: the figures are the same on
// every run, and what they compare is how much history the model keeps, not time.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/compact.h"
#include "agent/prompt.h"

namespace {

using velk::store::Message;
using velk::store::Session;

Message msg(const std::string& role, size_t size, char fill, const std::string& tag) {
  Message m;
  m.id = velk::store::ID();
  m.role = role;
  m.content = tag + " " + std::string(size, fill);
  if (role == "tool") m.tool_call_id = "c", m.name = "read_file";
  return m;
}

size_t requestBytes(const std::vector<velk::tolm::Message>& ms) {
  size_t n = 0;
  for (const auto& m : ms) n += m.content.size();
  return n;
}

struct Figures {
  size_t requests = 0, total = 0, max = 0, summaries = 0, summary_bytes = 0;
  size_t last_turn_first = 0;  // the oldest turn the last request still carries
};

Figures run(bool compaction, int turns) {
  const std::string prompt(4000, 'p');  // a system prompt of typical size
  Session s;
  s.id = "0123456789abcdef";
  Figures f;
  auto request = [&] {
    if (compaction) {
      if (auto end = velk::agent::compactionEnd(s, prompt, false)) {
        auto req = velk::agent::summaryMessages(s, *end);
        f.summaries++;
        f.summary_bytes += requestBytes(req);
        s.summary = {s.messages[*end].id, std::string(3000, 's'), {}};
      }
    }
    auto req = velk::agent::apiMessages(s, prompt);
    size_t n = requestBytes(req);
    f.requests++;
    f.total += n;
    f.max = std::max(f.max, n);
  };
  for (int t = 0; t < turns; ++t) {
    std::string tag = "turn" + std::to_string(t);
    s.messages.push_back(msg("user", 600, 'u', tag));
    request();
    s.messages.push_back(msg("assistant", 200, 'a', tag));
    s.messages.push_back(msg("tool", 6000, 't', tag));
    request();
    s.messages.push_back(msg("assistant", 1500, 'a', tag));
  }
  auto last = velk::agent::apiMessages(s, prompt);
  for (const auto& m : last)
    if (m.role == "user") {
      f.last_turn_first = std::stoul(m.content.substr(4, m.content.find(' ') - 4));
      break;
    }
  return f;
}

void print(const char* name, const Figures& f, int turns) {
  std::printf("%-18s %5zu requests  %8.0f B mean  %7zu B max  oldest turn kept %3zu of %d", name,
              f.requests, double(f.total) / double(f.requests), f.max, f.last_turn_first, turns);
  if (f.summaries)
    std::printf("  %zu summaries (%.0f B each)", f.summaries,
                double(f.summary_bytes) / double(f.summaries));
  std::printf("\n");
}

}  // namespace

int main() {
  const int turns = 300;
  print("dropping only", run(false, turns), turns);
  print("with compaction", run(true, turns), turns);
  return 0;
}
