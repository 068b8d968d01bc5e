// Faults around the real binary: a kill in the middle of many saves, a model
// service that breaks its answers, MCP servers that crash, flood or never answer,
// a full disk, and a browser that goes away during a run. Each test bounds its own
// waits, so a fault shows as a failure rather than a hung suite.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "fakes/velk_child.h"
#include "tools_test_util.h"

using namespace velk;
using namespace std::chrono_literals;
using fakes::ChatScript;
using fakes::EventStream;
using fakes::VelkChild;
using velk::tools::testing::TempDir;

namespace {

std::string messagesBody(const std::string& text) { return Dump(Json{{"text", text}}); }

class Failures : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/ws", 0700));
    tolm_.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
  }
  VelkChild::Options options() {
    VelkChild::Options o;
    o.binary = VELK_BINARY;
    o.dir = dir_;
    o.base_url = tolm_.BaseURL();
    o.workspace = dir_ + "/ws";
    return o;
  }
  std::unique_ptr<VelkChild> start(const VelkChild::Options& o) {
    auto v = VelkChild::Start(o);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? std::move(*v) : nullptr;
  }
  std::unique_ptr<VelkChild> startConfigured() {
    auto v = start(options());
    if (v) {
      EXPECT_TRUE(v->Setup());
    }
    return v;
  }
  EventStream send(VelkChild& v, const std::string& id, const std::string& text) {
    return v.Stream("/api/sessions/" + id + "/messages", messagesBody(text), 30s);
  }
  Json session(VelkChild& v, const std::string& id) {
    return v.Call("GET", "/api/sessions/" + id).json();
  }

  fakes::FakeTolm tolm_;
  TempDir tmp_;
  std::string dir_;
};

// The session files on disk: identifier → file text.
std::map<std::string, std::string> sessionFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (!name.ends_with(".json") || name.ends_with(".meta.json")) continue;
    auto text = fs::ReadFile(e.path());
    out[name.substr(0, name.size() - 5)] = text ? *text : "";
  }
  return out;
}

// Several clients create, rename and message sessions at once while the process
// is killed at a random moment; after each restart every session file and index
// record reads, and every session on disk (and every one whose creation was
// answered) is listed.
TEST_F(Failures, KillDuringConcurrentSavesLosesNothing) {
  constexpr int kRounds = 3, kThreads = 6, kSessionsPerThread = 4;
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> acknowledged;
  std::mutex mu;
  for (int round = 0; round < kRounds; ++round) {
    auto velk = round == 0 ? startConfigured() : start(options());
    ASSERT_TRUE(velk);
    for (int i = 0; i < 200; ++i) tolm_.PushChat(ChatScript().Content("noted").Done());
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        std::vector<std::string> mine;
        for (int n = 0; !stop; ++n) {
          if (static_cast<int>(mine.size()) < kSessionsPerThread) {
            std::string id = velk->NewSession();
            if (id.empty()) continue;
            mine.push_back(id);
            std::lock_guard lock(mu);
            acknowledged.insert(id);
            continue;
          }
          const std::string& id = mine[n % mine.size()];
          if (n % 3 == 0) {
            auto ev = send(*velk, id, Str("message ", n, " from client ", t));
            ev.Rest();
          } else {
            velk->Call("PATCH", "/api/sessions/" + id, Dump(Json{{"title", Str("title ", n)}}));
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 450));
    velk->Kill9();
    stop = true;
    for (auto& c : clients) c.join();

    // Straight after the kill, before anything repairs: every session file reads.
    auto files = sessionFiles(dir_ + "/data/sessions");
    for (const auto& [id, text] : files) {
      auto j = ParseJson(text);
      ASSERT_TRUE(j) << id << ": " << text.substr(0, 200);
      EXPECT_EQ((*j)["id"], id);
      EXPECT_TRUE((*j)["messages"].is_array()) << id;
    }
    {
      std::lock_guard lock(mu);
      for (const auto& id : acknowledged) EXPECT_TRUE(files.contains(id)) << id << " was lost";
    }

    // After a restart the list holds exactly the sessions on disk, and every index
    // record reads and agrees with its session.
    auto again = start(options());
    ASSERT_TRUE(again);
    auto list = again->Call("GET", "/api/sessions").json()["sessions"];
    std::set<std::string> listed;
    for (const auto& s : list) listed.insert(s["id"].get<std::string>());
    std::set<std::string> on_disk;
    for (const auto& [id, text] : files) on_disk.insert(id);
    EXPECT_EQ(listed, on_disk) << "round " << round;
    ASSERT_LT(on_disk.size(), 100u);  // the list shows at most 100
    for (const auto& id : on_disk) {
      auto meta = fs::ReadFile(dir_ + "/data/sessions/" + id + ".meta.json");
      ASSERT_TRUE(meta) << id;
      auto m = ParseJson(*meta);
      ASSERT_TRUE(m) << id << ": " << *meta;
      auto s = session(*again, id);
      EXPECT_EQ((*m)["title"], s["title"]) << id;
      EXPECT_EQ((*m)["message_count"].get<size_t>(), s["messages"].size()) << id;
    }
    EXPECT_GE(on_disk.size(), static_cast<size_t>(round + 1));
  }
}

// What a broken model answer leaves: the error in the stream, and the session as
// it was at the end of the last finished step (plus the assistant message of a
// step that ended without text).
TEST_F(Failures, BrokenModelAnswers) {
  auto velk = startConfigured();
  ASSERT_TRUE(velk);
  struct Case {
    std::string name;
    ChatScript script;
    std::string error;  // the "error" event's message, or its start when prefix is set
    bool prefix;
    size_t stored;  // messages in the session afterwards
  } cases[] = {
      {"drops the connection mid-stream", ChatScript().Content("half an ans").Drop(),
       "TOLM request failed: ", true, 1},
      {"answers garbage",
       ChatScript().Raw("<html>\x01\xff not a stream\n{\"choices\":\ndata: {broken\n\n"
                        "data: [1,2]\n\nevent: x\n\n"),
       "the model returned an empty response", false, 2},
      {"sends a 10 MB line",
       ChatScript()
           .Content("before ")
           .Raw("data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(10 << 20, 'z') +
                "\"}}]}\n\n")
           .Content("after")
           .Done(),
       "TOLM request failed: token too long", false, 1},
      {"fails with a chunk error after text",
       ChatScript().Content("some").Error("upstream overloaded"),
       "TOLM request failed: upstream overloaded", false, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = velk->NewSession();
    ASSERT_FALSE(id.empty());
    tolm_.PushChat(std::move(c.script));
    auto ev = send(*velk, id, "please answer");
    std::vector<std::string> seen;
    Json err = ev.Until("error", &seen);
    ASSERT_TRUE(err.is_object()) << ev.error();
    std::string message = err["message"];
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    EXPECT_EQ(ev.Rest(), std::vector<std::string>{"end"});
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "done"), 0);
    auto s = session(*velk, id);
    ASSERT_EQ(s["messages"].size(), c.stored) << s.dump().substr(0, 300);
    EXPECT_EQ(s["messages"][0]["content"], "please answer");
    if (c.stored == 2) {
      EXPECT_EQ(s["messages"][1]["content"], "");
    }
    EXPECT_EQ(velk->Call("GET", "/api/state").status, 200);
  }
  EXPECT_TRUE(velk->Alive());
}

// A model that stalls: the stop action ends the run, keeping what arrived. A stall
// after text ends the turn with that text; one after reasoning alone ends it as an
// empty answer. (The stalled answer has begun in both: the stop lands while it is
// being read, not before its headers.)
TEST_F(Failures, StalledModelStopsWhenAsked) {
  auto velk = startConfigured();
  ASSERT_TRUE(velk);
  struct Case {
    std::string name;
    ChatScript script;
    std::string arrived;            // the event that shows the answer is being read
    std::vector<std::string> rest;  // events after the stop
    std::string content;            // the stored assistant message's text
  } cases[] = {
      {"after some text",
       ChatScript().Content("partial").Hang(),
       "delta",
       {"assistant_done", "done", "end"},
       "partial"},
      {"after reasoning only",
       ChatScript().Reasoning("hmm").Hang(),
       "reasoning",
       {"assistant_done", "error", "end"},
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = velk->NewSession();
    tolm_.PushChat(std::move(c.script));
    auto ev = send(*velk, id, "take your time");
    ASSERT_TRUE(ev.Until(c.arrived).is_object());
    ASSERT_TRUE(tolm_.WaitHanging(10s));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velk->Call("POST", "/api/sessions/" + id + "/cancel", "{}").status, 200);
    EXPECT_EQ(ev.Rest(), c.rest);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(tolm_.WaitIdle(5s));
    auto s = session(*velk, id);
    ASSERT_EQ(s["messages"].size(), 2u);
    EXPECT_EQ(s["messages"][1]["content"], c.content);
  }
}

// The browser's stream connection closes during a run, with a silent model and with
// one that keeps streaming: the run goes on to its end and is saved whole.
TEST_F(Failures, BrowserLeavingLeavesTheRunGoing) {
  auto velk = startConfigured();
  ASSERT_TRUE(velk);
  ChatScript streaming;
  for (int i = 0; i < 300; ++i) streaming.Content("x").Delay(2ms);
  streaming.Done();
  struct Case {
    std::string name;
    ChatScript script;
    bool silent;
    std::string saved;
  } cases[] = {{"silent model", ChatScript().Hang().Content("late").Done(), true, "late"},
               {"streaming model", std::move(streaming), false, std::string(300, 'x')}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = velk->NewSession();
    tolm_.PushChat(std::move(c.script));
    auto ev = send(*velk, id, "talk to me");
    if (c.silent) {
      ASSERT_TRUE(ev.Until("assistant").is_object());
      ASSERT_TRUE(tolm_.WaitHanging(10s));
    } else {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(ev.Until("delta").is_object());
    }
    ev.Close();
    if (c.silent) {
      std::this_thread::sleep_for(200ms);
      tolm_.Release();
    }
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = velk->Call("GET", "/api/runs").json()["runs"].empty();
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended);
    auto s = session(*velk, id);
    ASSERT_EQ(s["messages"].size(), 2u);
    EXPECT_EQ(s["messages"][1]["content"], c.saved);
  }
}

// Quitting while the browser holds an idle keep-alive connection and a turn is
// waiting on the model: the process ends at once (it used to wait out the idle
// connection), and the turn ends as a stop ends it, its session saved.
TEST_F(Failures, QuitEndsAtOnceWithIdleConnectionsAndRunningTurns) {
  for (std::string how : {"SIGTERM", "SIGINT", "quit"}) {
    SCOPED_TRACE(how);
    auto velk = startConfigured();
    ASSERT_TRUE(velk);
    std::string id = velk->NewSession();
    tolm_.PushChat(ChatScript().Content("partial").Hang());
    auto ev = send(*velk, id, "take your time");
    ASSERT_TRUE(ev.Until("delta").is_object());
    ASSERT_TRUE(tolm_.WaitHanging(10s));

    // The browser's idle connection: one answered request, then silence.
    int port = std::atoi(velk->base().substr(velk->base().rfind(':') + 1).c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    char buf[512];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);

    auto t0 = std::chrono::steady_clock::now();
    if (how == "quit")
      EXPECT_EQ(velk->Call("POST", "/api/quit", "{}").status, 200);
    else
      kill(velk->pid(), how == "SIGTERM" ? SIGTERM : SIGINT);
    while (velk->Alive() && std::chrono::steady_clock::now() - t0 < 5s)
      std::this_thread::sleep_for(2ms);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(velk->Alive());
    // Well under the 2 s an idle connection used to hold it (the figure is in
    // bench/README.md).
    EXPECT_LT(took, 1s);
    close(fd);

    auto files = sessionFiles(dir_ + "/data/sessions");
    ASSERT_TRUE(files.count(id));
    auto saved = ParseJson(files[id]);
    ASSERT_TRUE(saved);
    ASSERT_EQ((*saved)["messages"].size(), 2u) << files[id];
    EXPECT_EQ((*saved)["messages"][1]["content"], "partial");
  }
}

// MCP servers that hang, answer 100 MB of junk, crash mid-call or flood their error
// output: VELK keeps answering, and the calls of the other servers go on.
TEST_F(Failures, MisbehavingMCPServersLeaveTheRestWorking) {
  auto velk = startConfigured();
  ASSERT_TRUE(velk);
  std::string fake = std::string(VELK_TEST_BINDIR) + "/fakes/fake_mcp";
  auto server = [&](std::vector<std::string> args) {
    return Json{{"command", fake}, {"args", args}, {"enabled", true}};
  };
  Json table = {{"good", server({})},
                {"hang", server({})},
                {"junk", server({"--tools", "junk"})},
                {"crash", server({})},
                {"flood", server({"--tools", "flood_stderr"})}};
  auto set = velk->Call("PUT", "/api/settings",
                        Dump(Json{{"mcp_servers", table}, {"permission", "auto"}}));
  ASSERT_EQ(set.status, 200) << set.body;
  Json answer = set.json();  // kept: the loop below walks a part of it
  for (const auto& st : answer["state"]["mcp"]) ASSERT_FALSE(st.contains("error")) << st.dump();

  // A turn whose model calls one tool and then, when it gets there, answers.
  auto turn = [&](const std::string& tool, const Json& args, bool answer_after) {
    std::string id = velk->NewSession();
    tolm_.PushChat(ChatScript().ToolCall(0, "call_" + tool, tool, Dump(args)).Done());
    if (answer_after) tolm_.PushChat(ChatScript().Content("carried on").Done());
    return std::pair{id, send(*velk, id, "use " + tool)};
  };
  auto expectResult = [&](EventStream& ev, const std::string& status, const std::string& text) {
    Json r = ev.Until("tool_result");
    ASSERT_TRUE(r.is_object()) << ev.error();
    EXPECT_EQ(r["call"]["status"], status) << r.dump().substr(0, 300);
    std::string got = r["call"].value(status == "done" ? "result" : "error", "");
    EXPECT_NE(got.find(text), std::string::npos) << got.substr(0, 300);
    EXPECT_TRUE(ev.Until("done").is_object());
    EXPECT_EQ(ev.Rest(), std::vector<std::string>{"end"});
  };

  // A server that never answers holds only its own call.
  auto [hang_id, hang] = turn("mcp__hang__hang", Json::object(), false);
  ASSERT_TRUE(hang.Until("tool").is_object());

  // 100 MB of junk lines before the answer are skipped.
  auto [junk_lines_id, junk_lines] =
      turn("mcp__junk__junk", {{"bytes", 100 << 20}, {"lines", true}}, true);
  expectResult(junk_lines, "done", "after junk");

  // 100 MB of junk without a line end: the reader gives up at its line limit and the
  // call waits; the server shows the error.
  auto [junk_id, junk] = turn("mcp__junk__junk", {{"bytes", 100 << 20}}, false);
  ASSERT_TRUE(junk.Until("tool").is_object());
  bool shown = false;
  Json statuses;
  for (int i = 0; i < 200 && !shown; ++i) {
    statuses = velk->Call("GET", "/api/mcp").json()["servers"];
    for (const auto& st : statuses)
      shown |= st["name"] == "junk" &&
               st.value("error", "").find("line longer than 8 MiB") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown) << statuses.dump();

  // Meanwhile another server's call goes through.
  auto [good_id, good] = turn("mcp__good__echo", {{"message", "still here"}}, true);
  expectResult(good, "done", "Echo: still here");

  // A server killed in the middle of a call fails that call only.
  auto [crash_id, crash] = turn("mcp__crash__crash_after", {{"ms", 50}}, true);
  expectResult(crash, "error", "MCP process exited: signal: killed");

  // 20 MB on standard error, in lines and as one long line, do not hold the call.
  auto [flood_id, flood] = turn("mcp__flood__flood_stderr", {{"bytes", 20 << 20}}, true);
  expectResult(flood, "done", "flooded");
  auto [flood2_id, flood2] =
      turn("mcp__flood__flood_stderr", {{"bytes", 20 << 20}, {"line", 20 << 20}}, true);
  expectResult(flood2, "done", "flooded");

  // VELK still answers; the two waiting turns end when stopped.
  EXPECT_EQ(velk->Call("GET", "/api/state").status, 200);
  for (auto& [id, ev] : {std::pair{hang_id, &hang}, std::pair{junk_id, &junk}}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velk->Call("POST", "/api/sessions/" + id + "/cancel", "{}").status, 200);
    auto rest = ev->Rest();
    ASSERT_FALSE(rest.empty()) << id;
    EXPECT_EQ(rest.back(), "end") << id;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << id;
  }
  auto [again_id, again] = turn("mcp__good__echo", {{"message", "and again"}}, true);
  expectResult(again, "done", "Echo: and again");
  EXPECT_TRUE(velk->Alive());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The junk was never held whole.
  long peak = velk->StatusKB("VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak resident set " << peak << " kB";
#endif
}

// Input from outside that used to end the whole process: a file far larger than
// memory given to edit_file or apply_patch, and JSON nested tens of thousands of
// levels deep from an MCP server (its tool schema), the model (tool arguments and a
// stream chunk) and a request body. Each fails where it arrives; VELK keeps serving,
// stays small, and starts again with the broken server still configured.
TEST_F(Failures, HostileInputFailsWhereItArrives) {
  const std::string huge = dir_ + "/ws/huge.bin";
  const int64_t huge_size = int64_t{100} << 30;
  int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  int rc = ::ftruncate(fd, huge_size);
  ::close(fd);
  if (rc != 0) GTEST_SKIP() << "this file system holds no sparse file of 100 GiB";

  auto velk = startConfigured();
  ASSERT_TRUE(velk);
  std::string fake = std::string(VELK_TEST_BINDIR) + "/fakes/fake_mcp";
  Json table = {
      {"good", {{"command", fake}, {"enabled", true}}},
      {"deep", {{"command", fake}, {"args", {"--deep-schema", "50000"}}, {"enabled", true}}}};
  auto set = velk->Call("PUT", "/api/settings",
                        Dump(Json{{"mcp_servers", table}, {"permission", "auto"}}));
  ASSERT_EQ(set.status, 200) << set.body.substr(0, 300);
  auto statusOf = [](const Json& list, const std::string& name) {
    for (const auto& st : list)
      if (st["name"] == name) return st;
    return Json::object();
  };
  // The answer that cannot be read fails the listing at once, with the reason.
  Json mcp = set.json()["state"]["mcp"];
  EXPECT_FALSE(statusOf(mcp, "good").contains("error")) << mcp.dump();
  EXPECT_THAT(statusOf(mcp, "deep").value("error", ""),
              ::testing::MatchesRegex("MCP tools/list: invalid JSON: parse error at line 1, "
                                      "column [0-9]+: nesting deeper than 256 levels"))
      << mcp.dump().substr(0, 300);

  const std::string too_large = Str("file is too large (", huge_size, " bytes, max 64 MB)");
  std::string deep_args =
      "{\"message\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct {
    std::string tool, args, error;
  } calls[] = {
      {"edit_file", Dump(Json{{"path", "huge.bin"}, {"old", "a"}, {"new", "b"}}), too_large},
      {"apply_patch",
       Dump(Json{{"patch", "--- a/huge.bin\n+++ b/huge.bin\n@@ -1 +1 @@\n-a\n+b\n"}}), too_large},
      {"mcp__good__echo", deep_args, "tool arguments are not valid JSON"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool);
    std::string id = velk->NewSession();
    tolm_.PushChat(ChatScript().ToolCall(0, "call_1", c.tool, c.args).Done());
    tolm_.PushChat(ChatScript().Content("carried on").Done());
    auto ev = send(*velk, id, "go");
    Json r = ev.Until("tool_result");
    ASSERT_TRUE(r.is_object()) << ev.error();
    EXPECT_EQ(r["call"]["status"], "error");
    EXPECT_EQ(r["call"].value("error", ""), c.error);
    EXPECT_TRUE(ev.Until("done").is_object());
    EXPECT_EQ(ev.Rest(), std::vector<std::string>{"end"});
  }

  // A stream chunk nested too deeply is skipped like any chunk that does not read.
  std::string id = velk->NewSession();
  tolm_.PushChat(ChatScript()
                     .Raw("data: {\"choices\":" + std::string(100000, '[') + "\n\n")
                     .Content("still here")
                     .Done());
  auto ev = send(*velk, id, "go");
  Json done = ev.Until("done");
  ASSERT_TRUE(done.is_object()) << ev.error();
  EXPECT_EQ(done["session"]["messages"][1]["content"], "still here");

  // A request body of 2 MiB of nested arrays.
  auto body = velk->Call("PUT", "/api/settings", std::string(2 << 20, '['));
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(body.json()["error"],
            "invalid JSON: parse error at line 1, column 257: nesting deeper than 256 levels");

  EXPECT_EQ(velk->Call("GET", "/api/state").status, 200);
  EXPECT_TRUE(velk->Alive());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Neither the huge file nor the deep texts were ever held whole.
  long peak = velk->StatusKB("VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak resident set " << peak << " kB";
#endif

  // Started again with the deep server in its configuration, VELK keeps running: the
  // server shows its error and can be removed.
  velk.reset();
  velk = start(options());
  ASSERT_TRUE(velk);
  bool shown = false;
  Json servers;
  for (int i = 0; i < 200 && !shown; ++i) {
    servers = velk->Call("GET", "/api/mcp").json()["servers"];
    shown =
        statusOf(servers, "deep").value("error", "").find("nesting deeper") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown) << servers.dump().substr(0, 300);
  EXPECT_TRUE(velk->Alive());
  auto removed = velk->Call("PUT", "/api/settings", R"({"mcp_servers":{}})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json()["state"]["mcp"], Json::array());
}

// Whether a tmpfs can be mounted in a private mount namespace here: the unshare
// options that work, or the reason none does.
std::pair<std::vector<std::string>, std::string> privateMount(const std::string& probe_dir) {
  auto unshare = process::LookPath("unshare");
  if (!unshare) return {{}, "no unshare program: " + unshare.error().message};
  std::vector<std::vector<std::string>> ways = {{"--user", "--map-root-user", "--mount"}};
  if (geteuid() == 0) ways.push_back({"--mount", "--propagation", "private"});
  std::string why;
  for (const auto& way : ways) {
    process::SpawnOptions o;
    o.argv = {*unshare};
    o.argv.insert(o.argv.end(), way.begin(), way.end());
    for (const char* a : {"sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"", ""})
      o.argv.push_back(a);
    o.argv.back() = probe_dir;
    o.err = process::Stdio::kNull;
    auto c = process::Spawn(o);
    if (!c) return {{}, c.error().message};
    int status = process::Wait(c->pid);
    if (process::Success(status)) {
      std::vector<std::string> argv = {*unshare};
      argv.insert(argv.end(), way.begin(), way.end());
      return {argv, ""};
    }
    why += (why.empty() ? "" : "; ") + Join(way, " ") + ": " + process::ExitText(status);
  }
  return {{}, "cannot mount a tmpfs in a private mount namespace (" + why + ")"};
}

// The data folder on a small tmpfs: a save that does not fit is an error and the
// session file before it stays as it was; once there is room again saves work.
TEST_F(Failures, FullDiskKeepsThePreviousSession) {
  std::string data = dir_ + "/data";
  ASSERT_TRUE(fs::MkdirAll(data, 0700));
  auto [unshare, why] = privateMount(data);
  if (unshare.empty()) GTEST_SKIP() << why;
  auto o = options();
  o.wrapper = unshare;
  for (const char* a :
       {"sh", "-c", "mount -t tmpfs -o size=512k,mode=0700 tmpfs \"$0\" && exec \"$@\""})
    o.wrapper.push_back(a);
  o.wrapper.push_back(data);
  auto velk = start(o);
  ASSERT_TRUE(velk);
  ASSERT_TRUE(velk->Setup());
  // The files as velk sees them, inside its own mount namespace.
  std::string sessions = Str("/proc/", velk->pid(), "/root", data, "/sessions/");

  std::string id = velk->NewSession();
  tolm_.PushChat(ChatScript().Content("first answer").Done());
  auto first = send(*velk, id, "first question");
  ASSERT_TRUE(first.Until("done").is_object());
  first.Rest();
  Json before = session(*velk, id);
  ASSERT_EQ(before["messages"].size(), 2u);
  auto file_before = fs::ReadFile(sessions + id + ".json");
  ASSERT_TRUE(file_before) << file_before.error().message;

  // A message larger than the whole disk: the turn fails on its first save.
  auto big = send(*velk, id, std::string(1536 << 10, 'b'));
  std::vector<std::string> seen;
  Json err = big.Until("error", &seen);
  ASSERT_TRUE(err.is_object()) << big.error();
  EXPECT_NE(err["message"].get<std::string>().find("no space left on device"), std::string::npos)
      << err["message"];
  EXPECT_EQ(big.Rest(), std::vector<std::string>{"end"});
  EXPECT_EQ(session(*velk, id), before);
  EXPECT_EQ(*fs::ReadFile(sessions + id + ".json"), *file_before);
  EXPECT_FALSE(fs::Exists(sessions + id + ".json.tmp"));

  // A disk filled to the last byte: even a rename or a new session fails, and says so.
  {
    int fd = ::open((sessions + "../filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  auto renamed = velk->Call("PATCH", "/api/sessions/" + id, R"({"title":"a new title"})");
  EXPECT_EQ(renamed.status, 500);
  EXPECT_NE(renamed.body.find("no space left on device"), std::string::npos) << renamed.body;
  auto created = velk->Call("POST", "/api/sessions", "{}");
  EXPECT_EQ(created.status, 500);
  EXPECT_NE(created.body.find("no space left on device"), std::string::npos) << created.body;
  EXPECT_EQ(session(*velk, id), before);
  EXPECT_EQ(*fs::ReadFile(sessions + id + ".json"), *file_before);
  auto list = velk->Call("GET", "/api/sessions").json()["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], before["title"]);

  // Room again: the same rename goes through.
  ASSERT_TRUE(fs::Remove(sessions + "../filler"));
  renamed = velk->Call("PATCH", "/api/sessions/" + id, R"({"title":"a new title"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(session(*velk, id)["title"], "a new title");
}

}  // namespace
