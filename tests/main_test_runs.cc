// Runs that belong to VELK rather than to the request that started them, through the
// real binary: a run outlives its starter's connection, streams attach, replay and
// follow it, several sessions run at once, a permission is answered from any stream,
// the runs list and the page-wide stream follow every run, the limits hold, and
// shutdown saves every run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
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

class Runs : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/ws", 0700));
    tolm_.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
    VelkChild::Options o;
    o.binary = VELK_BINARY;
    o.dir = dir_;
    o.base_url = tolm_.BaseURL();
    o.workspace = dir_ + "/ws";
    auto v = VelkChild::Start(o);
    ASSERT_TRUE(v) << v.error().message;
    velk_ = std::move(*v);
    ASSERT_TRUE(velk_->Setup());
  }

  EventStream send(const std::string& id, const std::string& text) {
    return velk_->Stream("/api/sessions/" + id + "/messages", Dump(Json{{"text", text}}), 30s);
  }
  EventStream attach(const std::string& id, const std::string& query = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return velk_->Open("GET", "/api/sessions/" + id + "/events" + query, std::nullopt,
                       std::move(headers), 30s);
  }
  Json session(const std::string& id) { return velk_->Call("GET", "/api/sessions/" + id).json(); }
  Json runs() { return velk_->Call("GET", "/api/runs").json()["runs"]; }
  // Waits until no run is in progress.
  bool idle(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (runs().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fakes::FakeTolm tolm_;
  TempDir tmp_;
  std::string dir_;
  std::unique_ptr<VelkChild> velk_;
};

// What a page rebuilds from a stream: the text of the message being streamed, the
// types seen, and the ids, which must grow by one from the first.
struct Follow {
  std::string text;
  std::vector<std::string> types;
  std::vector<uint64_t> ids;
  Json snapshot;
  Json last;

  // Takes one event; false at the end of the stream.
  bool Step(EventStream& ev) {
    auto [type, payload] = ev.Next();
    if (type.empty()) return false;
    types.push_back(type);
    ids.push_back(ev.LastID().empty() ? 0 : std::stoull(ev.LastID()));
    last = payload;
    if (type == "snapshot") {
      snapshot = payload;
      text = payload["message"].is_object() ? payload["message"]["content"].get<std::string>() : "";
    }
    if (type == "assistant") text.clear();
    if (type == "delta") text += payload["text"].get<std::string>();
    return true;
  }
  // Reads up to and including an event of the type; false when the stream ended first.
  bool Until(EventStream& ev, const std::string& type) {
    while (Step(ev))
      if (types.back() == type) return true;
    return false;
  }
  void Rest(EventStream& ev) {
    while (Step(ev)) {
    }
  }
  bool Increasing() const {
    if (ids.empty() || ids[0] == 0) return false;
    for (size_t i = 1; i < ids.size(); ++i)
      if (ids[i] != ids[i - 1] + 1) return false;
    return true;
  }
};

ChatScript slowWords(int n, const std::string& word, std::chrono::milliseconds gap) {
  ChatScript s;
  for (int i = 0; i < n; ++i) s.Content(word).Delay(gap);
  return s.Done();
}

std::string repeat(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += word;
  return out;
}

TEST_F(Runs, ARunGoesOnWhenItsStarterLeavesAndIsSavedWhole) {
  std::string id = velk_->NewSession();
  tolm_.PushChat(slowWords(40, "word ", 10ms));
  {
    auto ev = send(id, "tell me a story");
    ASSERT_TRUE(ev.Until("delta").is_object());
    ev.Close();
  }
  ASSERT_TRUE(idle());
  auto s = session(id);
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][1]["content"], repeat("word ", 40));
}

TEST_F(Runs, AttachReplaysThenFollowsToTheEnd) {
  std::string id = velk_->NewSession();
  EXPECT_EQ(velk_->Call("GET", "/api/sessions/" + id + "/events").status, 204);

  tolm_.PushChat(ChatScript().Content("first ").Content("second ").Hang().Content("third").Done());
  auto starter = send(id, "go");
  Follow first;
  ASSERT_TRUE(first.Until(starter, "delta"));
  ASSERT_TRUE(first.Until(starter, "delta"));
  ASSERT_TRUE(tolm_.WaitHanging(5s));
  EXPECT_EQ(first.types, (std::vector<std::string>{"ready", "message", "session", "assistant",
                                                   "delta", "delta"}));
  ASSERT_TRUE(first.Increasing());
  EXPECT_EQ(first.ids[0], 1u);
  const uint64_t last = first.ids.back();

  for (const char* bad : {"?after=x", "?after=-1", "?after=1x"}) {
    auto r = velk_->Call("GET", "/api/sessions/" + id + "/events" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "after must be a whole number") << bad;
  }

  // From the start: a snapshot of the streamed message stands for its deltas; the
  // session in it holds the user's message.
  auto from_start = attach(id, "?after=0");
  ASSERT_EQ(from_start.status(), 200);
  Follow a;
  ASSERT_TRUE(a.Step(from_start));
  ASSERT_EQ(a.types[0], "snapshot");
  EXPECT_EQ(a.ids[0], last);
  EXPECT_EQ(a.text, "first second ");
  EXPECT_EQ(a.snapshot["state"], "running");
  EXPECT_TRUE(a.snapshot["permission"].is_null());
  EXPECT_EQ(a.snapshot["session"]["messages"].size(), 1u);
  EXPECT_EQ(a.snapshot["session"]["messages"][0]["content"], "go");
  // Resuming from the last event seen, by header: only what comes after it.
  auto resumed = attach(id, "", {{"Last-Event-ID", std::to_string(last)}});
  // An id from some other run (beyond this one's last) gets the snapshot.
  auto stranger = attach(id, "?after=999999");

  auto listed = runs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["session_id"], id);
  EXPECT_EQ(listed[0]["state"], "running");
  EXPECT_EQ(listed[0]["seq"], last);

  tolm_.Release();
  Follow b, c;
  b.text = first.text;  // the tab that resumes has shown what came up to `last`
  first.Rest(starter);
  a.Rest(from_start);
  b.Rest(resumed);
  c.Rest(stranger);
  for (Follow* f : {&first, &a, &b, &c}) {
    EXPECT_TRUE(f->Increasing());
    EXPECT_EQ(f->text, "first second third");
    EXPECT_EQ(f->types.back(), "end");
    EXPECT_EQ(f->ids.back(), first.ids.back());
  }
  EXPECT_EQ(b.ids[0], last + 1);
  EXPECT_EQ(b.types[0], "delta");
  EXPECT_EQ(c.types[0], "snapshot");
  EXPECT_EQ(session(id)["messages"][1]["content"], "first second third");
  ASSERT_TRUE(idle());
  EXPECT_EQ(attach(id, "?after=0").status(), 204);
}

TEST_F(Runs, ThreeSessionsRunAtOnceEachWithItsOwnEvents) {
  std::vector<std::string> ids;
  std::vector<EventStream> starters;
  for (const char* word : {"alpha", "beta", "gamma"}) {
    ids.push_back(velk_->NewSession());
    tolm_.PushChat(ChatScript().Content(word).Delay(1500ms).Content(" end").Done());
  }
  for (const auto& id : ids) starters.push_back(send(id, "talk"));
  std::vector<EventStream> watchers;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(starters[i].Until("delta").is_object());
    watchers.push_back(attach(ids[i], "?after=0"));
  }
  EXPECT_EQ(runs().size(), 3u);
  std::set<std::string> texts;
  for (size_t i = 0; i < ids.size(); ++i) {
    Follow f;
    std::string assistant;
    std::set<std::string> sessions_named, messages_named;
    while (f.Step(watchers[i])) {
      const Json& p = f.last;
      if (p.contains("session_id")) sessions_named.insert(p["session_id"].get<std::string>());
      if (f.types.back() == "snapshot")
        sessions_named.insert(p["session"]["id"].get<std::string>());
      if (f.types.back() == "snapshot" && p["message"].is_object())
        messages_named.insert(p["message"]["id"].get<std::string>());
      if (f.types.back() == "delta") messages_named.insert(p["id"].get<std::string>());
    }
    auto s = session(ids[i]);
    ASSERT_EQ(s["messages"].size(), 2u);
    EXPECT_EQ(f.text, s["messages"][1]["content"]);
    EXPECT_EQ(sessions_named, std::set<std::string>{ids[i]});
    EXPECT_EQ(messages_named, std::set<std::string>{s["messages"][1]["id"].get<std::string>()});
    texts.insert(f.text);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"alpha end", "beta end", "gamma end"}));
}

TEST_F(Runs, APermissionIsAnsweredFromAnyStreamAndEveryStreamSeesItResolved) {
  auto page = velk_->Open("GET", "/api/events");
  ASSERT_EQ(page.status(), 200);
  auto [first_type, first] = page.Next();
  EXPECT_EQ(first_type, "runs");
  EXPECT_EQ(first["runs"], Json::array());
  EXPECT_EQ(page.LastID(), "");

  std::string id = velk_->NewSession();
  tolm_.PushChat(ChatScript()
                     .ToolCall(0, "call_a", "write_file", R"({"path":"a.txt","content":"yes"})")
                     .Done());
  tolm_.PushChat(ChatScript().Content("written").Done());
  uint64_t tool_seq = 0;
  std::string request;
  {
    auto starter = send(id, "write it");
    Follow f;
    ASSERT_TRUE(f.Until(starter, "tool"));
    tool_seq = f.ids.back();
    ASSERT_TRUE(f.Until(starter, "permission"));
    request = f.last["id"];
  }  // the starter goes away; the request stays open
  auto listed = runs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "waiting");

  auto x = attach(id, "?after=0");
  Follow fx;
  ASSERT_TRUE(fx.Step(x));
  ASSERT_EQ(fx.types[0], "snapshot");
  EXPECT_EQ(fx.snapshot["state"], "waiting");
  EXPECT_EQ(fx.snapshot["permission"]["id"], request);
  EXPECT_EQ(fx.snapshot["permission"]["tool"], "write_file");
  // The assistant message that asked is saved: it is in the snapshot's session.
  EXPECT_EQ(fx.snapshot["session"]["messages"].back()["tool_calls"][0]["id"], "call_a");
  auto y = attach(id, Str("?after=", tool_seq));
  Follow fy;
  ASSERT_TRUE(fy.Step(y));
  EXPECT_EQ(fy.types[0], "permission");
  EXPECT_EQ(fy.ids[0], tool_seq + 1);

  EXPECT_EQ(
      velk_->Call("POST", "/api/permission", Dump(Json{{"id", request}, {"allow", true}})).status,
      200);
  // A second answer from another tab changes nothing.
  EXPECT_EQ(
      velk_->Call("POST", "/api/permission", Dump(Json{{"id", request}, {"allow", false}})).status,
      200);
  for (auto* pair : {&fx, &fy}) {
    EventStream& ev = pair == &fx ? x : y;
    ASSERT_TRUE(pair->Until(ev, "permission_resolved"));
    EXPECT_EQ(pair->last, (Json{{"allow", true}, {"id", request}}));
    ASSERT_TRUE(pair->Until(ev, "tool_result"));
    EXPECT_EQ(pair->last["call"]["status"], "done");
    pair->Rest(ev);
    EXPECT_EQ(pair->types.back(), "end");
    EXPECT_EQ(std::count(pair->types.begin(), pair->types.end(), "permission_resolved"), 1);
    EXPECT_TRUE(pair->Increasing());
  }
  EXPECT_EQ(*fs::ReadFile(dir_ + "/ws/a.txt"), "yes");
  EXPECT_EQ(session(id)["messages"].back()["content"], "written");

  // The page-wide stream followed the run from start to end, and told of each save.
  std::vector<std::string> states;
  size_t saves = 0;
  while (states.empty() || states.back() != "finished") {
    auto [type, payload] = page.Next();
    ASSERT_FALSE(type.empty());
    if (type == "run") {
      EXPECT_EQ(payload["session_id"], id);
      states.push_back(payload["state"]);
    }
    if (type == "sessions" && payload["change"] == "saved" && payload["session_id"] == id) ++saves;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"started", "waiting", "running", "finished"}));
  EXPECT_EQ(saves, 4u);  // the user's message, two assistant messages, one tool result
  velk_->Call("PATCH", "/api/sessions/" + id, R"({"title":"renamed"})");
  velk_->Call("DELETE", "/api/sessions/" + id);
  std::vector<std::string> changes;
  while (changes.size() < 2) {
    auto [type, payload] = page.Next();
    ASSERT_FALSE(type.empty());
    if (type == "sessions") changes.push_back(payload["change"]);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"renamed", "deleted"}));
}

TEST_F(Runs, StopAndFailureReachThePageWideStream) {
  auto page = velk_->Open("GET", "/api/events");
  ASSERT_EQ(page.Next().first, "runs");
  std::string id = velk_->NewSession();
  tolm_.PushChat(ChatScript().Content("partial").Hang());
  auto ev = send(id, "stop me");
  ASSERT_TRUE(ev.Until("delta").is_object());
  EXPECT_EQ(velk_->Call("POST", "/api/sessions/" + id + "/cancel", "{}").status, 200);
  auto rest = ev.Rest();
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "error"), 0);
  tolm_.PushChat(ChatScript::Fail(500, R"({"error":{"message":"down"}})"));
  EXPECT_EQ(send(id, "fail").Until("error")["message"], "TOLM request failed: TOLM API 500: down");
  std::vector<std::string> states;
  while (states.size() < 4) {
    auto [type, payload] = page.Next();
    ASSERT_FALSE(type.empty());
    if (type == "run") states.push_back(payload["state"]);
  }
  // A stop while text streams keeps the text and ends the run as finished.
  EXPECT_EQ(states, (std::vector<std::string>{"started", "finished", "started", "failed"}));
  EXPECT_EQ(session(id)["messages"][1]["content"], "partial");
}

TEST_F(Runs, LimitsRefuseClearlyAndASlowReaderIsCutWhileTheRunGoesOn) {
  std::string id = velk_->NewSession();
  tolm_.PushChat(ChatScript().Content("wait").Hang());
  auto starter = send(id, "hold on");
  ASSERT_TRUE(starter.Until("delta").is_object());
  // A second run of the session: refused in its own stream, and 409 to regenerate.
  auto busy = send(id, "again");
  EXPECT_EQ(busy.Until("error")["message"], "this session is already running");
  EXPECT_EQ(busy.Rest(), std::vector<std::string>{"end"});
  EXPECT_EQ(velk_->Call("POST", "/api/sessions/" + id + "/regenerate").status, 409);
  // Eight streams per run, the starter's included.
  std::vector<EventStream> extra;
  for (int i = 0; i < 7; ++i) {
    extra.push_back(attach(id));
    ASSERT_EQ(extra.back().status(), 200) << i;
  }
  auto refused = velk_->Call("GET", "/api/sessions/" + id + "/events");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "too many event streams");
  extra.back().Close();
  bool again = false;
  for (int i = 0; i < 200 && !again; ++i) {
    auto s = attach(id);
    again = s.status() == 200;
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again) << "a stream that left gives its place back";
  EXPECT_EQ(velk_->Call("POST", "/api/sessions/" + id + "/cancel", "{}").status, 200);
  starter.Rest();
  extra.clear();
  ASSERT_TRUE(idle());

  // A reader that takes nothing while the run streams 4 MB: the run ends on time, and
  // that reader's stream is cut without "end".
  ChatScript flood;
  flood.Delay(500ms);  // time for the slow reader to attach
  // Short pauses let the starter, which reads, keep within reach of the run on a busy
  // machine; the reader that never reads falls behind all the same.
  for (int i = 0; i < 4000; ++i) {
    flood.Content(std::string(1000, 'x'));
    if (i % 50 == 49) flood.Delay(5ms);
  }
  tolm_.PushChat(flood.Done());
  std::string id2 = velk_->NewSession();
  auto run = send(id2, "flood");
  int port = std::stoi(velk_->base().substr(velk_->base().rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /api/sessions/" + id2 + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "X-VELK-Token: " + velk_->token() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  Follow f;
  f.Rest(run);  // the starter reads everything
  EXPECT_EQ(f.types.back(), "end");
  EXPECT_EQ(f.text.size(), 4000u * 1000u);
  ASSERT_TRUE(idle(5s)) << "the run waited for a reader";
  std::string got;
  char buf[65536];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
    if (got.ends_with("0\r\n\r\n")) break;
  }
  close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 100);
  EXPECT_NE(got.find("event: delta"), std::string::npos);
  EXPECT_EQ(got.find("event: end"), std::string::npos);
  EXPECT_TRUE(got.ends_with("0\r\n\r\n"));
  EXPECT_LT(got.size(), 3u << 20);
}

TEST_F(Runs, ShutdownDuringThreeRunsSavesAllThree) {
  std::vector<std::string> ids;
  std::vector<EventStream> streams;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(velk_->NewSession());
    tolm_.PushChat(ChatScript().Content(Str("partial ", i)).Hang());
  }
  for (const auto& id : ids) {
    streams.push_back(send(id, "take your time"));
    ASSERT_TRUE(streams.back().Until("delta").is_object());
  }
  streams.clear();  // nobody watches: the runs are VELK's
  ASSERT_EQ(runs().size(), 3u);
  kill(velk_->pid(), SIGTERM);
  auto t0 = std::chrono::steady_clock::now();
  while (velk_->Alive() && std::chrono::steady_clock::now() - t0 < 5s)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(velk_->Alive());
  std::set<std::string> saved;
  for (const auto& id : ids) {
    auto text = fs::ReadFile(dir_ + "/data/sessions/" + id + ".json");
    ASSERT_TRUE(text) << id;
    auto j = ParseJson(*text);
    ASSERT_TRUE(j);
    ASSERT_EQ((*j)["messages"].size(), 2u) << *text;
    saved.insert((*j)["messages"][1]["content"].get<std::string>());
  }
  EXPECT_EQ(saved, (std::set<std::string>{"partial 0", "partial 1", "partial 2"}));
}

}  // namespace
