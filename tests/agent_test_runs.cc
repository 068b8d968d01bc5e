// The run registry on its own: what a replay holds after each kind of event, the
// queues' bound on a reader that falls behind, and the registry's table and page-wide
// events.
#include <gtest/gtest.h>

#include "agent/runs.h"
#include "base/text.h"

using namespace velk;
using namespace velk::agent;

namespace {

// Everything queued now, split into events: {id, type, data}. A queue with nothing
// queued keeps the pull: close it, or have something queued, before this returns.
struct Wire {
  std::string id, type;
  Json data;
};
std::vector<Wire> drain(EventQueue& q, bool* done = nullptr) {
  std::string text;
  bool ended = false;
  q.Pull([&](std::string piece, bool d) {
    text = std::move(piece);
    ended = d;
  });
  if (done) *done = ended;
  std::vector<Wire> out;
  for (const auto& block : Split(text, "\n\n")) {
    if (block.empty()) continue;
    Wire w;
    for (const auto& line : Split(block, "\n")) {
      if (line.starts_with("id: ")) w.id = line.substr(4);
      if (line.starts_with("event: ")) w.type = line.substr(7);
      if (line.starts_with("data: ")) w.data = *ParseJson(line.substr(6));
    }
    out.push_back(std::move(w));
  }
  return out;
}

OJson obj(std::initializer_list<std::pair<const char*, std::string>> kv) {
  OJson j = OJson::object();
  for (const auto& [k, v] : kv) j[k] = v;
  return j;
}

std::vector<std::string> types(const std::vector<Wire>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.type + ":" + w.id);
  return out;
}

TEST(RunLog, ReplayIsPlainWhileEveryLaterEventIsHeldElseASnapshot) {
  LiveRun run("s1", Context::WithCancel(Context::Background()), Now(), true);
  auto loads = 0;
  auto load = [&] {
    ++loads;
    return std::string(R"({"id":"s1","messages":[]})");
  };
  auto attach = [&](uint64_t after) {
    auto q = std::make_shared<EventQueue>();
    run.Attach(after, q, load);
    auto got = drain(*q);
    q->Close();  // takes back a pull that found nothing
    return got;
  };
  run.Append("ready", obj({{"session_id", "s1"}}));             // 1
  run.Append("message", obj({{"id", "u1"}}));                   // 2
  run.Append("session", obj({{"id", "s1"}, {"title", "t"}}));   // 3
  run.Append("assistant", obj({{"id", "m1"}}));                 // 4
  run.Append("delta", obj({{"id", "m1"}, {"text", "a"}}));      // 5
  run.Append("delta", obj({{"id", "m1"}, {"text", "b"}}));      // 6
  run.Append("reasoning", obj({{"id", "m1"}, {"text", "r"}}));  // 7
  EXPECT_TRUE(attach(7).empty());
  for (uint64_t after : {0u, 1u, 4u, 6u, 8u, 1000u}) {
    SCOPED_TRACE(after);
    auto got = attach(after);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "snapshot");
    EXPECT_EQ(got[0].id, "7");
    EXPECT_EQ(got[0].data["message"], (Json{{"content", "ab"}, {"id", "m1"}, {"reasoning", "r"}}));
    EXPECT_EQ(got[0].data["session"]["id"], "s1");
    EXPECT_EQ(got[0].data["state"], "running");
    EXPECT_TRUE(got[0].data["permission"].is_null());
  }
  EXPECT_EQ(loads, 6);

  run.Append("assistant_done", obj({{"id", "m1"}, {"content", "ab"}}));   // 8
  run.Append("tool", obj({{"message_id", ""}}));                          // 9
  run.Append("permission", obj({{"id", "p1"}, {"tool", "write_file"}}));  // 10
  EXPECT_EQ(run.Status().state, "waiting");
  EXPECT_EQ(run.Status().seq, 10u);
  EXPECT_EQ(types(attach(9)), std::vector<std::string>{"permission:10"});
  EXPECT_EQ(types(attach(7)),
            (std::vector<std::string>{"assistant_done:8", "tool:9", "permission:10"}));
  auto snap = attach(6);  // the save at 8 dropped what came before it
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].id, "10");
  EXPECT_TRUE(snap[0].data["message"].is_null());
  EXPECT_EQ(snap[0].data["permission"]["id"], "p1");
  EXPECT_EQ(snap[0].data["state"], "waiting");

  run.Append("permission_resolved", obj({{"id", "p1"}}));  // 11
  EXPECT_EQ(run.Status().state, "running");
  run.Append("tool_result", obj({{"message_id", "m1"}}));  // 12
  EXPECT_EQ(types(attach(11)), std::vector<std::string>{"tool_result:12"});
  EXPECT_EQ(attach(10)[0].type, "snapshot");

  // Live events reach an attached queue; after the end it finishes, and a late
  // attach gets the replay and the end at once.
  auto live = std::make_shared<EventQueue>();
  run.Attach(12, live, load);
  run.Append("done", obj({}));  // 13
  run.Append("end", obj({}));   // 14
  run.FinishStreams();
  bool done = false;
  EXPECT_EQ(types(drain(*live, &done)), (std::vector<std::string>{"done:13", "end:14"}));
  EXPECT_FALSE(done);
  drain(*live, &done);
  EXPECT_TRUE(done);
  auto late = std::make_shared<EventQueue>();
  run.Attach(13, late, load);
  EXPECT_EQ(types(drain(*late)), std::vector<std::string>{"end:14"});
  drain(*late, &done);
  EXPECT_TRUE(done);
}

TEST(RunLog, AReaderTooFarBehindIsCutAndAReplayIsNot) {
  EventQueue q;
  q.Preload(std::string(3 << 20, 'r'));  // a long replay is not held against the reader
  std::string piece(64 << 10, 'x');
  size_t pushed = 0;
  while (q.Push(piece)) ++pushed;
  // Cut by what waited before the event: the one that crosses the limit still goes in.
  EXPECT_EQ(pushed, kMaxBehind / piece.size() + 1);
  bool done = false;
  EXPECT_TRUE(drain(q, &done).empty());
  EXPECT_TRUE(done) << "the cut stream ends after what it took";

  // One event larger than the limit (a long answer's "done") does not cut a reader
  // that has taken everything before it.
  EventQueue big;
  EXPECT_TRUE(big.Push(std::string(kMaxBehind + 1, 'd')));
  EXPECT_EQ(drain(big).size(), 1u);

  // One that keeps up is never cut.
  EventQueue kept;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(kept.Push(piece)) << i;
    kept.Pull([](std::string, bool) {});
  }
  // A closed queue takes nothing more.
  kept.Close();
  EXPECT_FALSE(kept.Push("x"));
}

TEST(RunRegistry, OneRunPerSessionPageEventsAndShutdown) {
  RunRegistry reg;
  auto page = reg.Watch();
  ASSERT_TRUE(page);
  auto first = drain(*page);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, "runs");
  EXPECT_EQ(first[0].id, "");
  EXPECT_EQ(first[0].data["runs"], Json::array());

  auto a = reg.Register("a", Context::Background());
  ASSERT_TRUE(a);
  auto again = reg.Register("a", Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kExists);
  EXPECT_EQ(again.error().message, "this session is already running");
  auto hidden = reg.Register("b", Context::Background(), /*listed=*/false);
  ASSERT_TRUE(hidden);
  (*a)->Append("permission", obj({{"id", "p"}}));
  auto list = reg.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["session_id"], "a");
  EXPECT_EQ(list[0]["state"], "waiting");
  EXPECT_EQ(list[0]["seq"], 1);
  reg.SessionsChanged("a", "saved");
  reg.Unregister(*hidden, "finished");
  reg.Unregister(*a, "stopped");
  EXPECT_EQ(types(drain(*page)),
            (std::vector<std::string>{"run:", "sessions:", "run:"}));  // no word of b

  // Page-wide streams are bounded; a closed one gives its place back.
  std::vector<std::shared_ptr<EventQueue>> more;
  for (size_t i = 1; i < kMaxPageStreams; ++i) more.push_back(reg.Watch());
  EXPECT_FALSE(reg.Watch());
  more.back()->Close();
  EXPECT_TRUE(reg.Watch());

  auto c = reg.Register("c", Context::Background());
  ASSERT_TRUE(c);
  std::thread ender([&] {
    (*c)->Ctx().Wait();
    reg.Unregister(*c, "stopped");
  });
  EXPECT_TRUE(reg.Shutdown(std::chrono::seconds(5)));
  ender.join();
  auto late = reg.Register("d", Context::Background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "VELK is shutting down");
}

}  // namespace
