// Turns driven in-process against the fake model service: events and their order,
// what the session file holds, tool dispatch and permissions, limits, failures and
// cancellation.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "agent_test_util.h"
#include "base/fs.h"
#include "fakes/fake_tolm.h"

namespace velk::agent {
namespace {

using namespace std::chrono_literals;
using fakes::ChatScript;

// A copy of one emitted event. The agent passes its type and payload by reference, so tests that
// look at them after the turn need their own copy.
struct Event {
  std::string type;
  OJson payload;
};

// Gives each test its own store, fake service and agent, plus one saved session named by sid. A
// test queues scripts on the fake, calls run, then checks events for what was emitted, load for
// what was stored and chat for what the model was sent. Assigning another id to sid points run and
// load at that session.
class AgentRun : public testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    auto st = store::Manager::New(data);
    ASSERT_TRUE(st);
    store = *st;
    // The fake has to be listening before the agent is built, because its base URL goes into the
    // agent's configuration.
    tolm = std::make_unique<fakes::FakeTolm>();
    auto cfg = config::Default();
    cfg.base_url = tolm->BaseURL();
    cfg.api_key = "key";
    cfg.workspace = workspace;
    // The MCP manager starts with no servers, so a name beginning with mcp__ is unknown unless a
    // test builds its own agent with a filled manager.
    agent = Agent::New(cfg, store, mcp::Manager::New({}));
    auto s = store::NewSession(workspace);
    // The session is saved before any turn because a turn is refused as not found when its id has
    // no stored session.
    ASSERT_TRUE(store->Save(s));
    sid = s.id;
  }
  void TearDown() override {
    agent.reset();  // its HTTP client goes before the fake
    tolm.reset();
    EnvTest::TearDown();
  }

  void setPermission(const std::string& mode) {
    // The whole configuration is copied, changed and set again, so the fake's URL, the key and the
    // workspace survive the change of mode.
    auto c = agent->Config();
    c.permission = mode;
    agent->SetConfig(c);
  }

  // Runs a turn, recording every event; `on` may act on an event (answer a
  // permission, cancel) and its error is returned to the agent.
  Status run(const std::string& text, std::function<Status(const Event&)> on = nullptr,
             std::vector<store::Attachment> atts = {}) {
    // A test may run several turns; afterwards events holds those of the last one alone.
    events.clear();
    return agent->Run(
        Context::Background(), sid, text,
        [&](const std::string& type, const OJson& payload) -> Status {
          // The event is recorded before the callback sees it, so an event whose callback fails or
          // throws is still in the list. The reference given to the callback points into the
          // vector and may dangle after the next push_back; keep a copy, not the reference.
          events.push_back({type, payload});
          return on ? on(events.back()) : Status{};
        },
        atts);
  }

  // Runs a turn and cancels it from another thread a little after the first event of
  // the given type.
  Status runCancelledAfter(const std::string& text, const std::string& type,
                           std::chrono::milliseconds delay) {
    std::thread canceller;
    auto st = run(text, [&](const Event& e) -> Status {
      // A started thread stays joinable until it is joined, so this check also means "not started
      // yet". Without it a second event of the same type would assign over a running thread, which
      // terminates the process.
      if (e.type == type && !canceller.joinable())
        canceller = std::thread([&, delay] {
          std::this_thread::sleep_for(delay);
          agent->Cancel(sid);
        });
      return {};
    });
    // The thread does not exist if the event never came. When it does, it must be joined here: it
    // uses the fixture through captured references, and destroying a joinable thread terminates
    // the process.
    if (canceller.joinable()) canceller.join();
    return st;
  }

  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (auto& e : events) t.push_back(e.type);
    return t;
  }
  // The pointer leads into events and is valid only until the next run clears them. It is null
  // when no such event was emitted, which some tests check for.
  const Event* first(const std::string& type) const {
    for (auto& e : events)
      if (e.type == type) return &e;
    return nullptr;
  }
  // A failed load is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The caller then gets an empty session, so check the number of messages before
  // indexing them.
  store::Session load() {
    auto s = store->Load(sid);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : store::Session{};
  }
  // The JSON body of the n-th chat request the fake received.
  Json chat(size_t n) {
    // The counter advances only for requests whose path matches, because && skips i++ otherwise.
    // For n = 1 the first chat request raises i to 1 and the second one is returned; with fewer
    // requests the result is a null JSON value.
    size_t i = 0;
    for (auto& r : tolm->Requests())
      if (r.path == "/v1/chat/completions" && i++ == n) return r.JsonBody();
    return nullptr;
  }

  // Shared with the agent, so load reads through the same manager the turn saved with.
  std::shared_ptr<store::Manager> store;
  std::unique_ptr<fakes::FakeTolm> tolm;
  std::shared_ptr<Agent> agent;
  std::string sid;
  std::vector<Event> events;
};

// Permission request ids and the generated part of tool call ids are expected to have the same
// form as session ids.
bool isHexID(const std::string& s) { return store::ValidID(s); }

// A single step without tools. The user's text is trimmed, the two content chunks are joined into
// "Hello", and the reasoning is kept apart from the answer. Of the two usage reports, (7, 1) gives
// way to (10, 2), which makes a total of 12 tokens for one request.
TEST_F(AgentRun, PlainAnswerWithReasoning) {
  tolm->PushChat(ChatScript()
                     .Reasoning("hm")
                     .Content("Hel")
                     .Content("lo")
                     .Finish("stop")
                     .Usage(7, 1)
                     .Usage(10, 2)
                     .Done());
  ASSERT_TRUE(run("  hi there \n"));
  // Each reasoning or content chunk gives one event, while the finish reason and the usage reports
  // give none.
  EXPECT_EQ(types(), (std::vector<std::string>{"message", "session", "assistant", "reasoning",
                                               "delta", "delta", "assistant_done", "done"}));

  auto s = load();
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.title, "hi there");
  EXPECT_EQ(s.messages[0].content, "hi there");
  EXPECT_EQ(s.messages[1].role, "assistant");
  EXPECT_EQ(s.messages[1].content, "Hello");
  EXPECT_EQ(s.messages[1].reasoning, "hm");
  // The last usage report of the step counts, once.
  EXPECT_EQ(s.usage, (store::Usage{10, 2, 12, 0, 0, 1}));

  // Payloads: records in field order, small objects with sorted keys.
  const std::string aid = s.messages[1].id;
  // The payloads are compared as dumped text, so a change in the order of the fields fails the
  // test as well as a change in their values.
  EXPECT_EQ(Dump(events[0].payload), Dump(store::ToJson(s.messages[0])));
  EXPECT_EQ(Dump(events[1].payload), R"({"id":")" + sid + R"(","title":"hi there"})");
  EXPECT_EQ(Dump(events[2].payload), R"({"id":")" + aid + R"("})");
  EXPECT_EQ(Dump(events[3].payload), R"({"id":")" + aid + R"(","text":"hm"})");
  EXPECT_EQ(Dump(events[4].payload), R"({"id":")" + aid + R"(","text":"Hel"})");
  EXPECT_EQ(Dump(events[6].payload), Dump(store::ToJson(s.messages[1])));
  EXPECT_EQ(Dump(events[7].payload), Dump(OJson{{"session", store::ToJson(s)}}));

  Json req = chat(0);
  EXPECT_EQ(req["model"], "tolm/marmota");
  EXPECT_EQ(req["tool_choice"], "auto");
  EXPECT_EQ(req["tolm_tools"], true);
  // With the default thinking setting the field is left out of the request altogether.
  EXPECT_FALSE(req.contains("reasoning_effort"));
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][0]["role"], "system");
  EXPECT_EQ(req["messages"][1], (Json{{"role", "user"}, {"content", "hi there"}}));
  std::vector<std::string> names;
  for (auto& t : req["tools"]) names.push_back(t["function"]["name"]);
  std::vector<std::string> local;
  for (auto* t : agent->LocalTools()) local.push_back(t->name);
  // With no MCP servers the model is offered exactly the local tools, in the order the agent lists
  // them.
  EXPECT_EQ(names, local);
  EXPECT_EQ(req["tools"][0]["type"], "function");
}

TEST_F(AgentRun, ThinkingLevelAndModelAreReadAtEveryStep) {
  auto c = agent->Config();
  c.thinking = "high";
  c.model = "m1";
  agent->SetConfig(c);
  tolm->PushChat(ChatScript().ToolCall(0, "c1", "list_dir", "{}").Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  // The first request has been sent by the time of tool_result and the second is not yet built, so
  // a change made here must show in the second request only.
  ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
    if (e.type == "tool_result") {
      auto c = agent->Config();
      c.model = "m2";
      c.thinking = "off";
      agent->SetConfig(c);
    }
    return {};
  }));
  EXPECT_EQ(chat(0)["model"], "m1");
  EXPECT_EQ(chat(0)["reasoning_effort"], "high");
  EXPECT_EQ(chat(1)["model"], "m2");
  // The level "off" removes the field instead of sending "off" as its value.
  EXPECT_FALSE(chat(1).contains("reasoning_effort"));
}

// The chunks arrive out of index order and in fragments. Index 1 gets its arguments in two pieces
// that join into {"path":"b.txt"}, and it comes second in the stored calls although it was
// streamed first. Usage adds up over the steps: 3 + 5 and 4 + 6 give 8 and 10, 18 in total, for
// two requests.
TEST_F(AgentRun, ToolCallsJoinedByIndexAndFedBack) {
  dir.write("ws/b.txt", "bee\n");
  tolm->PushChat(ChatScript()
                     .Content("Looking.")
                     .ToolCall(1, "", "read_file", R"({"path":)")
                     .ToolCall(0, "c0", "list_dir", "")
                     .ToolCall(1, "", "", R"("b.txt"})")
                     .ToolCall(2, "", "", R"({"orphan":true})")  // never named: no call
                     .Usage(3, 4)
                     .Done());
  tolm->PushChat(ChatScript().Content("Done.").Usage(5, 6).Done());
  ASSERT_TRUE(run("look"));
  // The calls run one after the other, each result following its own announcement before the next
  // call starts. The second step opens a new assistant message but repeats neither "message" nor
  // "session".
  EXPECT_EQ(types(),
            (std::vector<std::string>{"message", "session", "assistant", "delta", "assistant_done",
                                      "tool", "tool_result", "tool", "tool_result", "assistant",
                                      "delta", "assistant_done", "done"}));

  auto s = load();
  // The user's text, the assistant message with its calls, one tool message for each of the two
  // calls, and the final answer.
  ASSERT_EQ(s.messages.size(), 5u);
  const auto& calls = s.messages[1].tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c0");
  EXPECT_EQ(calls[0].name, "list_dir");
  EXPECT_EQ(calls[0].arguments, "");  // stored as sent; ran with {}
  EXPECT_EQ(calls[0].status, "done");
  EXPECT_EQ(calls[1].name, "read_file");
  EXPECT_EQ(calls[1].arguments, R"({"path":"b.txt"})");
  // The service sent no id for this call, so one was generated. Skipping the five characters of
  // "call_" leaves the part that must be a valid id.
  EXPECT_TRUE(calls[1].id.starts_with("call_") && isHexID(calls[1].id.substr(5))) << calls[1].id;
  EXPECT_EQ(calls[1].status, "done");
  EXPECT_NE(calls[1].result.find("bee"), std::string::npos);
  EXPECT_EQ(s.messages[2].role, "tool");
  EXPECT_EQ(s.messages[2].tool_call_id, "c0");
  EXPECT_EQ(s.messages[2].name, "list_dir");
  // The call had empty arguments and still listed the workspace, where b.txt was written above.
  EXPECT_NE(s.messages[2].content.find("b.txt"), std::string::npos);
  EXPECT_EQ(s.messages[3].content, calls[1].result);
  EXPECT_EQ(s.usage, (store::Usage{8, 10, 18, 0, 0, 2}));

  // "tool" announces the running call without a message id; "tool_result" the final one.
  EXPECT_EQ(Dump(first("tool")->payload),
            R"({"call":{"id":"c0","name":"list_dir","arguments":"","status":"running"},)"
            R"("message_id":""})");
  // By now the call belongs to a stored message, so the payload names that message and the
  // session, and the call equals its stored form.
  EXPECT_EQ(Dump(first("tool_result")->payload), Dump(OJson{{"call", store::ToJson(calls[0])},
                                                            {"message_id", s.messages[1].id},
                                                            {"session_id", sid}}));

  // The second request sees the assistant's calls and both results.
  Json msgs = chat(1)["messages"];
  // The system prompt, the user's text, the assistant message and the two results. The results
  // keep the order of the calls, so the last one answers calls[1].
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2]["tool_calls"][1]["id"], calls[1].id);
  EXPECT_EQ(msgs[2]["tool_calls"][1]["type"], "function");
  EXPECT_EQ(msgs[4]["role"], "tool");
  EXPECT_EQ(msgs[4]["tool_call_id"], calls[1].id);
}

TEST_F(AgentRun, PermissionModes) {
  struct Case {
    const char* mode;
    std::optional<bool> answer;  // none: no request expected
    bool written;
    const char* error;
  } cases[] = {
      {"ask", true, true, ""},
      {"ask", false, false, "permission denied by the user"},
      {"auto", std::nullopt, true, ""},
  };
  // The cases share one session and one workspace. The output file is removed before each case, or
  // a file written by an earlier one would hide a refused write.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.answer ? (*c.answer ? " allow" : " deny") : ""));
    (void)fs::Remove(workspace + "/out.txt");
    setPermission(c.mode);
    tolm->PushChat(
        ChatScript().ToolCall(0, "w1", "write_file", R"({"path":"out.txt","content":"x"})").Done());
    tolm->PushChat(ChatScript().Content("ok").Done());
    int asked = 0;
    ASSERT_TRUE(run("write", [&](const Event& e) -> Status {
      if (e.type == "permission") {
        // The answer is given while the event is still being emitted. It can count only if the
        // request was registered before it was announced, so that order in the agent matters.
        ++asked;
        EXPECT_EQ(e.payload["session_id"], sid);
        EXPECT_EQ(e.payload["tool"], "write_file");
        EXPECT_EQ(e.payload["arguments"], R"({"path":"out.txt","content":"x"})");
        EXPECT_TRUE(isHexID(e.payload["id"]));
        // A second answer is dropped; the first decides.
        agent->ResolvePermission(e.payload["id"], c.answer.value_or(false));
        // This is the opposite of the first answer, so if it were to win, the file check below
        // would fail in both asking cases.
        agent->ResolvePermission(e.payload["id"], !c.answer.value_or(false));
      }
      return {};
    }));
    EXPECT_EQ(asked, c.answer ? 1 : 0);
    EXPECT_EQ(fs::Exists(workspace + "/out.txt"), c.written);
    // A turn adds four messages: the user's text, the assistant message with the call, the tool
    // result and the final answer. The call is therefore third from the end; after the first case
    // that is index 4 - 3 = 1.
    auto call = load().messages.at(load().messages.size() - 3).tool_calls.at(0);
    EXPECT_EQ(call.error, c.error);
    // An empty expected error means that the call must have succeeded.
    EXPECT_EQ(call.status, *c.error ? "error" : "done");
  }
}

TEST_F(AgentRun, PermissionArgumentsCutAt6000Bytes) {
  const std::string prefix = R"({"path":"f","content":")";
  for (size_t size : {6000u, 6001u}) {
    // The filler makes the arguments exactly as long as wanted. The prefix has 23 bytes and the
    // closing quote and brace take 2, so 6000 needs 5975 letters and 6001 needs 5976.
    std::string args = prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
    ASSERT_EQ(args.size(), size);
    tolm->PushChat(ChatScript().ToolCall(0, "w", "write_file", args).Done());
    tolm->PushChat(ChatScript().Content("ok").Done());
    std::string shown;
    ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
      if (e.type == "permission") {
        shown = e.payload["arguments"];
        agent->ResolvePermission(e.payload["id"], false);
      }
      return {};
    }));
    // The limit is inclusive: 6000 bytes are shown whole, while 6001 lose their last byte. The
    // ellipsis is added after the cut, so the shown text is then longer than 6000 bytes.
    EXPECT_EQ(shown, size == 6000 ? args : args.substr(0, 6000) + "…");
  }
}

TEST_F(AgentRun, UnansweredPermissionTimesOutAndTheModelHearsOfIt) {
  // Nothing in this test answers in time, so the wait has to be short for the turn to end by
  // itself.
  agent->SetPermissionTimeout(50ms);
  tolm->PushChat(
      ChatScript().ToolCall(0, "w", "write_file", R"({"path":"a","content":""})").Done());
  tolm->PushChat(ChatScript().Content("I could not write it.").Done());
  ASSERT_TRUE(run("go"));
  auto s = load();
  EXPECT_EQ(s.messages[1].tool_calls[0].error, "permission request timed out");
  EXPECT_EQ(s.messages[2].content, "ERROR: permission request timed out");
  // Index 3 follows the system prompt, the user's text and the assistant message with the call.
  // The model gets the same text as the session file holds.
  EXPECT_EQ(chat(1)["messages"][3]["content"], "ERROR: permission request timed out");
  // The finished request is gone: a late answer changes nothing.
  agent->ResolvePermission(first("permission")->payload["id"], true);
  EXPECT_FALSE(fs::Exists(workspace + "/a"));
}

TEST_F(AgentRun, BadToolCallsAreRecordedAndTheTurnGoesOn) {
  // No callback is passed to run here, so a permission question would go unanswered.
  setPermission("auto");
  tolm->PushChat(ChatScript()
                     .ToolCall(0, "c0", "read_file", R"({"path": )")
                     .ToolCall(1, "c1", "no_such", "{}")
                     .ToolCall(2, "c2", R"(bad"name)", "{}")
                     .ToolCall(3, "c3", "mcp__srv__tool", "")
                     .Done());
  tolm->PushChat(ChatScript().Content("Sorry.").Done());
  ASSERT_TRUE(run("go"));
  auto s = load();
  const auto& calls = s.messages[1].tool_calls;
  ASSERT_EQ(calls.size(), 4u);
  const char* want[] = {"tool arguments are not valid JSON", R"(unknown tool "no_such")",
                        R"(unknown tool "bad\"name")", R"(unknown MCP tool "mcp__srv__tool")"};
  // Results are stored in call order after the user's text and the assistant message, hence the
  // offset of 2. The quote inside the third name is escaped in its error.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].status, "error");
    EXPECT_EQ(calls[i].error, want[i]);
    EXPECT_EQ(s.messages[2 + i].content, std::string("ERROR: ") + want[i]);
  }
  EXPECT_EQ(calls[3].arguments, "");
  // Only the call that passed the checks was announced.
  std::vector<std::string> announced;
  for (auto& e : events)
    if (e.type == "tool") announced.push_back(e.payload["call"]["id"]);
  // Invalid JSON and unknown local names are rejected before the "tool" event. The MCP name is
  // found to be unknown only when the call is made, and its empty arguments are accepted.
  EXPECT_EQ(announced, std::vector<std::string>{"c3"});
}

TEST_F(AgentRun, LoneSurrogateEscapeInArgumentsIsAReplacementCharacter) {
  setPermission("auto");
  // The raw string keeps the escape as written, so the JSON parser meets the first half of a
  // surrogate pair with no second half after it.
  tolm->PushChat(ChatScript().ToolCall(0, "c0", "read_file", R"({"path":"x\ud83d.txt"})").Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  ASSERT_TRUE(run("go"));
  auto s = load();
  const auto& call = s.messages[1].tool_calls.at(0);
  EXPECT_EQ(call.status, "error");
  // The tool ran and looked for the file with U+FFFD in its name.
  EXPECT_NE(call.error.find("x\xEF\xBF\xBD.txt"), std::string::npos) << call.error;
}

// Under the default permission mode the question comes before the name is looked up: the user is
// asked once even though no server offers this tool, and the call fails only after being allowed.
TEST_F(AgentRun, MCPToolsAlwaysAsk) {
  tolm->PushChat(ChatScript().ToolCall(0, "m", "mcp__srv__tool", "{}").Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  int asked = 0;
  ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
    if (e.type == "permission") {
      ++asked;
      agent->ResolvePermission(e.payload["id"], true);
    }
    return {};
  }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(load().messages[1].tool_calls[0].error, R"(unknown MCP tool "mcp__srv__tool")");
}

TEST_F(AgentRun, MCPToolsFollowTheLocalOnesAndAreCalled) {
  config::MCPServer fake;
  // The fake server is a program of its own, started from the folder of the test binaries.
  fake.command = std::string(VELK_TEST_BINDIR) + "/fakes/fake_mcp";
  fake.enabled = true;
  auto servers = mcp::Manager::New({});
  // The servers must have reported their tools before the turn starts, since the request is built
  // from that list. The deadline keeps a stuck start from hanging the test.
  servers->Update(Context::WithTimeout(Context::Background(), 20s), {{"fake", fake}});
  // The new agent takes over the old one's configuration and store, so the saved session and the
  // fake's address remain usable.
  agent = Agent::New(agent->Config(), store, servers);
  tolm->PushChat(ChatScript().ToolCall(0, "m", "mcp__fake__echo", R"({"message":"hi"})").Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
    if (e.type == "permission") agent->ResolvePermission(e.payload["id"], true);
    return {};
  }));
  EXPECT_EQ(load().messages[2].content, "Echo: hi");

  Json tools = chat(0)["tools"];
  size_t local = agent->LocalTools().size();
  auto mcpTools = servers->Tools();
  // The local tools come first and the MCP tools follow in the manager's order, so MCP tool i is
  // at index local + i.
  ASSERT_EQ(tools.size(), local + mcpTools.size());
  for (size_t i = 0; i < mcpTools.size(); ++i)
    EXPECT_EQ(tools[local + i]["function"]["name"], mcpTools[i].name);
  int checked = 0;
  for (auto& t : tools) {
    Json f = t["function"];
    if (f["name"] == "mcp__fake__echo") {
      EXPECT_EQ(f["parameters"]["required"], Json::array({"message"}));
      ++checked;
    }
    if (f["name"] == "mcp__fake__plain") {  // no schema of its own
      // A tool without a schema is still sent with an empty object schema, so the model is given a
      // valid description of its parameters.
      EXPECT_EQ(f["parameters"], (Json{{"type", "object"}, {"properties", Json::object()}}));
      ++checked;
    }
  }
  // The checks in the loop run only for tools that are found; this count fails the test if either
  // of the two is absent.
  EXPECT_EQ(checked, 2);
  servers->Close();
}

TEST_F(AgentRun, StepLimit) {
  // The loop is to be ended by the step limit, not by an unanswered question.
  setPermission("auto");
  for (int i = 0; i < kMaxSteps; ++i)
    tolm->PushChat(ChatScript().ToolCall(0, "", "list_dir", "{}").Done());
  auto st = run("loop");
  ASSERT_FALSE(st);
  // The limit is written out as 40 here and below, while the scripts are queued by kMaxSteps, so a
  // change to the constant has to be made in these checks too.
  EXPECT_EQ(st.error().message, "step limit reached (40) without a final answer");
  EXPECT_EQ(tolm->Count("/v1/chat/completions"), 40u);
  auto s = load();
  // One user message, then an assistant message and a tool result for each step: 1 + 2 * 40 = 81.
  EXPECT_EQ(s.messages.size(), 1u + 2 * 40);
  EXPECT_EQ(s.usage.requests, 40);
  // The call of the last permitted step is still run and recorded before the turn fails.
  EXPECT_EQ(s.messages.back().role, "tool");
}

TEST_F(AgentRun, FailedAndEmptyAnswers) {
  struct Case {
    const char* name;
    ChatScript script;
    const char* error;
    size_t stored;  // messages in the session afterwards (user message included)
  } cases[] = {
      {"reasoning only", ChatScript().Reasoning("thinking...").Done(),
       "the model returned an empty response", 2},
      {"blank text", ChatScript().Content(" \n ").Done(), "the model returned an empty response",
       2},
      {"service error", ChatScript::Fail(500, "upstream down\n", "text/plain"),
       "TOLM request failed: TOLM API 500: upstream down", 1},
      {"error chunk", ChatScript().Content("par").Error("overloaded"),
       "TOLM request failed: overloaded", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case lets the stored count start from zero.
    auto s = store::NewSession(workspace);
    ASSERT_TRUE(store->Save(s));
    sid = s.id;
    tolm->PushChat(c.script);
    auto st = run("q");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    // An empty answer is saved before it is judged, which leaves two messages. A failed request
    // leaves only the user's message, and text already streamed, such as "par", is dropped.
    EXPECT_EQ(load().messages.size(), c.stored);
    EXPECT_EQ(first("done"), nullptr);
    // The event goes with the saved message: it was sent exactly where the assistant message was
    // stored, even though the turn then failed.
    EXPECT_EQ(first("assistant_done") != nullptr, c.stored == 2);
  }
}

// Covers text that is blank after trimming with no attachment, a well-formed id with no session
// behind it, and an id of the wrong form. The last two fail differently: sixteen zeros pass the
// form check and are then not found.
TEST_F(AgentRun, RefusedTurnsChangeNothing) {
  auto st = run("  ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "message is empty");
  sid = "0000000000000000";
  st = run("hi");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotFound(st.error())) << st.error().message;
  sid = "NOTANID";
  st = run("hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid session id");
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(agent->Running(sid));
}

TEST_F(AgentRun, SecondTurnOfARunningSessionIsRefused) {
  tolm->PushChat(ChatScript().Content("slow").Hang().Content(" answer").Done());
  // Both turns call the agent directly, because run clears and fills the shared list of events and
  // must not be used from two threads.
  auto first_turn = std::async(std::launch::async, [&] {
    return agent->Run(Context::Background(), sid, "one",
                      [](const std::string&, const OJson&) -> Status { return {}; });
  });
  // Once the fake is holding the answer back, the first turn is known to be in the middle of its
  // stream, so the second one surely meets a running session.
  ASSERT_TRUE(tolm->WaitHanging(5s));
  EXPECT_TRUE(agent->Running(sid));
  auto before = load();
  auto st = agent->Run(Context::Background(), sid, "two",
                       [](const std::string&, const OJson&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "this session is already running");
  // The refused turn must not have stored even its user message.
  EXPECT_EQ(load(), before);
  tolm->Release();
  // Waiting for the first turn to return comes before the checks below, which need its running
  // mark cleared and its answer saved.
  ASSERT_TRUE(first_turn.get());
  EXPECT_FALSE(agent->Running(sid));
  EXPECT_EQ(load().messages.back().content, "slow answer");
}

TEST_F(AgentRun, CancelWhileStreamingKeepsThePartialAnswer) {
  tolm->PushChat(ChatScript().Content("part").Hang().Content("never").Done());
  auto st = run("go", [&](const Event& e) -> Status {
    // Cancel is called from inside the turn's own callback, so it may only signal the turn;
    // waiting there for the turn to end would deadlock.
    if (e.type == "delta") agent->Cancel(sid);
    return {};
  });
  // Stopping an answer that already has text counts as success: the partial text is stored and the
  // turn closes with "done". The text after the hang must not appear.
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(events.back().type, "done");
  EXPECT_EQ(load().messages.back().content, "part");
}

TEST_F(AgentRun, CancelDuringPermissionWaitEndsItAtOnce) {
  tolm->PushChat(
      ChatScript().ToolCall(0, "w", "write_file", R"({"path":"a","content":""})").Done());
  // The question is left unanswered and the timeout is not shortened, so the cancellation is what
  // ends the wait.
  auto st = runCancelledAfter("go", "permission", 30ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error())) << st.error().message;
  auto s = load();
  // The cancellation is recorded as the result of the call, so the stored call has a matching tool
  // message. The single chat request shows that no further step was started.
  EXPECT_EQ(s.messages[1].tool_calls[0].error, "context canceled");
  EXPECT_EQ(s.messages.back().content, "ERROR: context canceled");
  EXPECT_EQ(tolm->Count("/v1/chat/completions"), 1u);
  EXPECT_FALSE(agent->Running(sid));
}

TEST_F(AgentRun, CancelDuringAToolEndsTheTurnAfterRecordingIt) {
  setPermission("auto");
  tolm->PushChat(ChatScript().ToolCall(0, "r", "run_command", R"({"command":"sleep 30"})").Done());
  // The delay gives the command time to start, so the cancellation hits a running tool and not the
  // moment before it.
  auto st = runCancelledAfter("go", "tool", 100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error())) << st.error().message;
  auto s = load();
  ASSERT_EQ(s.messages.size(), 3u);
  // Either final status is accepted; what matters is that the session file does not keep a call
  // marked as running.
  EXPECT_NE(s.messages[1].tool_calls[0].status, "running");
  EXPECT_EQ(s.messages[2].tool_call_id, "r");
  // The result is still emitted after the cancellation, but no "done" follows, because the turn
  // ends with an error.
  EXPECT_EQ(events.back().type, "tool_result");
  EXPECT_EQ(tolm->Count("/v1/chat/completions"), 1u);
}

// What is kept depends on where the writer breaks. At "message" the user's text is already saved.
// At "delta" the error comes through the streaming request, hence its prefix, and the partial
// answer is not stored. At "assistant_done" the answer is already saved, which makes two messages.
TEST_F(AgentRun, EmitFailureEndsTheTurnAndKeepsWhatWasSaved) {
  struct Case {
    const char* at;
    const char* error;
    size_t stored;
  } cases[] = {
      {"message", "gone", 1},
      {"delta", "TOLM request failed: gone", 1},
      {"assistant_done", "gone", 2},
      {"tool", "gone", 3},  // the call fails with the emit error; the result cannot be sent
  };
  setPermission("auto");
  for (auto& c : cases) {
    SCOPED_TRACE(c.at);
    auto s = store::NewSession(workspace);
    ASSERT_TRUE(store->Save(s));
    sid = s.id;
    tolm->PushChat(ChatScript().Content("x").ToolCall(0, "l", "list_dir", "{}").Done());
    bool failed = false;
    auto st = run("go", [&](const Event& e) -> Status {
      // Events before the chosen one pass, and from then on every event fails. For "delta" the
      // message, session and assistant events still get through.
      if (!failed && e.type != c.at) return {};
      failed = true;  // a broken connection stays broken
      return Err(ErrorKind::kClosed, "gone");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(load().messages.size(), c.stored);
  }
}

// An exception thrown inside a tool fails that call alone and the turn goes on; one
// thrown anywhere else in the turn (here by the event writer) ends the turn with an
// error, and the session can run again.
TEST_F(AgentRun, ExceptionsBecomeErrorsNotCrashes) {
  setPermission("auto");
  // Wraps a throwing function as a tool handler. The return after the call is not reached; it
  // would mark the result plainly if the function did not throw.
  auto thrower = [](std::function<void()> f) {
    return [f](const Context&, std::string_view, tools::Runtime&) -> Result<std::string> {
      f();
      return std::string("unreachable");
    };
  };
  agent->AddTool({"alloc_fail", "", tools::schema(Json::object(), std::nullopt), false,
                  thrower([] { throw std::bad_alloc(); })});
  agent->AddTool({"logic_fail", "", tools::schema(Json::object(), std::nullopt), false,
                  thrower([] { throw std::out_of_range("index 9"); })});
  tolm->PushChat(ChatScript()
                     .ToolCall(0, "a", "alloc_fail", "{}")
                     .ToolCall(1, "b", "logic_fail", "{}")
                     .Done());
  tolm->PushChat(ChatScript().Content("carried on").Done());
  ASSERT_TRUE(run("go"));
  auto s = load();
  ASSERT_EQ(s.messages.size(), 5u);
  // Running out of memory has wording of its own, while other standard exceptions pass on their
  // message after "internal error".
  EXPECT_EQ(s.messages[2].content, "ERROR: out of memory");
  EXPECT_EQ(s.messages[3].content, "ERROR: internal error: index 9");
  EXPECT_EQ(s.messages[4].content, "carried on");

  tolm->PushChat(ChatScript().Content("x").Done());
  auto st = run("again", [](const Event& e) -> Status {
    // This throws from the callback after the answer has been streamed, outside any tool, so the
    // whole turn fails.
    if (e.type == "assistant_done") throw std::runtime_error("writer broke");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "internal error: writer broke");
  // The running mark has to be cleared on the exception path too, or the next turn would be
  // refused as already running.
  EXPECT_FALSE(agent->Running(sid));
  tolm->PushChat(ChatScript().Content("fine").Done());
  EXPECT_TRUE(run("and again"));
}

TEST_F(AgentRun, DeletedSessionStaysDeleted) {
  tolm->PushChat(ChatScript().Content("part").Hang().Done());
  // This turn fills the fixture's events from another thread, so the test leaves them alone until
  // the turn has been waited for.
  auto turn = std::async(std::launch::async, [&] { return run("go"); });
  ASSERT_TRUE(tolm->WaitHanging(5s));
  // The sessions endpoint cancels the turn and deletes without waiting, so the turn's
  // save of its cut answer may come after the deletion; here it certainly does.
  ASSERT_TRUE(store->Delete(sid));
  agent->Cancel(sid);
  auto st = turn.get();
  ASSERT_FALSE(st);
  // The partial answer cannot be kept here, so the turn reports the cancellation, unlike a
  // cancelled stream whose session still exists.
  EXPECT_TRUE(IsCancelled(st.error())) << st.error().message;
  // A late save must not bring the session back, either in the store's view or as a metadata file
  // on disk.
  EXPECT_FALSE(store->Exists(sid));
  EXPECT_FALSE(fs::Exists(data + "/sessions/" + sid + ".meta.json"));
}

TEST_F(AgentRun, ImageAttachmentReachesTheModelAsDataURL) {
  const std::string up = "00000000000000aa";
  // The upload is put straight into the data folder under its id, where the agent reads its bytes
  // when building the request.
  dir.write("data/uploads/" + up, "PNGDATA");
  tolm->PushChat(ChatScript().Content("A cat.").Done());
  // Empty text is accepted when there is an attachment, and the title then falls back to "Photo".
  // The size given, 7, is the length of the file's contents.
  ASSERT_TRUE(run("", nullptr, {{up, "cat.png", "image/png", 7}}));
  EXPECT_EQ(load().title, "Photo");
  Json user = chat(0)["messages"][1];
  // With no text the content holds the image part alone. Seven bytes encode as two full groups and
  // one single byte, so the base64 ends in two padding signs.
  EXPECT_EQ(user["content"], (Json::array({{{"type", "image_url"},
                                            {"image_url",
                                             {{"url",
                                               "data:image/png;base64,"
                                               "UE5HREFUQQ=="}}}}})));
  EXPECT_EQ(events[0].payload["attachments"][0]["id"], up);
}

TEST_F(AgentRun, WorkspaceOfTheConfigurationIsRecorded) {
  auto s = store->Load(sid);
  // The session is saved with a different folder first, so the check below can pass only if the
  // turn replaced it with the configured one.
  s->workspace = "/elsewhere";
  ASSERT_TRUE(store->Save(*s));
  tolm->PushChat(ChatScript().Content("ok").Done());
  ASSERT_TRUE(run("hi"));
  EXPECT_EQ(load().workspace, workspace);
}

// In these cases a subcommand such as "npm test" stays in the prefix, while an option or a path is
// left out. Commands with a separator, pipe, redirection, substitution or line break give no
// prefix, since a rule made from their first words would also cover whatever else they run.
TEST(CommandRules, PrefixAndMatching) {
  struct Case {
    const char* command;
    std::optional<std::string> prefix;
  } cases[] = {
      {"npm test -- --watch", "npm test"},
      {"ls -la", "ls"},
      {"git status", "git status"},
      {"  git\tstatus  -s", "git status"},
      {"python3 ./script.py", "python3"},
      {"cat src/a.txt", "cat"},
      {"make", "make"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ls; rm -rf x", std::nullopt},
      {"make && make install", std::nullopt},
      {"make || true", std::nullopt},
      {"ls | sh", std::nullopt},
      {"sleep 1 &", std::nullopt},
      {"echo `id`", std::nullopt},
      {"echo $(id)", std::nullopt},
      {"echo x > f", std::nullopt},
      {"sh < f", std::nullopt},
      {"ls\nrm x", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(CommandPrefix(c.command), c.prefix) << c.command;

  // Matching goes by whole words: "ls" covers "ls src" but not "lsblk", and extra spaces between
  // words do not matter. A command with shell operators does not match even when it begins with
  // the prefix, so an allowed "ls" does not let "ls -la | sh" through.
  struct Match {
    const char* command;
    const char* prefix;
    bool matches;
  } matches[] = {
      {"ls src", "ls", true},
      {"ls", "ls", true},
      {"lsblk", "ls", false},
      {"ls -la | sh", "ls", false},
      {"npm test", "npm test", true},
      {"npm test --watch", "npm test", true},
      {"npm install x", "npm test", false},
      {"npm", "npm test", false},
      {"git status; rm -rf ~", "git status", false},
      {"git  status", "git status", true},
  };
  for (auto& m : matches)
    EXPECT_EQ(CommandMatches(m.command, m.prefix), m.matches) << m.command << " / " << m.prefix;
}

TEST_F(AgentRun, ChatRuleLetsMatchingCallsRunUnasked) {
  auto cmd = [](const char* c) { return Dump(Json{{"command", c}}); };
  // The first call is allowed for the chat; of the later ones only those the rule
  // covers run without a question.
  tolm->PushChat(ChatScript().ToolCall(0, "c1", "run_command", cmd("ls -a")).Done());
  tolm->PushChat(ChatScript()
                     .ToolCall(0, "c2", "run_command", cmd("ls ."))
                     .ToolCall(1, "c3", "run_command", cmd("ls . ; echo no"))
                     .ToolCall(2, "c4", "run_command", cmd("lsblk"))
                     .Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  std::vector<std::string> asked;
  ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
    if (e.type == "permission") {
      asked.push_back(Json::parse(std::string(e.payload["arguments"]))["command"]);
      EXPECT_FALSE(e.payload.contains("preview"));
      // The command was added to the list just above, so the size is 1 only for the first
      // question. That one is allowed and remembered for the chat; the later ones are denied.
      agent->ResolvePermission(e.payload["id"], asked.size() == 1, asked.size() == 1);
    }
    return {};
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"ls -a", "ls . ; echo no", "lsblk"}));
  // The rule holds the prefix "ls", not the full "ls -a", which is why "ls ." ran without a
  // question.
  EXPECT_EQ(agent->Rules(sid), (std::vector<PermissionRule>{{"run_command", "ls"}}));
  // Index 3 is the second assistant message, after the user's text, the first call's message and
  // its result. Its first call is the one the rule covered.
  EXPECT_EQ(load().messages[3].tool_calls[0].status, "done");
  EXPECT_TRUE(agent->Rules("0123456789abcdef").empty());

  // Cleared rules ask again; a denial "for the chat" records nothing.
  agent->ClearRules(sid);
  tolm->PushChat(ChatScript().ToolCall(0, "c5", "run_command", cmd("ls")).Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  int again = 0;
  ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
    // The denial asks to be remembered as well, to show that only a permission turns into a rule.
    if (e.type == "permission") ++again, agent->ResolvePermission(e.payload["id"], false, true);
    return {};
  }));
  EXPECT_EQ(again, 1);
  EXPECT_TRUE(agent->Rules(sid).empty());
}

TEST_F(AgentRun, FileEditRuleCoversTheThreeToolsAndThePreviewIsSent) {
  ASSERT_TRUE(fs::WriteFile(workspace + "/a.txt", "one\n", 0644));
  // Allowing this write for the chat is what lets the edit and the patch in the next answer run
  // unasked.
  tolm->PushChat(
      ChatScript().ToolCall(0, "w", "write_file", R"({"path":"n.txt","content":"x\ny\n"})").Done());
  tolm->PushChat(ChatScript()
                     .ToolCall(0, "e", "edit_file", R"({"path":"a.txt","old":"one","new":"two"})")
                     .ToolCall(1, "p", "apply_patch",
                               R"({"patch":"+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three\n"})")
                     .ToolCall(2, "m", "mcp__srv__tool", "{}")
                     .Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  std::vector<Event> asks;
  ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
    if (e.type == "permission") {
      asks.push_back(e);
      agent->ResolvePermission(e.payload["id"], true, true);
    }
    return {};
  }));
  // Four calls give two questions: the rule for file edits does not extend to the MCP tool, which
  // asks for itself.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].payload["tool"], "write_file");
  // A new file is shown as a diff against /dev/null, and its two lines of content give the range
  // +1,2.
  EXPECT_EQ(asks[0].payload["preview"]["diff"],
            "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n");
  EXPECT_EQ(asks[0].payload["preview"]["truncated"], false);
  EXPECT_FALSE(asks[0].payload["preview"].contains("error"));
  EXPECT_EQ(asks[1].payload["tool"], "mcp__srv__tool");
  // The patch replaces "two", which exists only after the edit has turned "one" into it, so this
  // also shows that the calls ran in order.
  EXPECT_EQ(*fs::ReadFile(workspace + "/a.txt"), "three\n");
  // Allowing one of the file tools adds rules for all three. File rules and MCP rules have an
  // empty prefix, since only commands are matched by their first words.
  EXPECT_EQ(
      agent->Rules(sid),
      (std::vector<PermissionRule>{
          {"write_file", ""}, {"edit_file", ""}, {"apply_patch", ""}, {"mcp__srv__tool", ""}}));
}

TEST_F(AgentRun, PreviewForetellsAFailingEdit) {
  ASSERT_TRUE(fs::WriteFile(workspace + "/a.txt", "one\n", 0644));
  tolm->PushChat(ChatScript()
                     .ToolCall(0, "e", "edit_file", R"({"path":"a.txt","old":"zero","new":"x"})")
                     .Done());
  tolm->PushChat(ChatScript().Content("ok").Done());
  OJson preview;
  ASSERT_TRUE(run("go", [&](const Event& e) -> Status {
    if (e.type == "permission") {
      preview = e.payload["preview"];
      // The call is allowed in spite of the foretold failure, so that its real error can be
      // compared with the one in the preview.
      agent->ResolvePermission(e.payload["id"], true);
    }
    return {};
  }));
  // The error field is present because the edit would fail; a preview that succeeds leaves it out.
  EXPECT_EQ(Dump(preview), R"({"diff":"","error":"old text was not found","truncated":false})");
  EXPECT_EQ(load().messages[1].tool_calls[0].error, "old text was not found");
  // The permission was given for this call alone, so no rule is left behind.
  EXPECT_TRUE(agent->Rules(sid).empty());
}

}  // namespace
}  // namespace velk::agent
