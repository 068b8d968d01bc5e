// Long conversations: tool results and requests that cannot wipe the history, the
// summary that takes the place of the early conversation, and the summary's life in
// the session file.
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/prompt.h"
#include "agent_test_util.h"
#include "base/time.h"
#include "fakes/fake_tolm.h"

namespace velk::agent {
namespace {

using namespace std::chrono_literals;
using fakes::ChatScript;

// Each message gets its own id because a summary marks what it covers by message id. A tool result
// carries the call id "c" that addTurns gives the assistant's call, so the two pair up.
store::Message msg(const std::string& role, std::string content) {
  store::Message m;
  m.id = store::ID();
  m.role = role;
  m.content = std::move(content);
  if (role == "tool") {
    m.tool_call_id = "c";
    m.name = "read_file";
  }
  return m;
}

// The turns of a long chat: a user message, an answer that calls a tool, its result
// and a final answer, each part `size` bytes.
void addTurns(store::Session& s, int turns, size_t size, const std::string& tag) {
  // Each turn adds exactly four messages, so in a session that was empty turn k runs from index 4k
  // to 4k + 3. The tests rely on this: messages[3] closes turn 0 and messages[7] closes turn 1.
  for (int i = 0; i < turns; ++i) {
    std::string n = tag + std::to_string(i);
    s.messages.push_back(msg("user", "goal " + n + " " + std::string(size, 'u')));
    auto a = msg("assistant", "looking " + n);
    a.tool_calls.push_back({"c", "read_file", R"({"path":"f"})", "", "", "done"});
    s.messages.push_back(a);
    s.messages.push_back(msg("tool", "result " + n + " " + std::string(size, 't')));
    s.messages.push_back(msg("assistant", "answer " + n + " " + std::string(size, 'a')));
  }
}

// One message of 2 MiB goes through apiMessages. When it is a tool result, it is cut and the four
// messages before it survive; when it is the user's own request, the cut request is sent alone
// behind the prompt.
TEST(AgentHistory, OversizedToolResultAndRequestKeepTheQuestion) {
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> msgs;
    std::vector<std::string> want_starts;  // each sent message's first bytes
    std::string note;                      // the note the cut message ends with
  } cases[] = {
      {"tool result",
       {{"user", "old"},
        {"assistant", "old answer"},
        {"user", "what is in f?"},
        {"assistant", "reading"},
        {"tool", big}},
       {"old", "old answer", "what is in f?", "reading", "xxx"},
       "\n… result truncated for the model: 2097152 bytes"},
      {"user message",
       {{"user", "old"}, {"assistant", "old answer"}, {"user", big}},
       {"xxx"},
       "\n… message truncated for the model: 2097152 bytes"},
  };
  for (auto& c : cases) {
    store::Session s;
    for (auto& [role, content] : c.msgs) s.messages.push_back(msg(role, content));
    auto out = apiMessages(s, "PROMPT");
    ASSERT_EQ(out.size(), c.want_starts.size() + 1) << c.name;
    size_t total = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      EXPECT_TRUE(out[i].content.starts_with(c.want_starts[i - 1])) << c.name << " " << i;
      total += out[i].content.size();
    }
    EXPECT_TRUE(out.back().content.ends_with(c.note)) << c.name;
    EXPECT_LE(total + out[0].content.size(), kHistoryBudget) << c.name;
  }
}

TEST(AgentHistory, AChatThatFitsIsSentWhole) {
  // A tool result over its share is cut only when the whole would not fit.
  store::Session s;
  s.messages.push_back(msg("user", "q"));
  s.messages.push_back(msg("tool", std::string(kToolResultShare + 1000, 't')));
  auto out = apiMessages(s, "PROMPT");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].content.size(), kToolResultShare + 1000);
}

TEST(AgentHistory, SummaryTakesThePlaceOfWhatItCovers) {
  store::Session s;
  addTurns(s, 2, 10, "t");
  // Two turns make eight messages, and the summary covers indexes 0 to 3. What remains is the
  // system prompt plus messages 4 to 7, so five, and the first kept message is the second turn's
  // question.
  s.summary = {s.messages[3].id, "SUMMARY TEXT", Now()};
  auto out = apiMessages(s, "PROMPT");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out[0].content.starts_with("PROMPT\n\nSummary of the earlier conversation"));
  EXPECT_TRUE(out[0].content.ends_with("SUMMARY TEXT\n"));
  EXPECT_TRUE(out[1].content.starts_with("goal t1"));

  // A summary whose message is gone is not sent.
  s.summary.covered_through = "0123456789abcdef";
  out = apiMessages(s, "PROMPT");
  EXPECT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0].content, "PROMPT");
}

TEST(AgentHistory, WhenToCompactAndWhatIsCovered) {
  store::Session s;
  addTurns(s, 3, 10, "small");
  EXPECT_FALSE(compactionEnd(s, "P", false)) << "far below the threshold";
  // Passing true asks for compaction whatever the size. It then covers through the last message,
  // index 11 of the twelve here, and keeps no recent turn.
  EXPECT_EQ(compactionEnd(s, "P", true), s.messages.size() - 1);

  // Twelve turns of 12 KB parts: over 80% of the budget. The newest turns that fit in
  // half the budget stay; the rest is covered, ending just before a user message.
  store::Session big;
  addTurns(big, 12, 12000, "t");
  auto end = compactionEnd(big, "P", false);
  ASSERT_TRUE(end);
  ASSERT_LT(*end + 1, big.messages.size());
  EXPECT_EQ(big.messages[*end + 1].role, "user");
  size_t kept = 0;
  for (size_t i = *end + 1; i < big.messages.size(); ++i) kept += big.messages[i].content.size();
  EXPECT_LE(kept, kCompactKeep);
  // A turn's content is three parts of 12000 bytes plus short labels. The fourth 12000 leaves room
  // for those labels, so this is a loose lower bound on what is kept.
  EXPECT_GT(kept + 4 * 12000, kCompactKeep) << "one more turn would not have fit";

  // One huge turn: everything before it is covered.
  store::Session turn;
  addTurns(turn, 2, 10, "early");
  addTurns(turn, 1, 140000, "now");
  // The last turn has three parts of 140000 bytes, more than may be kept, but it is not split. The
  // cut falls just before its question at index 8, so the covered part ends at index 7.
  end = compactionEnd(turn, "P", false);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 7u);
  // Only that turn after the summary: nothing left to summarise.
  turn.summary = {turn.messages[7].id, "S", Now()};
  EXPECT_FALSE(compactionEnd(turn, "P", false));
}

TEST(AgentHistory, SummaryRequestFoldsTheEarlierSummaryAndStaysInBudget) {
  store::Session s;
  addTurns(s, 2, 10, "first");
  s.summary = {s.messages[3].id, "EARLIER SUMMARY", Now()};
  addTurns(s, 40, 30000, "second");
  // The forty turns hold about 3.6 MB, many times the budget, so the request has to drop its
  // middle. The earlier summary leads, the first and last uncovered messages stay, and a marker
  // stands for the gap.
  auto req = summaryMessages(s, s.messages.size() - 1);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].role, "system");
  const std::string& text = req[1].content;
  EXPECT_TRUE(text.starts_with("Summary of the conversation before this part:\nEARLIER SUMMARY"));
  EXPECT_EQ(text.find("goal first0"), std::string::npos) << "covered by the earlier summary";
  EXPECT_NE(text.find("goal second0"), std::string::npos) << "the start stays";
  EXPECT_NE(text.find("answer second39"), std::string::npos) << "the end stays";
  EXPECT_NE(text.find("messages left out"), std::string::npos);
  EXPECT_LE(text.size() + req[0].content.size(), kHistoryBudget);
}

// Runs a real Agent against a fake chat server and a store on disk. The saved session holds twelve
// turns of about 36 KB, 432 KB in all, so the first turn run on it needs a summary before its own
// request. Tests queue replies beforehand, and the summary request takes the first one.
class Compaction : public testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    store = *store::Manager::New(data);
    tolm = std::make_unique<fakes::FakeTolm>();
    auto cfg = config::Default();
    cfg.base_url = tolm->BaseURL();
    cfg.api_key = "key";
    cfg.workspace = workspace;
    agent = Agent::New(cfg, store, mcp::Manager::New({}));
    auto s = store::NewSession(workspace);
    addTurns(s, 12, 12000, "t");
    ASSERT_TRUE(store->Save(s));
    sid = s.id;
  }
  void TearDown() override {
    // The agent goes before the server it talks to, and the base class tears down last.
    agent.reset();
    tolm.reset();
    EnvTest::TearDown();
  }
  Status run(const std::string& text) {
    // Only the latest run's events are kept, so a pointer returned by event() is valid only until
    // the next call to run.
    events.clear();
    return agent->Run(Context::Background(), sid, text,
                      [&](const std::string& type, const OJson& payload) -> Status {
                        events.emplace_back(type, payload);
                        return {};
                      });
  }
  // The fake server keeps its requests across runs, so this list grows: two bodies after one
  // compacting turn, four after a second.
  std::vector<Json> chats() {
    std::vector<Json> out;
    for (auto& r : tolm->Requests())
      if (r.path == "/v1/chat/completions") out.push_back(r.JsonBody());
    return out;
  }
  const OJson* event(const std::string& type) {
    for (auto& [t, p] : events)
      if (t == type) return &p;
    return nullptr;
  }

  std::shared_ptr<store::Manager> store;
  std::unique_ptr<fakes::FakeTolm> tolm;
  std::shared_ptr<Agent> agent;
  std::string sid;
  std::vector<std::pair<std::string, OJson>> events;
};

TEST_F(Compaction, ALongChatIsSummarisedOnceThenSentWithTheSummary) {
  // Replies are used in order: the first answers the summary request, the second the turn. Only
  // the first script sets usage, so the 100 prompt tokens checked later come from the summary.
  tolm->PushChat(ChatScript().Content("## Goals\nfirst summary").Usage(100, 10).Done());
  tolm->PushChat(ChatScript().Content("done").Done());
  ASSERT_TRUE(run("next step"));

  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 2u);
  // The summary request: no tools, the covered messages, not the new question.
  EXPECT_FALSE(reqs[0].contains("tools"));
  std::string transcript = reqs[0]["messages"][1]["content"];
  EXPECT_NE(transcript.find("goal t0"), std::string::npos);
  EXPECT_EQ(transcript.find("next step"), std::string::npos);

  auto s = *store->Load(sid);
  ASSERT_FALSE(s.summary.covered_through.empty());
  EXPECT_EQ(s.summary.text, "## Goals\nfirst summary");
  EXPECT_EQ(s.usage.prompt_tokens, 100) << "the summary request's usage is counted";
  auto end = store::SummaryEnd(s);
  ASSERT_TRUE(end);

  // The turn's request: the summary in the system message, then the kept messages.
  const Json& sent = reqs[1]["messages"];
  EXPECT_NE(sent[0]["content"].get<std::string>().find("first summary"), std::string::npos);
  // The kept messages must join the summary without gap or overlap: *end is the index of the last
  // covered message, so the first one sent is *end + 1.
  EXPECT_EQ(sent[1]["content"], s.messages[*end + 1].content);
  EXPECT_EQ(sent.back()["content"], "next step");
  std::string all = reqs[1].dump();
  EXPECT_EQ(all.find("goal t0 "), std::string::npos) << "covered messages are not sent";

  const OJson* e = event("compaction");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["covered_through"], s.summary.covered_through);
  EXPECT_EQ((*e)["session_id"], sid);
  EXPECT_LT((*e)["bytes_after"].get<int64_t>(), (*e)["bytes_before"].get<int64_t>());

  // The chat grows again: the next summary folds the first one in.
  addTurns(s, 8, 12000, "u");
  // s was loaded after the first run, so it already holds that turn and its summary; saving it
  // adds eight turns without losing either.
  ASSERT_TRUE(store->Save(s));
  tolm->PushChat(ChatScript().Content("second summary").Done());
  tolm->PushChat(ChatScript().Content("done again").Done());
  ASSERT_TRUE(run("and now?"));
  reqs = chats();
  ASSERT_EQ(reqs.size(), 4u);
  transcript = reqs[2]["messages"][1]["content"];
  EXPECT_TRUE(
      transcript.starts_with("Summary of the conversation before this part:\n## Goals\n"
                             "first summary"));
  EXPECT_EQ(store->Load(sid)->summary.text, "second summary");
}

TEST_F(Compaction, AFailedSummaryFallsBackToDropping) {
  // The error answers the summary request and is not retried, so the script after it goes to the
  // turn, which must succeed without a summary.
  tolm->PushChat(ChatScript::Fail(500, R"({"error":{"message":"overloaded"}})"));
  tolm->PushChat(ChatScript().Content("done").Done());
  ASSERT_TRUE(run("next step"));
  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 2u) << "the summary is not asked for again at every step";
  EXPECT_TRUE(store->Load(sid)->summary.covered_through.empty());
  EXPECT_EQ(event("compaction"), nullptr);
  EXPECT_EQ(reqs[1]["messages"].back()["content"], "next step");
  EXPECT_EQ(reqs[1].dump().find("goal t0 "), std::string::npos) << "the oldest were dropped";
}

TEST_F(Compaction, ManualCompactionCoversEverythingAndRefusesWhatItCannot) {
  tolm->PushChat(ChatScript().Content("all of it").Done());
  // Asked for directly, compaction holds back no recent turn: the covered id is that of the last
  // message. A second call finds nothing after it and is refused; no reply is queued for it.
  auto c = agent->Compact(Context::Background(), sid);
  ASSERT_TRUE(c) << c.error().message;
  auto s = *store->Load(sid);
  EXPECT_EQ(s.summary.covered_through, s.messages.back().id);
  EXPECT_EQ(c->covered_through, s.messages.back().id);

  auto again = agent->Compact(Context::Background(), sid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "nothing to compact");
  EXPECT_EQ(again.error().kind, ErrorKind::kInvalid);

  // While a turn runs.
  tolm->PushChat(ChatScript().Content("wait").Hang());
  std::thread turn([&] { (void)run("hello"); });
  // Compact is called only once the reply is known to hang, so the turn is surely still running
  // and the refusal does not depend on timing.
  ASSERT_TRUE(tolm->WaitHanging(5s));
  auto busy = agent->Compact(Context::Background(), sid);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::kExists);
  // The turn is cancelled and the held reply let go before the join, which would otherwise wait on
  // a request that does not end.
  agent->Cancel(sid);
  tolm->Release();
  turn.join();
}

TEST(SummaryRecord, RoundTripsAndIsDroppedWithItsMessage) {
  velk::tools::testing::TempDir dir;
  auto st = store::Manager::New(dir.path());
  ASSERT_TRUE(st);
  auto s = store::NewSession("/w");
  addTurns(s, 2, 10, "t");
  s.summary = {s.messages[3].id, "the gist", Now()};
  ASSERT_TRUE((*st)->Save(s));
  auto back = (*st)->Load(s.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->summary.text, "the gist");
  EXPECT_NE(store::ExportMarkdown(*back).find("## Earlier messages summarised\n\nthe gist"),
            std::string::npos);

  // A regeneration or rewind that removes the covered message drops the summary.
  back->messages.resize(3);
  // Keeping three messages removes index 3, the one the summary names. After a load the summary is
  // gone, and the Markdown export loses its section too.
  ASSERT_TRUE((*st)->Save(*back));
  EXPECT_TRUE((*st)->Load(s.id)->summary.covered_through.empty());
  EXPECT_EQ(store::ExportMarkdown(*(*st)->Load(s.id)).find("summarised"), std::string::npos);
}

}  // namespace
}  // namespace velk::agent
