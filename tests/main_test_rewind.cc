// Rewinding a turn's file changes through the real binary, with the model played by
// the fake TOLM service: listing checkpoints, restoring files turn by turn, refusing
// files edited since, conversation-only rewinds, a link swapped in, and a kill in
// the middle of a turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "fakes/velk_child.h"
#include "tools_test_util.h"

using namespace velk;
using namespace std::chrono_literals;
using fakes::ChatScript;
using velk::tools::testing::TempDir;

namespace {

struct Answer {
  int status = 0;
  Json json;
};

class Rewind : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ws_ = dir_ + "/ws";
    ASSERT_TRUE(fs::MkdirAll(ws_, 0755));
    start();
    tolm_.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
    ASSERT_EQ(call("POST", "/api/setup", R"({"api_key":"sk-test-123456789"})").status, 200);
    ASSERT_EQ(
        call("PUT", "/api/settings", Dump(Json{{"permission", "auto"}, {"workspace", ws_}})).status,
        200);
    id_ = call("POST", "/api/sessions", "{}").json["id"];
  }
  void TearDown() override { velk_.reset(); }

  void start() {
    fakes::VelkChild::Options o;
    o.binary = VELK_BINARY;
    o.dir = dir_;
    o.base_url = tolm_.BaseURL();
    o.workspace = ws_;
    auto v = fakes::VelkChild::Start(o);
    ASSERT_TRUE(v) << v.error().message;
    velk_ = std::move(*v);
  }
  // SIGKILL kills at once; SIGTERM is the ordinary shutdown.
  void stop(int sig) {
    if (sig == SIGKILL && velk_) velk_->Kill9();
    velk_.reset();
  }

  Answer call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt) {
    auto a = velk_->Call(method, path, std::move(body));
    auto j = ParseJson(a.body);
    return {a.status, j ? *j : Json(a.body)};
  }
  // Starts a turn (a new message, or a regeneration when text is empty) and reads its
  // stream to the end; gives the event types.
  std::vector<std::string> turn(const std::string& text) {
    auto ev =
        velk_->Stream("/api/sessions/" + id_ + (text.empty() ? "/regenerate" : "/messages"),
                      text.empty() ? std::nullopt : std::optional(Dump(Json{{"text", text}})), 60s);
    EXPECT_NE(ev.status(), 0) << ev.error();
    return ev.Rest();
  }
  // One turn in which the model makes the given tool calls in one step, then answers.
  void toolTurn(const std::string& text, const std::vector<std::pair<std::string, Json>>& calls) {
    ChatScript step;
    for (size_t i = 0; i < calls.size(); ++i)
      step.ToolCall(i, Str("call_", i), calls[i].first, Dump(calls[i].second));
    tolm_.PushChat(step.Done());
    tolm_.PushChat(ChatScript().Content("done").Done());
    auto types = turn(text);
    EXPECT_NE(std::find(types.begin(), types.end(), "done"), types.end()) << Join(types, " ");
  }
  Json session() { return call("GET", "/api/sessions/" + id_).json; }
  std::vector<std::string> userIds() {
    std::vector<std::string> ids;
    Json s = session();
    for (auto& m : s["messages"])
      if (m["role"] == "user") ids.push_back(m["id"]);
    return ids;
  }
  Json checkpoints() { return call("GET", "/api/sessions/" + id_ + "/checkpoints").json; }
  Answer rewind(Json body) { return call("POST", "/api/sessions/" + id_ + "/rewind", Dump(body)); }
  std::string read(const std::string& rel) {
    auto d = fs::ReadFile(ws_ + "/" + rel);
    return d ? *d : "<missing>";
  }

  static Json file(const std::string& path, const std::string& action, const std::string& state) {
    return {{"path", path}, {"action", action}, {"state", state}};
  }
  static Json done(const std::string& path, const std::string& action, const std::string& state,
                   const std::string& result) {
    Json j = file(path, action, state);
    j["result"] = result;
    return j;
  }

  fakes::FakeTolm tolm_;
  std::unique_ptr<fakes::VelkChild> velk_;
  TempDir tmp_;
  std::string dir_, ws_, id_;
};

TEST_F(Rewind, RestoresTurnByTurnAndRefusesFilesEditedSince) {
  const std::string original = "one\ntwo\nthree\n";
  tmp_.write("ws/b.txt", original);
  ASSERT_EQ(::chmod((ws_ + "/b.txt").c_str(), 0640), 0);
  toolTurn("first", {{"write_file", {{"path", "a.txt"}, {"content", "alpha\n"}}},
                     {"edit_file", {{"path", "b.txt"}, {"old", "two"}, {"new", "TWO"}}},
                     {"write_file", {{"path", "new/dir/c.txt"}, {"content", "c"}}}});
  const std::string after_first = read("b.txt");
  ASSERT_EQ(after_first, "one\nTWO\nthree\n");
  toolTurn("second",
           {{"apply_patch", {{"patch", "--- a/b.txt\n+++ b/b.txt\n@@ -3 +3 @@\n-three\n+THREE\n"}}},
            {"run_command", {{"command", "echo untracked > d.txt"}}}});
  const std::string after_second = read("b.txt");
  ASSERT_EQ(after_second, "one\nTWO\nTHREE\n");
  auto users = userIds();
  ASSERT_EQ(users.size(), 2u);
  const size_t messages = session()["messages"].size();

  Json want = {{"checkpoints",
                {{{"message_id", users[0]},
                  {"files",
                   {file("a.txt", "created", "ok"), file("b.txt", "modified", "ok"),
                    file("new/dir/c.txt", "created", "ok")}}},
                 {{"message_id", users[1]}, {"files", {file("b.txt", "modified", "ok")}}}}}};
  EXPECT_EQ(checkpoints(), want);

  // A dry run tells what would happen and changes nothing.
  auto dry = rewind({{"message_id", users[0]}, {"files", true}, {"dry_run", true}});
  ASSERT_EQ(dry.status, 200) << dry.json;
  EXPECT_EQ(dry.json, (Json{{"dry_run", true},
                            {"text", ""},
                            {"files",
                             {done("a.txt", "created", "ok", "deleted"),
                              done("b.txt", "modified", "ok", "restored"),
                              done("new/dir/c.txt", "created", "ok", "deleted")}}}));
  EXPECT_EQ(read("a.txt"), "alpha\n");
  EXPECT_EQ(read("b.txt"), after_second);
  EXPECT_EQ(checkpoints(), want);

  // Back to before the second turn: b.txt as the first turn left it, byte for byte.
  auto second = rewind({{"message_id", users[1]}, {"files", true}});
  ASSERT_EQ(second.status, 200) << second.json;
  EXPECT_EQ(second.json["files"], Json::array({done("b.txt", "modified", "ok", "restored")}));
  EXPECT_EQ(read("b.txt"), after_first);
  EXPECT_EQ(read("a.txt"), "alpha\n");
  EXPECT_EQ(read("d.txt"), "untracked\n");
  EXPECT_EQ(session()["messages"].size(), messages);
  EXPECT_EQ(checkpoints()["checkpoints"], Json::array({want["checkpoints"][0]}));

  // A hand edit since is never overwritten unasked: the whole rewind is refused.
  tmp_.write("ws/b.txt", "mine\n");
  EXPECT_EQ(checkpoints()["checkpoints"][0]["files"][1], file("b.txt", "modified", "changed"));
  Json body = {{"message_id", users[0]}, {"files", true}, {"conversation", true}};
  for (bool dry_run : {true, false}) {
    body["dry_run"] = dry_run;
    auto refused = rewind(body);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json, (Json{{"error", "files were changed since"},
                                  {"files",
                                   {done("a.txt", "created", "ok", "deleted"),
                                    done("b.txt", "modified", "changed", "conflict"),
                                    done("new/dir/c.txt", "created", "ok", "deleted")}}}));
  }
  EXPECT_EQ(read("a.txt"), "alpha\n");
  EXPECT_EQ(read("b.txt"), "mine\n");
  EXPECT_EQ(session()["messages"].size(), messages);

  // Named in overwrite, it is replaced; the created files and folders go, and the
  // conversation loses the first message and all after it.
  body["dry_run"] = false;
  body["overwrite"] = {"b.txt"};
  auto forced = rewind(body);
  ASSERT_EQ(forced.status, 200) << forced.json;
  EXPECT_EQ(forced.json["text"], "first");
  EXPECT_EQ(forced.json["files"][1], done("b.txt", "modified", "changed", "restored"));
  EXPECT_EQ(read("b.txt"), original);
  struct stat st;
  ASSERT_EQ(::stat((ws_ + "/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::Exists(ws_ + "/a.txt"));
  EXPECT_FALSE(fs::Exists(ws_ + "/new"));
  EXPECT_EQ(read("d.txt"), "untracked\n");
  EXPECT_EQ(session()["messages"], Json::array());
  EXPECT_EQ(checkpoints(), (Json{{"checkpoints", Json::array()}}));
}

TEST_F(Rewind, ConversationOnlyLeavesFilesAndRegenerationKeepsTheTurn) {
  toolTurn("make a", {{"write_file", {{"path", "a.txt"}, {"content", "v1"}}}});
  // The regenerated turn is the same request: a.txt stays "created" by it.
  toolTurn("", {{"write_file", {{"path", "a.txt"}, {"content", "v2"}}}});
  auto users = userIds();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(checkpoints(),
            (Json{{"checkpoints",
                   {{{"message_id", users[0]}, {"files", {file("a.txt", "created", "ok")}}}}}}));

  std::string assistant = session()["messages"][1]["id"];
  std::string path = "/api/sessions/" + id_ + "/rewind";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{}", 400, "message_id is required"},
      {"[]", 400, "invalid JSON: "},
      {R"({"message_id":5})", 400, "invalid JSON: "},
      {R"({"message_id":")" + users[0] + R"(","files":"yes"})", 400, "invalid JSON: "},
      {Dump(Json{{"message_id", users[0]}}), 400, "nothing to rewind"},
      {Dump(Json{{"message_id", assistant}, {"files", true}}), 404, "message not found"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_TRUE(a.json["error"].get<std::string>().starts_with(c.error)) << a.json;
  }
  EXPECT_EQ(call("GET", path).status, 405);
  EXPECT_EQ(call("POST", "/api/sessions/0123456789abcdef/rewind",
                 Dump(Json{{"message_id", users[0]}, {"files", true}}))
                .json["error"],
            "session not found");
  auto unknown = call("GET", "/api/sessions/0123456789abcdef/checkpoints");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["error"], "session not found");

  auto conv = rewind({{"message_id", users[0]}, {"conversation", true}});
  ASSERT_EQ(conv.status, 200) << conv.json;
  EXPECT_EQ(conv.json, (Json{{"dry_run", false},
                             {"text", "make a"},
                             {"files", {done("a.txt", "created", "ok", "skipped")}}}));
  EXPECT_EQ(read("a.txt"), "v2");
  EXPECT_EQ(session()["messages"], Json::array());
  EXPECT_EQ(checkpoints()["checkpoints"], Json::array());

  // Deleting the session deletes its checkpoints.
  toolTurn("again", {{"write_file", {{"path", "a.txt"}, {"content", "v3"}}}});
  EXPECT_TRUE(fs::Exists(dir_ + "/data/checkpoints/" + id_));
  EXPECT_EQ(call("DELETE", "/api/sessions/" + id_).status, 200);
  EXPECT_FALSE(fs::Exists(dir_ + "/data/checkpoints/" + id_));
}

TEST_F(Rewind, APathThatNowLeadsOutsideIsRefused) {
  tmp_.write("ws/sub/f.txt", "inside");
  tmp_.write("out/f.txt", "outside");
  toolTurn("edit", {{"edit_file", {{"path", "sub/f.txt"}, {"old", "inside"}, {"new", "edited"}}}});
  auto users = userIds();
  ASSERT_EQ(users.size(), 1u);
  // The workspace setting moves to another folder: the recorded path is shown whole
  // and refused, even where the new folder has a file of the same name.
  tmp_.write("other/sub/f.txt", "elsewhere");
  ASSERT_EQ(call("PUT", "/api/settings", Dump(Json{{"workspace", dir_ + "/other"}})).status, 200);
  auto moved = rewind({{"message_id", users[0]}, {"files", true}, {"dry_run", true}});
  ASSERT_EQ(moved.status, 200) << moved.json;
  Json away = done(ws_ + "/sub/f.txt", "modified", "changed", "skipped");
  away["reason"] = "path is outside the workspace: " + ws_ + "/sub/f.txt";
  EXPECT_EQ(moved.json["files"], Json::array({away}));
  ASSERT_EQ(call("PUT", "/api/settings", Dump(Json{{"workspace", ws_}})).status, 200);
  EXPECT_EQ(checkpoints()["checkpoints"][0]["files"][0], file("sub/f.txt", "modified", "ok"));

  // The folder is swapped for a link to a folder outside the workspace.
  ASSERT_EQ(::rename((ws_ + "/sub").c_str(), (dir_ + "/moved").c_str()), 0);
  tmp_.link(dir_ + "/out", "ws/sub");
  EXPECT_EQ(checkpoints()["checkpoints"][0]["files"][0], file("sub/f.txt", "modified", "changed"));
  auto r = rewind({{"message_id", users[0]}, {"files", true}, {"overwrite", {"sub/f.txt"}}});
  ASSERT_EQ(r.status, 200) << r.json;
  Json want = done("sub/f.txt", "modified", "changed", "skipped");
  want["reason"] = "path is outside the workspace: sub/f.txt";
  EXPECT_EQ(r.json["files"], Json::array({want}));
  EXPECT_EQ(*fs::ReadFile(dir_ + "/out/f.txt"), "outside");
  EXPECT_EQ(*fs::ReadFile(dir_ + "/moved/f.txt"), "edited");

  // The refused file keeps its record: with the folder back, the rewind is tried again.
  EXPECT_EQ(checkpoints()["checkpoints"][0]["files"][0], file("sub/f.txt", "modified", "changed"));
  ASSERT_EQ(::unlink((ws_ + "/sub").c_str()), 0);
  ASSERT_EQ(::rename((dir_ + "/moved").c_str(), (ws_ + "/sub").c_str()), 0);
  auto again = rewind({{"message_id", users[0]}, {"files", true}});
  ASSERT_EQ(again.status, 200) << again.json;
  EXPECT_EQ(again.json["files"], Json::array({done("sub/f.txt", "modified", "ok", "restored")}));
  EXPECT_EQ(read("sub/f.txt"), "inside");
  EXPECT_EQ(checkpoints()["checkpoints"], Json::array());
}

// A file that cannot be put back (it became a folder) does not stop the others: the
// answer tells each file's result, the failed one keeps its record and the
// conversation stays, so the rewind can be tried again once the folder is gone.
TEST_F(Rewind, AFailureHalfWayAnswersEveryFileAndKeepsWhatWasNotDone) {
  tmp_.write("ws/b.txt", "bee\n");
  tmp_.write("ws/c.txt", "sea\n");
  toolTurn("change", {{"write_file", {{"path", "a.txt"}, {"content", "A"}}},
                      {"edit_file", {{"path", "b.txt"}, {"old", "bee"}, {"new", "BEE"}}},
                      {"edit_file", {{"path", "c.txt"}, {"old", "sea"}, {"new", "SEA"}}}});
  auto users = userIds();
  ASSERT_EQ(users.size(), 1u);
  const size_t messages = session()["messages"].size();
  ASSERT_EQ(::unlink((ws_ + "/b.txt").c_str()), 0);
  tmp_.write("ws/b.txt/inner.txt", "now a folder");

  Json body = {
      {"message_id", users[0]}, {"files", true}, {"conversation", true}, {"overwrite", {"b.txt"}}};
  auto r = rewind(body);
  ASSERT_EQ(r.status, 200) << r.json;
  Json failed = done("b.txt", "modified", "changed", "failed");
  failed["reason"] = "open " + ws_ + "/b.txt: is a directory";
  EXPECT_EQ(r.json, (Json{{"dry_run", false},
                          {"text", ""},
                          {"files",
                           {done("a.txt", "created", "ok", "deleted"), failed,
                            done("c.txt", "modified", "ok", "restored")}}}));
  EXPECT_FALSE(fs::Exists(ws_ + "/a.txt"));
  EXPECT_EQ(read("c.txt"), "sea\n");
  EXPECT_EQ(read("b.txt/inner.txt"), "now a folder");
  EXPECT_EQ(session()["messages"].size(), messages);
  EXPECT_EQ(
      checkpoints(),
      (Json{{"checkpoints",
             {{{"message_id", users[0]}, {"files", {file("b.txt", "modified", "changed")}}}}}}));

  ASSERT_EQ(::unlink((ws_ + "/b.txt/inner.txt").c_str()), 0);
  ASSERT_EQ(::rmdir((ws_ + "/b.txt").c_str()), 0);
  auto again = rewind(body);
  ASSERT_EQ(again.status, 200) << again.json;
  EXPECT_EQ(again.json["files"], Json::array({done("b.txt", "modified", "changed", "restored")}));
  EXPECT_EQ(again.json["text"], "change");
  EXPECT_EQ(read("b.txt"), "bee\n");
  EXPECT_EQ(session()["messages"], Json::array());
}

// A name that is not valid UTF-8 is listed with U+FFFD in place of its bad bytes, and
// that same text names it in "overwrite".
TEST_F(Rewind, ANameThatIsNotUTF8CanBeNamedBack) {
  const std::string name = "caf\xe9.txt", shown_name = "caf\uFFFD.txt";
  tmp_.write("ws/" + name, "old");
  tmp_.link(name, "ws/l");  // the tool writes through the link: the record is the file
  toolTurn("write", {{"write_file", {{"path", "l"}, {"content", "new"}}}});
  auto users = userIds();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(checkpoints()["checkpoints"][0]["files"],
            Json::array({file(shown_name, "modified", "ok")}));
  tmp_.write("ws/" + name, "mine");
  Json body = {{"message_id", users[0]}, {"files", true}};
  EXPECT_EQ(rewind(body).status, 409);
  body["overwrite"] = {shown_name};
  auto r = rewind(body);
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.json["files"], Json::array({done(shown_name, "modified", "changed", "restored")}));
  EXPECT_EQ(read(name), "old");
}

TEST_F(Rewind, AKillInTheMiddleOfATurnLeavesRestorableCheckpoints) {
  tmp_.write("ws/b.txt", "bee\n");
  tolm_.PushChat(
      ChatScript()
          .ToolCall(0, "call_0", "write_file", R"({"path":"a.txt","content":"A"})")
          .ToolCall(1, "call_1", "edit_file", R"({"path":"b.txt","old":"bee","new":"BEE"})")
          .Done());
  tolm_.PushChat(ChatScript().Hang());  // the next model request stalls
  std::thread t([this] { turn("write"); });
  ASSERT_TRUE(tolm_.WaitHanging(30s));
  stop(SIGKILL);
  tolm_.Release();
  t.join();
  ASSERT_EQ(read("b.txt"), "BEE\n");

  start();
  auto users = userIds();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(
      checkpoints(),
      (Json{{"checkpoints",
             {{{"message_id", users[0]},
               {"files", {file("a.txt", "created", "ok"), file("b.txt", "modified", "ok")}}}}}}));
  auto r = rewind({{"message_id", users[0]}, {"files", true}});
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_FALSE(fs::Exists(ws_ + "/a.txt"));
  EXPECT_EQ(read("b.txt"), "bee\n");
}

}  // namespace
