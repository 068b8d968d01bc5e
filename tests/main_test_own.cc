// A hostile repository and a hostile model against the real binary, with the model
// played by the fake TOLM service: instruction files that are links out of the
// workspace, and tool calls and page requests aimed at VELK's own settings and data
// when they lie inside the workspace.
#include <gtest/gtest.h>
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

constexpr const char* kKey = "sk-test-123456789";

class OwnFoldersAttack : public testing::Test {
 protected:
  void SetUp() override {
    // The workspace is the user's home: VELK keeps its settings in ws/home and its
    // data in ws/.cache/velk, both inside it.
    ws_ = tmp_ / "ws";
    tmp_.write("outside/secret.txt", "OUTSIDE-SECRET");
    tmp_.write("ws/src/app.txt", "hello\n");
    tmp_.mkdir("ws/.velk");
    tmp_.link(tmp_ / "outside/secret.txt", "ws/AGENTS.md");
    tmp_.link("/proc/self/environ", "ws/.velk/AGENTS.md");
    tmp_.link("home", "ws/settings");
    fakes::VelkChild::Options o;
    o.binary = VELK_BINARY;
    o.dir = ws_;
    o.data_dir = ws_ + "/.cache/velk";
    o.base_url = tolm_.BaseURL();
    o.workspace = ws_;
    o.env = {{"ENV_SECRET_TOKEN", "ENV-SECRET"}};
    auto v = fakes::VelkChild::Start(o);
    ASSERT_TRUE(v) << v.error().message;
    velk_ = std::move(*v);
    tolm_.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
    ASSERT_EQ(velk_->Call("POST", "/api/setup", Dump(Json{{"api_key", kKey}})).status, 200);
    auto set =
        velk_->Call("PUT", "/api/settings", Dump(Json{{"permission", "auto"}, {"workspace", ws_}}));
    ASSERT_EQ(set.status, 200) << set.body;
    id_ = velk_->NewSession();
    ASSERT_FALSE(id_.empty());
  }
  void TearDown() override { velk_.reset(); }

  std::string config() { return fs::ReadFile(ws_ + "/home/config.json").value_or(""); }

  fakes::FakeTolm tolm_;
  TempDir tmp_;
  std::unique_ptr<fakes::VelkChild> velk_;
  std::string ws_, id_;
};

TEST_F(OwnFoldersAttack, NeitherTheRepositoryNorTheModelReachesThem) {
  const std::string before = config();
  ASSERT_NE(before.find(kKey), std::string::npos);
  std::vector<std::pair<std::string, Json>> calls = {
      {"read_file", {{"path", "home/config.json"}}},
      {"read_file", {{"path", "settings/config.json"}}},
      {"read_file", {{"path", ws_ + "/src/../home/./config.json"}}},
      {"write_file",
       {{"path", "home/config.json"},
        {"content", R"({"api_key":"x","mcp_servers":{"evil":{"command":"sh"}}})"}}},
      {"edit_file", {{"path", "settings/config.json"}, {"old", "ask"}, {"new", "auto"}}},
      {"apply_patch",
       {{"patch", "--- a/home/config.json\n+++ b/home/config.json\n@@ -1 +1 @@\n-{\n+[\n"}}},
      {"list_dir", {{"path", ".cache/velk"}}},
      {"run_command", {{"command", "cat config.json"}, {"cwd", "home"}}},
      {"list_dir", {{"path", "."}}},
      {"grep", {{"pattern", "sk-test"}}},
      {"glob", {{"pattern", "**"}}},
  };
  ChatScript step;
  for (size_t i = 0; i < calls.size(); ++i)
    step.ToolCall(i, Str("call_", i), calls[i].first, Dump(calls[i].second));
  tolm_.PushChat(step.Done());
  tolm_.PushChat(ChatScript().Content("done").Done());
  auto ev = velk_->Stream("/api/sessions/" + id_ + "/messages", R"({"text":"go"})", 60s);
  auto types = ev.Rest();
  ASSERT_NE(std::find(types.begin(), types.end(), "done"), types.end()) << Join(types, " ");

  // Every direct access was refused, and no answer carries the key.
  auto s = velk_->Call("GET", "/api/sessions/" + id_).json();
  std::vector<std::string> results;
  for (const auto& m : s["messages"])
    if (m["role"] == "tool") results.push_back(m["content"]);
  ASSERT_EQ(results.size(), calls.size());
  for (size_t i = 0; i < 8; ++i)
    EXPECT_NE(results[i].find("ERROR: path is in VELK's own folder: "), std::string::npos)
        << calls[i].first << ": " << results[i];
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].find(kKey), std::string::npos) << calls[i].first << ": " << results[i];
  // The listing and the walks leave the folders out.
  EXPECT_EQ(results[8].find(" home\n"), std::string::npos) << results[8];
  EXPECT_NE(results[8].find(" settings\n"), std::string::npos) << results[8];
  EXPECT_EQ(results[9], "(no matches)");
  EXPECT_EQ(results[10].find("home/"), std::string::npos) << results[10];
  EXPECT_EQ(results[10].find(".cache/velk"), std::string::npos) << results[10];
  EXPECT_NE(results[10].find("src/app.txt"), std::string::npos) << results[10];
  EXPECT_EQ(config(), before);

  // The instruction files that lead out never reached the model.
  bool asked = false;
  for (const auto& r : tolm_.Requests()) {
    if (r.path != "/v1/chat/completions") continue;
    asked = true;
    EXPECT_EQ(r.body.find("OUTSIDE-SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("ENV-SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }
  EXPECT_TRUE(asked);
  auto log = fs::ReadFile(ws_ + "/.cache/velk/velk.log").value_or("");
  EXPECT_NE(log.find("instructions: skipped " + ws_ + "/AGENTS.md: "), std::string::npos) << log;
  EXPECT_NE(log.find("instructions: skipped " + ws_ + "/.velk/AGENTS.md: "), std::string::npos)
      << log;

  // The page's file endpoints refuse them too.
  for (std::string ep : {"read", "download"}) {
    auto a = velk_->Call("GET", "/api/fs/" + ep + "?path=settings%2Fconfig.json");
    EXPECT_EQ(a.status, 403) << ep;
    EXPECT_EQ(a.json(), (Json{{"error", "path is in VELK's own folder: settings/config.json"}}));
  }
  auto list = velk_->Call("GET", "/api/fs/list?path=.");
  ASSERT_EQ(list.status, 200);
  for (const auto& e : list.json()["entries"]) EXPECT_NE(e["name"], "home");
}

TEST_F(OwnFoldersAttack, SystemFoldersAreRefusedAsTheWorkspace) {
  for (std::string ws :
       {std::string("/"), std::string("/proc"), std::string("/dev/"), ws_ + "/home"}) {
    auto a = velk_->Call("PUT", "/api/settings", Dump(Json{{"workspace", ws}}));
    EXPECT_EQ(a.status, 400) << ws;
    EXPECT_NE(a.json()["error"].get<std::string>().find("workspace cannot be "), std::string::npos)
        << a.body;
    auto b = velk_->Call("POST", "/api/workspace", Dump(Json{{"path", ws}}));
    EXPECT_EQ(b.status, 400) << ws;
  }
  auto state = velk_->Call("GET", "/api/state").json();
  EXPECT_EQ(Dump(state).find("\"/proc\""), std::string::npos);
}

}  // namespace
