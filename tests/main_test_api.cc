// The HTTP API through the real binary, driven as the page drives it, with the model
// service played by the fake TOLM service.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "fakes/ports.h"
#include "store/store.h"
#include "tools_test_util.h"

using namespace velk;
using namespace std::chrono_literals;
using fakes::ChatScript;
using velk::tools::testing::TempDir;

namespace {

// Status 0 is not an HTTP status here: call() uses it when no answer came at all, and body then
// holds the client's error text.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  // A body that does not parse gives a default Json, so a test that looks up a field sees a
  // mismatch rather than a broken dereference.
  Json json() const {
    auto j = ParseJson(body);
    return j ? *j : Json();
  }
};

// One run stream, read event by event.
class Events {
 public:
  // Takes over the response, so the connection lives as long as this reader or until Close().
  Events(std::unique_ptr<http::Response> r) : resp_(std::move(r)) {}
  int status() const { return resp_->status(); }
  // The next event, or {"", null} when the stream ended.
  std::pair<std::string, Json> Next() {
    // The buffer is served before the network. One read may bring several events or half of one,
    // so a read happens only when no complete block is left in buf_.
    for (;;) {
      // A blank line ends an event. For "event: done\ndata: {}\n\n" the block is the two lines
      // before the empty one.
      auto end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = buf_.substr(0, end);
        // The 2 removes the separator too; if it stayed, the next search would match at once and
        // give an empty event.
        buf_.erase(0, end + 2);
        std::string type, data;
        for (auto& line : Split(block, "\n")) {
          // 7 and 6 are the lengths of "event: " and "data: ". A later data line replaces an
          // earlier one, so each payload has to fit on one line.
          if (line.starts_with("event: ")) type = line.substr(7);
          if (line.starts_with("data: ")) data = line.substr(6);
        }
        // A payload that is not JSON becomes null but keeps its type, so callers can still tell it
        // from the end of the stream.
        auto j = ParseJson(data);
        return {type, j ? *j : Json()};
      }
      char tmp[4096];
      auto n = resp_->Read(tmp, sizeof tmp);
      // A failed read and a normal end look the same to the caller, and an unfinished block still
      // in buf_ is dropped.
      if (!n || *n == 0) return {"", nullptr};
      buf_.append(tmp, *n);
    }
  }
  // Reads until the event of the given type; its payload (null when the stream ended).
  Json Until(const std::string& type, std::vector<std::string>* seen = nullptr) {
    // Events before the wanted one are consumed and lost unless seen is given, so a test must wait
    // for events in the order they are sent. It blocks while the stream stays open without a
    // match.
    for (;;) {
      auto [t, j] = Next();
      // Recorded before the test below, so seen also holds the matching event, or "" when the
      // stream ended first.
      if (seen) seen->push_back(t);
      if (t.empty() || t == type) return t.empty() ? Json() : j;
    }
  }
  // No event type equals "", so Until runs to the end of the stream and leaves "" as the last
  // entry. That marker is popped; the list has at least this one entry because Until records
  // before it stops.
  std::vector<std::string> Rest() {
    std::vector<std::string> types;
    Until("", &types);
    types.pop_back();
    return types;
  }
  void Close() { resp_->Close(); }

 private:
  std::unique_ptr<http::Response> resp_;
  std::string buf_;
};

// Each test gets its own binary, fake model service and temporary directory, since GoogleTest
// builds a new fixture per test. SetUp starts the binary and learns its address and token; call()
// and stream() then use both. Tests script the model through tolm_ and check the results over
// HTTP, in the files under dir_ and in the requests the fake received.
class Api : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ws_ = dir_ + "/ws";
    ASSERT_TRUE(fs::MkdirAll(ws_, 0700));
    process::SpawnOptions o;
    // Port 0 lets the system choose a free port, so the address is known only from what the binary
    // prints.
    o.argv = {VELK_BINARY, "-no-open", "-port", "0"};
    o.env = {{"VELK_HOME", dir_ + "/home"},
             {"VELK_DATA_DIR", dir_ + "/data"},
             {"VELK_BASE_URL", tolm_.BaseURL()},
             {"PATH", "/usr/bin:/bin"}};
    for (auto& e : extra_env_) o.env.push_back(e);
    // The binary starts inside ws_, and the tests expect files the model writes to land there.
    o.dir = ws_;
    o.out = process::Stdio::kPipe;
    auto c = process::Spawn(o);
    ASSERT_TRUE(c);
    // Stored before the remaining assertions: when one of them ends SetUp early, TearDown still
    // runs and needs the pid to stop the child.
    pid_ = c->pid;
    std::string out;
    char buf[256];
    // The address may arrive in pieces, so reading goes on until a newline. A child that exits
    // first gives a read of 0, which fails the test instead of looping.
    while (out.find('\n') == std::string::npos) {
      ssize_t n = read(c->out, buf, sizeof buf);
      ASSERT_GT(n, 0);
      out.append(buf, n);
    }
    close(c->out);
    base_ = TrimSpace(out);
    // This request goes out while token_ is still empty, so the page itself has to be served
    // without a valid token. The page carries the token that later calls send.
    auto page = get("/");
    auto at = page.body.find("velk-token\" content=\"");
    ASSERT_NE(at, std::string::npos);
    // 21 is the length of the searched text, from the v of velk-token to the quote that opens the
    // value. The 64 characters after it are the token.
    token_ = page.body.substr(at + 21, 64);
  }
  void TearDown() override {
    // The check matters: with the initial -1, kill() would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      // Waits for the exit, so the child is gone before the fake service and the temporary
      // directory it uses are destroyed.
      waitpid(pid_, &st, 0);
    }
    client_.reset();
  }

  // Sends one request with the token and reads the whole answer. Without a body argument none is
  // sent, which differs from sending an empty JSON object.
  Answer call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt) {
    http::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers = {{"X-VELK-Token", token_}, {"Content-Type", "application/json"}};
    req.body = body;
    auto r = client_->Send(Context::WithTimeout(Context::Background(), 30s), req);
    if (!r) return {0, r.error().message, ""};
    // Up to 64 MiB of the body is read and a read error is ignored, so a cut-off answer shows up
    // as a body that fails the test's own checks.
    Answer a{(*r)->status(), "", (*r)->header("Content-Type")};
    (void)(*r)->ReadAll(a.body, 64 << 20);
    return a;
  }
  Answer get(const std::string& path) { return call("GET", path); }
  Answer post(const std::string& path, const Json& body) { return call("POST", path, Dump(body)); }

  // Unlike call(), this returns with the body unread, so a test can answer a permission question
  // or cancel the turn between two events.
  Events stream(const std::string& path, std::optional<std::string> body) {
    http::Request req;
    req.method = "POST";
    req.url = base_ + path;
    req.headers = {{"X-VELK-Token", token_}};
    req.body = body;
    auto r = client_->Send(Context::WithTimeout(Context::Background(), 60s), req);
    EXPECT_TRUE(r);
    return Events(std::move(*r));
  }
  Events send(const std::string& id, const std::string& text) {
    return stream("/api/sessions/" + id + "/messages", Dump(Json{{"text", text}}));
  }
  std::string newSession() { return post("/api/sessions", Json::object()).json()["id"]; }
  // The model list is scripted first because setup tests the key by asking the service for it. The
  // assertion leaves only this helper, not the test that called it.
  void configure() {
    tolm_.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
    ASSERT_EQ(post("/api/setup", {{"api_key", "sk-test-123456789"}}).status, 200);
  }
  // Reads the saved file rather than asking the API, to show what was really stored. The file has
  // to exist, so call it only after a successful setup.
  Json config() { return *ParseJson(*fs::ReadFile(dir_ + "/home/config.json")); }

  fakes::FakeTolm tolm_;
  std::unique_ptr<http::Client> client_ = std::make_unique<http::Client>();
  TempDir tmp_;
  // ws_ lies inside dir_, beside the home and data directories, so a file placed directly in dir_
  // is outside the workspace.
  std::string dir_, ws_, base_, token_;
  // -1 means no child was started; TearDown relies on it.
  pid_t pid_ = -1;
  // Set by derived fixtures before SetUp: more environment for the binary.
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

// The steps build on each other: an unconfigured state, two refused keys, an accepted key, then
// settings on top of it.
TEST_F(Api, FreshStateSetupAndSettings) {
  auto st = get("/api/state").json();
  EXPECT_EQ(st["configured"], false);
  EXPECT_EQ(st["key_hint"], "");
  // Before a workspace is recorded this is null and not an empty list, unlike the mcp list below.
  EXPECT_TRUE(st["recent"].is_null());
  EXPECT_EQ(st["mcp"], Json::array());
  EXPECT_EQ(st["mcp_servers"], Json::object());
  EXPECT_EQ(st["version"], "0.3.1");
  EXPECT_EQ(st["platform"], "linux-amd64");
  EXPECT_EQ(st["command_sandbox"], "off");
  EXPECT_EQ(st["command_sandbox_modes"][0], "off");
  EXPECT_EQ(st["proxy_allow"], Json::array());
  EXPECT_EQ(st["sandbox_caches"], "read-only");
  EXPECT_EQ(st["sandbox_max_processes"], 512);
  EXPECT_EQ(st["sandbox_max_memory_mb"], 4096);
  EXPECT_EQ(st["sandbox_max_tmp_mb"], 1024);
  EXPECT_EQ(st["sandbox_pass_env"], Json::array());
  // The exact count makes a field added to or removed from the state fail here, even if no line
  // above names it.
  EXPECT_EQ(st.size(), 26u);
  // The page opens these from onboarding and the account menu.
  EXPECT_THAT(st["api_keys_url"].get<std::string>(),
              ::testing::MatchesRegex("https://[^/]+/panel/api"));
  EXPECT_THAT(st["docs_url"].get<std::string>(), ::testing::StartsWith("https://"));

  auto blank = post("/api/setup", {{"api_key", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "API key is required");
  // A blank key is refused locally, before the model service is contacted.
  EXPECT_EQ(tolm_.Count("/v1/models"), 0u);

  // The service's 401 becomes a 400 for the page with the service's own message in it, and the
  // refused key must not leave a config file behind.
  tolm_.SetListReply("/models", 401, R"({"error":{"message":"invalid key"}})");
  auto refused = post("/api/setup", {{"api_key", "sk-bad-123456789"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "TOLM API 401: invalid key");
  EXPECT_FALSE(fs::Exists(dir_ + "/home/config.json"));

  tolm_.SetModels(Json::array({{{"id", "tolm/marmota"}, {"owned_by", "tolm"}}}));
  // The key is sent with spaces around it. The file and the Authorization header must both carry
  // it trimmed, and the hint shows an ellipsis with its last four characters, 6789.
  auto ok = post("/api/setup", {{"api_key", " sk-test-123456789 "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["models"][0]["id"], "tolm/marmota");
  EXPECT_EQ(ok.json()["state"]["key_hint"], "\u20266789");
  EXPECT_EQ(config()["api_key"], "sk-test-123456789");
  auto reqs = tolm_.Requests();
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer sk-test-123456789");

  // Settings: a failing field changes nothing; valid fields are normalised and saved.
  auto bad = call("PUT", "/api/settings", R"({"thinking":"high","model":" "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "model cannot be empty");
  // The thinking value in the refused request was valid, so "off" shows that nothing is applied
  // when another field fails.
  EXPECT_EQ(get("/api/state").json()["thinking"], "off");
  // 9000 characters lie between two limits: below the 65536 bytes at which the text is refused,
  // above the 8000 that are kept. The request succeeds and the text is cut.
  std::string instructions(9000, 'x');
  auto good = call("PUT", "/api/settings",
                   Dump(Json{{"permission", "AUTO"},
                             {"thinking", " High "},
                             {"custom_instructions", instructions},
                             {"show_reasoning", false},
                             {"workspace", ws_}}));
  ASSERT_EQ(good.status, 200) << good.body;
  auto c = config();
  // Saved values differ from those sent: "AUTO" is stored as "ask", and " High " is trimmed and
  // lowercased.
  EXPECT_EQ(c["permission"], "ask");
  EXPECT_EQ(c["thinking"], "high");
  EXPECT_EQ(c["custom_instructions"].get<std::string>().size(), 8000u);
  EXPECT_EQ(c["show_reasoning"], false);
  EXPECT_EQ(c["recent_workspaces"], Json::array({ws_}));
  // The path exists but is a file, which separates this check from the one for missing paths.
  auto file = post("/api/workspace", {{"path", dir_ + "/home/config.json"}});
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.json()["error"], "workspace must be a directory");
  // Holds only where the binary finds no folder picker; the 501 tells the page to fall back to
  // typing the path.
  auto pick = post("/api/workspace/pick", Json::object());
  EXPECT_EQ(pick.status, 501);
  EXPECT_EQ(pick.json()["error"], "no graphical folder picker found \u2014 type the path instead");

  auto tools = get("/api/tools").json();
  EXPECT_EQ(tools["local"].size(), 9u);
  EXPECT_EQ(tools["mcp"], Json::array());
  EXPECT_EQ(get("/api/models").json()["default"], "tolm/marmota");
}

// Setting texts have length limits with a clear 400, and an error that repeats a
// path quotes only its first 100 bytes: no answer grows with what was sent.
TEST_F(Api, OverlongSettingsAreRefused) {
  // Gives the state a known model, so the checks after the loop can tell whether a refused request
  // changed it.
  configure();
  // At 3016 bytes the path is within the 4095 limit, so it reaches the file system. The first
  // folder is missing, so the lookup ends with "no such file" and never gets to the overlong name.
  // The quoted 100 bytes are the 16 of "/no-such-folder/" and 84 of the letters.
  std::string missing = "/no-such-folder/" + std::string(3000, 'a');
  Json long_server = {{std::string(300, 's'), {{"command", "x"}, {"enabled", true}}}};
  // Lengths are counted in bytes over the whole value: the slash and 1500000 letters give 1500001.
  // The path with the NUL is built with an explicit length of 7, because a plain literal would end
  // at "/tmp" and test nothing.
  struct {
    std::string path;
    Json body;
    std::string error;
  } cases[] = {
      {"/api/settings",
       {{"model", std::string(257, 'm')}},
       "model is too long (257 bytes, max 256)"},
      {"/api/settings",
       {{"model", std::string(1500000, 'm')}},
       "model is too long (1500000 bytes, max 256)"},
      {"/api/settings",
       {{"custom_instructions", std::string(70000, 'i')}},
       "custom instructions are too long (70000 bytes, max 65536)"},
      {"/api/settings",
       {{"mcp_servers", long_server}},
       "MCP server name is too long (300 bytes, max 256)"},
      {"/api/setup",
       {{"api_key", std::string(2000, 'k')}},
       "API key is too long (2000 bytes, max 1024)"},
      {"/api/setup",
       {{"api_key", "sk-test-123456789"}, {"model", std::string(300, 'm')}},
       "model is too long (300 bytes, max 256)"},
      {"/api/workspace",
       {{"path", "/" + std::string(1500000, 'w')}},
       "workspace path is too long (1500001 bytes, max 4095)"},
      {"/api/settings",
       {{"workspace", std::string("/tmp\0/x", 7)}},
       "workspace path contains a NUL byte"},
      {"/api/workspace",
       {{"path", missing}},
       "stat " + missing.substr(0, 100) + "\u2026: no such file or directory"},
  };
  // configure() has already asked for the model list, so the count is compared with this value and
  // not with zero.
  size_t model_calls = tolm_.Count("/v1/models");
  for (const auto& c : cases) {
    // Settings are changed with PUT; setup and workspace take POST.
    auto r = call(c.path == "/api/settings" ? "PUT" : "POST", c.path, Dump(c.body));
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  EXPECT_EQ(tolm_.Count("/v1/models"), model_calls);  // no key was tested
  auto st = get("/api/state").json();
  EXPECT_EQ(st["model"], "tolm/marmota");
  EXPECT_EQ(st["custom_instructions"], "");
  EXPECT_EQ(st["mcp_servers"], Json::object());
  // At the limits the values are taken.
  auto ok = call("PUT", "/api/settings",
                 Dump(Json{{"model", std::string(256, 'm')},
                           {"custom_instructions", std::string(65536, 'i')}}));
  // Only the first 200 bytes are printed on failure, since the answer can repeat the very long
  // values just sent.
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(ok.json()["state"]["model"], std::string(256, 'm'));
}

// The proxy's allowed networks: checked entry by entry, kept in the file, shown in
// the state, and an empty list leaves the file as it was.
TEST_F(Api, ProxyAllowIsCheckedAndKept) {
  configure();
  // The first list starts with a valid network, so its refusal shows that one bad entry rejects
  // the whole list. The last two have the wrong JSON type, once for the list and once for an
  // entry, and get a parse error instead.
  struct {
    Json value;
    std::string error;
  } bad[] = {
      {Json::array({"10.0.0.0/8", "10.0.0.0/40"}),
       "proxy_allow entry \"10.0.0.0/40\": the prefix length is more than 32"},
      {Json::array({"not a host"}),
       "proxy_allow entry \"not a host\": not a host name, an IP address or a network"},
      {"10.0.0.0/8", "invalid JSON: cannot unmarshal string into \"proxy_allow\" of type []string"},
      {Json::array({1}),
       "invalid JSON: cannot unmarshal number into \"proxy_allow\" of type string"},
  };
  for (const auto& b : bad) {
    auto r = call("PUT", "/api/settings", Dump(Json{{"proxy_allow", b.value}}));
    EXPECT_EQ(r.status, 400) << b.error;
    EXPECT_EQ(r.json()["error"], b.error);
  }
  EXPECT_EQ(get("/api/state").json()["proxy_allow"], Json::array());
  // Three entries go in and two come out: the padded network is trimmed and the empty string is
  // dropped without an error.
  auto ok = call("PUT", "/api/settings",
                 Dump(Json{{"proxy_allow", {" 10.20.0.0/16 ", "", "git.corp.example"}}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json want = Json::array({"10.20.0.0/16", "git.corp.example"});
  EXPECT_EQ(ok.json()["state"]["proxy_allow"], want);
  // A missing file reads as "" here, which fails to parse and stops at the assertion.
  auto file = ParseJson(fs::ReadFile(dir_ + "/home/config.json").value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["proxy_allow"], want);
  ASSERT_EQ(call("PUT", "/api/settings", Dump(Json{{"proxy_allow", Json::array()}})).status, 200);
  file = ParseJson(fs::ReadFile(dir_ + "/home/config.json").value_or(""));
  ASSERT_TRUE(file);
  // An empty list removes the key from the file instead of storing [].
  EXPECT_FALSE(file->contains("proxy_allow"));
}

// The sandbox's caches, caps and passed variables: checked with a clear 400 that
// changes nothing, normalised, saved and repeated in the state.
TEST_F(Api, SandboxSettings) {
  configure();
  // The values sit just outside the limits where possible: 7 processes against a minimum of 8, 65
  // names against 64. The 65 names are all "A" and still count as 65, so repeats are not merged
  // before the check. 1000000000000 does not fit in 32 bits and must get the same range error.
  struct {
    Json body;
    std::string error;
  } bad[] = {
      {{{"sandbox_caches", "overlay"}},
       "unknown sandbox_caches value \"overlay\"; valid values: read-only, writable"},
      {{{"sandbox_max_processes", 7}},
       "sandbox_max_processes must be a whole number from 8 to 65536"},
      {{{"sandbox_max_processes", int64_t{1000000000000}}},
       "sandbox_max_processes must be a whole number from 8 to 65536"},
      {{{"sandbox_max_memory_mb", 0}},
       "sandbox_max_memory_mb must be a whole number from 64 to 1048576"},
      {{{"sandbox_max_tmp_mb", -1}}, "sandbox_max_tmp_mb must be a whole number from 1 to 1048576"},
      {{{"sandbox_pass_env", {"GOOD", "BAD NAME"}}},
       "sandbox_pass_env: invalid variable name \"BAD NAME\""},
      {{{"sandbox_pass_env", {"9LIVES"}}}, "sandbox_pass_env: invalid variable name \"9LIVES\""},
      {{{"sandbox_pass_env", Json(std::vector<std::string>(65, "A"))}},
       "sandbox_pass_env holds too many names (65, max 64)"},
  };
  for (auto& c : bad) {
    Json body = c.body;
    // A valid change rides along in every refused request. If thinking is still "off" afterwards,
    // no part of those requests was applied.
    body["thinking"] = "high";
    auto r = call("PUT", "/api/settings", Dump(body));
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // Wrong JSON types: text for a number, text for a list, and a fraction where a whole number is
  // needed. Only the status is checked.
  for (const char* wrong : {R"({"sandbox_max_tmp_mb":"big"})", R"({"sandbox_pass_env":"A"})",
                            R"({"sandbox_max_processes":20.5})"})
    EXPECT_EQ(call("PUT", "/api/settings", wrong).status, 400) << wrong;
  auto st = get("/api/state").json();
  EXPECT_EQ(st["thinking"], "off");
  EXPECT_EQ(st["sandbox_max_processes"], 512);
  // 512 is reported by the state but not written to the file, so a default stays distinct from a
  // value the user chose.
  EXPECT_EQ(config().count("sandbox_max_processes"), 0u);

  auto ok = call("PUT", "/api/settings",
                 Dump(Json{{"sandbox_caches", " Writable "},
                           {"sandbox_max_processes", 20},
                           {"sandbox_max_memory_mb", 256},
                           {"sandbox_max_tmp_mb", 8},
                           {"sandbox_pass_env", {" GITHUB_TOKEN ", "npm_token"}}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The answer to the PUT already carries the new state, so no second request is needed.
  st = ok.json()["state"];
  EXPECT_EQ(st["sandbox_caches"], "writable");
  EXPECT_EQ(st["sandbox_max_processes"], 20);
  EXPECT_EQ(st["sandbox_max_memory_mb"], 256);
  EXPECT_EQ(st["sandbox_max_tmp_mb"], 8);
  EXPECT_EQ(st["sandbox_pass_env"], Json::array({"GITHUB_TOKEN", "npm_token"}));
  auto c = config();
  EXPECT_EQ(c["sandbox_caches"], "writable");
  EXPECT_EQ(c["sandbox_max_tmp_mb"], 8);
  EXPECT_EQ(c["sandbox_pass_env"], Json::array({"GITHUB_TOKEN", "npm_token"}));
}

// Follows one session through its whole life: a streamed turn, the stored record, rename, export,
// regenerate and delete.
TEST_F(Api, ChatTurnStreamsAndIsStored) {
  configure();
  std::string id = newSession();
  // The reply has to be queued before the message is sent, because the turn calls the model
  // service as soon as it starts.
  tolm_.PushChat(
      ChatScript().Reasoning("thinking").Content("Hel").Content("lo <b>").Usage(5, 2).Done());
  auto ev = send(id, "  hi there ");
  EXPECT_EQ(ev.status(), 200);
  std::vector<std::string> types;
  auto ready = ev.Next();
  EXPECT_EQ(ready.first, "ready");
  EXPECT_EQ(ready.second["session_id"], id);
  auto msg = ev.Next();
  EXPECT_EQ(msg.first, "message");
  EXPECT_EQ(msg.second["content"], "hi there");
  // The first message also names the session, so this event comes before any output of the model.
  auto title = ev.Next();
  EXPECT_EQ(title.first, "session");
  EXPECT_EQ(title.second["title"], "hi there");
  // The two content pieces arrive as two deltas, and "Hel" and "lo <b>" are stored joined, with
  // the markup characters unchanged.
  auto done = ev.Until("done", &types);
  EXPECT_EQ(types, (std::vector<std::string>{"assistant", "reasoning", "delta", "delta",
                                             "assistant_done", "done"}));
  EXPECT_EQ(done["session"]["messages"][1]["content"], "Hello <b>");
  EXPECT_EQ(ev.Rest(), std::vector<std::string>{"end"});

  auto s = get("/api/sessions/" + id).json();
  EXPECT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][1]["reasoning"], "thinking");
  // "last=N": the same record with only its N last messages.
  auto tail = get("/api/sessions/" + id + "?last=1").json();
  ASSERT_EQ(tail["messages"].size(), 1u);
  EXPECT_EQ(tail["messages"][0], s["messages"][1]);
  // With the messages taken out, the rest must match the full record: the parameter shortens the
  // list and touches nothing else.
  tail.erase("messages");
  auto whole = s;
  whole.erase("messages");
  EXPECT_EQ(tail, whole);
  // Asking for as many messages as exist, or more, gives the full record. The last value is the
  // largest unsigned 64-bit number and must still be accepted.
  for (const char* n : {"2", "5", "18446744073709551615"}) {
    EXPECT_EQ(get("/api/sessions/" + id + "?last=" + n).json(), s) << n;
  }
  // An empty value is an error, although leaving the parameter out is not. The last number is too
  // large for 64 bits and must be refused, not wrapped to something valid.
  for (const char* bad : {"0", "-1", "abc", "1x", "", "+1", "99999999999999999999999"}) {
    auto r = get("/api/sessions/" + id + "?last=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "last must be a positive whole number") << bad;
  }
  auto list = get("/api/sessions").json()["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "hi there");
  EXPECT_EQ(list[0]["message_count"], 2);

  // Rename, export, regenerate, delete.
  auto renamed = call("PATCH", "/api/sessions/" + id, Dump(Json{{"title", std::string(200, 't')}}));
  // A long title is cut to 120 characters; only a blank one is refused.
  EXPECT_EQ(renamed.json()["title"].get<std::string>().size(), 120u);
  EXPECT_EQ(call("PATCH", "/api/sessions/" + id, R"({"title":"  "})").json()["error"],
            "title cannot be empty");
  auto md = get("/api/sessions/" + id + "/export");
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.content_type, "text/markdown; charset=utf-8");
  EXPECT_NE(md.body.find("Hello"), std::string::npos);

  tolm_.PushChat(ChatScript().Content("again").Done());
  auto regen = stream("/api/sessions/" + id + "/regenerate", std::nullopt);
  // The user message is sent again with the same text under a new id. The count of 2 further down
  // shows that the old pair was replaced and not added to.
  auto again = regen.Until("message");
  EXPECT_EQ(again["content"], "hi there");
  EXPECT_NE(again["id"], s["messages"][0]["id"]);
  // Reads to the end so the turn is over before the stored session is checked.
  regen.Rest();
  EXPECT_EQ(get("/api/sessions/" + id).json()["messages"].size(), 2u);

  EXPECT_EQ(call("DELETE", "/api/sessions/" + id).status, 200);
  EXPECT_EQ(get("/api/sessions/" + id).json()["error"], "session not found");
  EXPECT_EQ(call("DELETE", "/api/sessions/" + id).status, 404);
  // A malformed id gets the same 404 as an unknown one, while the bare path below gets a plain
  // text 404 instead of JSON.
  EXPECT_EQ(get("/api/sessions/nothex").status, 404);
  EXPECT_EQ(get("/api/sessions/").body, "404 page not found\n");
  EXPECT_EQ(get("/api/sessions").json()["sessions"], Json::array());
}

TEST_F(Api, PermissionAllowAndDeny) {
  configure();
  std::string id = newSession();
  // The arguments of call_a come in two pieces. The second has no id or name and belongs to the
  // first only by its index 0; joined they read {"path":"a.txt","content":"yes"}.
  tolm_.PushChat(ChatScript()
                     .ToolCall(0, "call_a", "write_file", R"({"path":"a.txt",)")
                     .ToolCall(0, "", "", R"("content":"yes"})")
                     .ToolCall(1, "call_b", "write_file", R"({"path":"b.txt","content":"no"})")
                     .Done());
  tolm_.PushChat(ChatScript().Content("finished").Done());
  auto ev = send(id, "write two files");
  // The turn waits here until the question is answered, so nothing more can be read from the
  // stream before the post below.
  auto first = ev.Until("permission");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["tool"], "write_file");
  EXPECT_EQ(post("/api/permission", {{"id", first["id"]}, {"allow", true}}).status, 200);
  auto r1 = ev.Until("tool_result");
  EXPECT_EQ(r1["call"]["status"], "done");
  // Until() would have thrown away an earlier question, so finding one here shows that the second
  // call is asked about only after the first has its result.
  auto second = ev.Until("permission");
  EXPECT_EQ(post("/api/permission", {{"id", second["id"]}, {"allow", false}}).status, 200);
  auto r2 = ev.Until("tool_result");
  // A denied call ends as an error result, and the turn goes on to "done" with the file unwritten.
  EXPECT_EQ(r2["call"]["status"], "error");
  ev.Until("done");
  EXPECT_EQ(*fs::ReadFile(ws_ + "/a.txt"), "yes");
  EXPECT_FALSE(fs::Exists(ws_ + "/b.txt"));
  // The tool results went back to the model.
  auto body = tolm_.Requests().back().JsonBody();
  EXPECT_EQ(body["messages"].back()["role"], "tool");
  // An answer for an id that nobody waits for is accepted without effect on the test.
  EXPECT_EQ(post("/api/permission", {{"id", "0123456789abcdef"}, {"allow", true}}).status, 200);
}

TEST_F(Api, StopBusyFailureAndDisconnect) {
  configure();
  std::string id = newSession();
  // Hang() keeps the model's reply open after its first piece, so the turn stays busy until it is
  // cancelled.
  tolm_.PushChat(ChatScript().Content("partial").Hang());
  auto ev = send(id, "long answer");
  // Without waiting for output, the second message could arrive before the first turn is running.
  ev.Until("delta");
  // A second message while the turn runs is refused inside its own stream.
  auto busy = send(id, "again");
  std::vector<std::string> types;
  auto err = busy.Until("error", &types);
  EXPECT_EQ(err["message"], "this session is already running");
  EXPECT_EQ(busy.Rest(), std::vector<std::string>{"end"});
  // Regenerate reports the same conflict as an HTTP status, before any stream begins, where a
  // message reports it as an event.
  EXPECT_EQ(stream("/api/sessions/" + id + "/regenerate", std::nullopt).status(), 409);
  // Stop: the stream ends with "end" and no "error".
  EXPECT_EQ(post("/api/sessions/" + id + "/cancel", Json::object()).status, 200);
  auto rest = ev.Rest();
  EXPECT_EQ(rest.back(), "end");
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "error"), 0);

  // A failing model service: "error" then "end".
  tolm_.PushChat(ChatScript::Fail(500, "<html>oops</html>", "text/html"));
  auto failed = send(id, "fail please");
  auto e = failed.Until("error");
  EXPECT_EQ(e["message"], "TOLM request failed: TOLM API 500: <html>oops</html>");
  EXPECT_EQ(failed.Rest(), std::vector<std::string>{"end"});

  // An empty answer fails the turn as well.
  tolm_.PushChat(ChatScript().Done());
  auto empty = send(id, "say nothing");
  EXPECT_EQ(empty.Until("error")["message"], "the model returned an empty response");

  // The browser going away leaves the turn running: it is VELK's until stopped.
  tolm_.PushChat(ChatScript().Hang());
  auto gone = send(id, "then leave");
  gone.Until("assistant");
  // Makes sure the model request is really open, so closing the page's stream happens in the
  // middle of a live call.
  ASSERT_TRUE(tolm_.WaitHanging(5s));
  gone.Close();
  // Gives the binary time to notice the closed connection; checked at once, the run would be
  // listed even if a disconnect did end it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(get("/api/runs").json()["runs"].size(), 1u);
  EXPECT_EQ(post("/api/sessions/" + id + "/cancel", Json::object()).status, 200);
  // Cancelling must reach the model service too: the fake becomes idle only when its hanging
  // request is gone.
  EXPECT_TRUE(tolm_.WaitIdle(5s));
  tolm_.PushChat(ChatScript().Content("back").Done());
  bool answered = false;
  // The session may stay busy for a moment after the cancel, so the message is retried up to 100
  // times, 50 ms apart. Only one reply is queued, so refused attempts must not reach the model and
  // use it up.
  for (int i = 0; i < 100 && !answered; ++i) {
    auto after = send(id, "still there?");
    after.Next();  // ready
    // The event after "ready" decides: an error means the session is still busy, anything else
    // means the message was taken.
    auto [type, payload] = after.Next();
    if (type == "error") {
      ASSERT_EQ(payload["message"], "this session is already running");
      after.Rest();
      std::this_thread::sleep_for(50ms);
      continue;
    }
    answered = after.Until("done").is_object();
  }
  EXPECT_TRUE(answered);

  // Blank text is refused with a plain JSON answer, not inside an event stream.
  EXPECT_EQ(post("/api/sessions/" + id + "/messages", {{"text", "  "}}).json()["error"],
            "message is empty");
}

}  // namespace

namespace {

// A PNG signature and enough of a header to be sniffed as one.
const std::string kPNG =
    std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);

TEST_F(Api, PhotoReachesTheModelAndTheWorkspaceIsBrowsed) {
  configure();
  // Upload as the page does: a multipart form with the image in the "file" field.
  auto upload = [&](const std::string& name, const std::string& data) {
    std::string b = "velkBoundary42";
    // The form is built by hand: each part starts with "--" and the boundary, and the last
    // delimiter has "--" after it as well. The line break before that delimiter belongs to the
    // form and not to the file, so the stored size must not include it.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       name + "\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n--" + b +
                       "--\r\n";
    http::Request req;
    req.method = "POST";
    req.url = base_ + "/api/uploads";
    req.headers = {{"X-VELK-Token", token_},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.body = body;
    auto r = client_->Send(Context::WithTimeout(Context::Background(), 30s), req);
    EXPECT_TRUE(r);
    Answer a{(*r)->status(), "", ""};
    (void)(*r)->ReadAll(a.body, 1 << 20);
    return a;
  };
  // The name and the declared type both say PNG, but the content is text: the type is decided from
  // the bytes.
  auto fake = upload("notes.png", "just text");
  EXPECT_EQ(fake.status, 400);
  EXPECT_EQ(fake.json()["error"], "only PNG, JPEG, GIF or WebP images are supported");
  auto up = upload("cat.png", kPNG);
  ASSERT_EQ(up.status, 200) << up.body;
  Json att = up.json();
  EXPECT_EQ(att["mime"], "image/png");
  // 8 bytes of signature, 4 of length, 4 for "IHDR" and 13 of header data make 29.
  EXPECT_EQ(att["size"], 29);

  std::string id = newSession();
  tolm_.PushChat(ChatScript().Content("A very small image.").Done());
  // Empty text is accepted here because an image is attached; without one the same text is refused
  // as an empty message.
  auto ev = stream("/api/sessions/" + id + "/messages",
                   Dump(Json{{"text", ""}, {"attachments", Json::array({att})}}));
  EXPECT_EQ(ev.Until("message")["attachments"][0]["id"], att["id"]);
  ev.Until("done");
  ev.Rest();
  auto sent = tolm_.Requests().back().JsonBody()["messages"].back();
  EXPECT_EQ(sent["role"], "user");
  // The image goes to the model inline. The 29 bytes become 40 base64 characters, ending in one
  // "=" because two bytes are left over after nine groups of three.
  EXPECT_EQ(sent["content"][0]["image_url"]["url"],
            "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAA=");

  // The workspace as the file panel sees it.
  ASSERT_TRUE(fs::MkdirAll(ws_ + "/src", 0700));
  ASSERT_TRUE(fs::WriteFile(ws_ + "/src/main.py", "print('hi')\n", 0600));
  // Placed next to the workspace, so that a relative and an absolute path can both try to reach
  // it.
  ASSERT_TRUE(fs::WriteFile(dir_ + "/secret.txt", "outside", 0600));
  auto list = get("/api/fs/list?path=src").json();
  EXPECT_EQ(list["path"], "src");
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["path"], "src/main.py");
  auto preview = get("/api/fs/read?path=src/main.py").json();
  EXPECT_EQ(preview["content"], "print('hi')\n");
  EXPECT_EQ(preview["language"], "python");
  // Climbing out with ".." and naming the file directly must fail alike, and the error repeats the
  // path as it was sent.
  for (const std::string& p : {std::string("../secret.txt"), dir_ + "/secret.txt"}) {
    auto out = get("/api/fs/read?path=" + p);
    EXPECT_EQ(out.status, 400) << p;
    EXPECT_EQ(out.json()["error"], "path is outside the workspace: " + p);
  }
}

TEST_F(Api, StepLimitAndBadToolCalls) {
  configure();
  std::string id = newSession();
  // A model that asks for a missing tool and sends broken arguments hears of both
  // and goes on; one that never stops asking for tools is stopped after 40 steps.
  tolm_.PushChat(ChatScript()
                     .ToolCall(0, "call_x", "format_disk", "{}")
                     .ToolCall(1, "call_y", "read_file", "{\"path\":")
                     .Done());
  // Starts at 1 because the reply above is the first step: 39 more make 40, one for each allowed
  // request. Listing a directory asks no permission, so the loop runs by itself.
  for (int i = 1; i < 40; ++i)
    tolm_.PushChat(ChatScript().ToolCall(0, Str("call_", i), "list_dir", "{}").Done());
  auto ev = send(id, "loop forever");
  // Results arrive in the order of the calls, so the unknown tool comes first and the broken
  // arguments second.
  auto bad = ev.Until("tool_result");
  EXPECT_EQ(bad["call"]["status"], "error");
  EXPECT_EQ(bad["call"]["error"], "unknown tool \"format_disk\"");
  auto broken = ev.Until("tool_result");
  EXPECT_EQ(broken["call"]["error"], "tool arguments are not valid JSON");
  auto err = ev.Until("error");
  EXPECT_EQ(err["message"], "step limit reached (40) without a final answer");
  EXPECT_EQ(ev.Rest(), std::vector<std::string>{"end"});
  EXPECT_EQ(tolm_.Count("/v1/chat/completions"), 40u);
  // Every step and its tool results stay: the user message, 40 assistant messages
  // and 41 tool messages.
  EXPECT_EQ(get("/api/sessions/" + id).json()["messages"].size(), 82u);
}

TEST_F(Api, DeletingARunningSessionIsFinal) {
  configure();
  std::string id = newSession();
  tolm_.PushChat(
      ChatScript().ToolCall(0, "call_w", "write_file", R"({"path":"a.txt","content":"x"})").Done());
  auto ev = send(id, "write it");
  // The session is deleted while its turn waits for an answer that never comes.
  ASSERT_TRUE(ev.Until("permission").is_object());
  EXPECT_EQ(call("DELETE", "/api/sessions/" + id).status, 200);
  // Reading to the end works only if the delete also releases the waiting turn; otherwise this
  // would block.
  auto rest = ev.Rest();
  EXPECT_EQ(rest.back(), "end");
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "error"), 0);
  // Checked after the stream has ended, so a turn that saved the session again while closing would
  // show up here.
  EXPECT_EQ(get("/api/sessions/" + id).status, 404);
  EXPECT_EQ(get("/api/sessions").json()["sessions"], Json::array());
  EXPECT_FALSE(fs::Exists(ws_ + "/a.txt"));
}

}  // namespace

namespace {

TEST_F(Api, MCPServersFollowTheSettings) {
  configure();
  std::string fake = std::string(VELK_TEST_BINDIR) + "/fakes/fake_mcp";
  Json table = {{"demo", {{"command", fake}, {"args", Json::array()}, {"enabled", true}}}};
  // The answer already contains the started server, so its name and a missing "error" show that
  // the connection worked.
  auto set = call("PUT", "/api/settings", Dump(Json{{"mcp_servers", table}}));
  ASSERT_EQ(set.status, 200) << set.body;
  auto st = set.json()["state"];
  ASSERT_EQ(st["mcp"].size(), 1u);
  EXPECT_EQ(st["mcp"][0]["name"], "demo");
  EXPECT_FALSE(st["mcp"][0].contains("error")) << st["mcp"][0];
  EXPECT_EQ(config()["mcp_servers"]["demo"]["command"], fake);
  auto tools = get("/api/tools").json()["mcp"];
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools[0]["Server"], "demo");
  EXPECT_TRUE(tools[0].contains("RemoteName"));

  // null leaves the table alone; an empty table closes every server.
  call("PUT", "/api/settings", R"({"mcp_servers":null,"show_reasoning":true})");
  EXPECT_EQ(get("/api/mcp").json()["servers"].size(), 1u);
  call("PUT", "/api/settings", R"({"mcp_servers":{}})");
  auto after = get("/api/mcp").json();
  EXPECT_EQ(after["servers"], Json::array());
  EXPECT_EQ(after["tools"], Json::array());
  // The empty table is written as {}, whereas an empty proxy_allow list is taken out of the file.
  EXPECT_EQ(config()["mcp_servers"], Json::object());
}

// Runs without configure(): these session routes work before a key is set.
TEST_F(Api, SessionPaths) {
  std::string id = newSession();
  // On a GET, a trailing slash or an unknown part after the id is ignored and the session is
  // returned.
  for (const std::string& p : {id, id + "/", id + "/other", id + "/a/b"}) {
    auto r = get("/api/sessions/" + p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.json()["id"], id) << p;
  }
  // A known action with the wrong method gets a 405 and does not fall back to the session.
  EXPECT_EQ(get("/api/sessions/" + id + "/cancel").status, 405);
  // Cancelling when nothing runs still succeeds, so a stop that comes too late is no error.
  EXPECT_EQ(post("/api/sessions/" + id + "/cancel", Json::object()).json(), Json({{"ok", true}}));
  auto md = get("/api/sessions/" + id + "/export");
  EXPECT_EQ(md.status, 200);
  // An existing session with nothing to repeat gives a 400; an unknown session gives a 404.
  auto regen = call("POST", "/api/sessions/" + id + "/regenerate");
  EXPECT_EQ(regen.status, 400);
  EXPECT_EQ(regen.json()["error"], "no user message to regenerate");
  EXPECT_EQ(call("POST", "/api/sessions/0123456789abcdef/regenerate").status, 404);
  auto broken = call("PATCH", "/api/sessions/" + id, "{\"title\":");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.json()["error"].get<std::string>().starts_with("invalid JSON: "));
  auto typed = call("POST", "/api/sessions/" + id + "/messages", R"({"text":5})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_TRUE(typed.json()["error"].get<std::string>().starts_with("invalid JSON: "));
  // None of the refused requests above may leave a message behind.
  EXPECT_EQ(get("/api/sessions/" + id).json()["messages"], Json::array());
}

TEST_F(Api, PermissionShowsTheChangeAndChatRulesSkipTheQuestion) {
  configure();
  std::string id = newSession();
  // The edit and the patch below both work on these two lines. The patch expects "zero" where the
  // file has "one", so its preview is an error instead of a diff.
  ASSERT_TRUE(fs::WriteFile(ws_ + "/a.txt", "one\ntwo\n", 0644));
  tolm_.PushChat(
      ChatScript()
          .ToolCall(0, "w", "write_file", R"({"path":"n.txt","content":"fresh\n"})")
          .ToolCall(1, "e", "edit_file", R"({"path":"a.txt","old":"two","new":"TWO"})")
          .ToolCall(2, "p", "apply_patch", R"({"patch":"+++ b/a.txt\n@@ -1 +1 @@\n-zero\n+x\n"})")
          .Done());
  tolm_.PushChat(ChatScript().ToolCall(0, "c1", "run_command", R"({"command":"echo hi"})").Done());
  tolm_.PushChat(ChatScript()
                     .ToolCall(0, "c2", "run_command", R"({"command":"echo hi again"})")
                     .ToolCall(1, "c3", "run_command", R"({"command":"echo hi && echo more"})")
                     .Done());
  tolm_.PushChat(ChatScript().Content("finished").Done());
  auto ev = send(id, "change things");
  // The three file tools: a new file, an edit, a patch that would fail. Each is denied.
  Json previews = Json::array();
  for (int i = 0; i < 3; ++i) {
    auto ask = ev.Until("permission");
    ASSERT_TRUE(ask.is_object());
    // Kept for later because each question must be answered before the next one is asked.
    previews.push_back(ask["preview"]);
    EXPECT_EQ(post("/api/permission", {{"id", ask["id"]}, {"allow", false}}).status, 200);
  }
  // The file does not exist yet, so the old side is /dev/null with the range 0,0.
  EXPECT_EQ(previews[0], Json({{"diff", "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1 @@\n+fresh\n"},
                               {"truncated", false}}));
  EXPECT_EQ(previews[1]["diff"], "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");
  EXPECT_EQ(previews[2]["error"], "a.txt:1: expected \"zero\", got \"one\"");
  EXPECT_FALSE(fs::Exists(ws_ + "/n.txt"));

  // The command is allowed for the chat: the next one with its prefix runs unasked,
  // the compound one is still asked about.
  auto ask = ev.Until("permission");
  EXPECT_FALSE(ask.contains("preview"));
  // A wrong scope must not use up the question: the same id is answered again just below and has
  // to work.
  auto bad = post("/api/permission", {{"id", ask["id"]}, {"allow", true}, {"scope", "always"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "scope must be \"once\" or \"session\"");
  ASSERT_EQ(
      post("/api/permission", {{"id", ask["id"]}, {"allow", true}, {"scope", "session"}}).status,
      200);
  // The allowed command itself becomes the prefix. "echo hi again" falls under it; "echo hi &&
  // echo more" begins the same way but joins two commands, so it is asked about.
  EXPECT_EQ(get("/api/sessions/" + id + "/permissions").json(),
            Json::parse(R"({"rules":[{"prefix":"echo hi","tool":"run_command"}]})"));
  std::vector<std::string> seen;
  // seen collects everything up to the next question. Two tool results and no question between
  // them show that the second command ran by itself.
  auto compound = ev.Until("permission", &seen);
  ASSERT_TRUE(compound.is_object());
  EXPECT_EQ(Json::parse(compound["arguments"].get<std::string>())["command"],
            "echo hi && echo more");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "tool_result"), 2);  // c1 and c2 ran
  EXPECT_EQ(post("/api/permission", {{"id", compound["id"]}, {"allow", false}}).status, 200);
  // Waits for the end of the turn before the rules are cleared.
  ev.Until("done");

  EXPECT_EQ(call("DELETE", "/api/sessions/" + id + "/permissions").json(), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/sessions/" + id + "/permissions").json(), Json::parse(R"({"rules":[]})"));
  EXPECT_EQ(call("PUT", "/api/sessions/" + id + "/permissions").status, 405);
  EXPECT_EQ(get("/api/sessions/0123456789abcdef/permissions").status, 404);
}

TEST_F(Api, OlderSessionsArePagedAndSearched) {
  // 130 sessions written by the store beside the running binary; the oldest holds a
  // word in its first message only.
  auto store = store::Manager::New(dir_ + "/data");
  ASSERT_TRUE(store);
  std::vector<std::string> made;
  for (int i = 0; i < 130; ++i) {
    store::Session s = store::NewSession(ws_);
    // Messages 0 and 2 are the user's, message 1 the assistant's. Session 0 alone gets the special
    // text, in message 2.
    for (int m = 0; m < 3; ++m) {
      store::Message msg;
      msg.id = store::ID();
      msg.role = m % 2 ? "assistant" : "user";
      msg.content = i == 0 && m == 2 ? "remember the Zanzibar plan" : Str("message ", m);
      s.messages.push_back(msg);
    }
    ASSERT_TRUE((*store)->Save(s));
    // Oldest first; the list comes newest first, so the expectation below is built in reverse.
    made.push_back(s.id);
  }
  auto first = get("/api/sessions").json()["sessions"];
  // 100 is the page size when no limit is given, which leaves 30 of the 130 for the next page.
  ASSERT_EQ(first.size(), 100u);
  std::vector<std::string> seen;
  for (auto& s : first) seen.push_back(s["id"]);
  auto last = first.back();
  // The next page starts after the last entry of this one. The id separates sessions that share
  // the same time; by time alone some could be skipped or repeated. A "+" from the zone offset is
  // sent as %2B because a bare one in a query is read as a space.
  auto next = get("/api/sessions?limit=200&before=" +
                  ReplaceAll(last["updated"].get<std::string>(), "+", "%2B") +
                  "&before_id=" + last["id"].get<std::string>());
  ASSERT_EQ(next.status, 200) << next.body;
  Json older = next.json()["sessions"];
  for (auto& s : older) seen.push_back(s["id"]);
  std::vector<std::string> expect(made.rbegin(), made.rend());
  ASSERT_EQ(seen.size(), expect.size());
  // Equal sizes and equal ids at each position show that the pages join without a gap or a repeat.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expect[i]) << i;
  EXPECT_EQ(older.back().size(), 6u);  // the list entry's shape

  // Limits are tested right at the edges, 0 and 201. before_id only refines before, so it is
  // refused alone, and it must have the form of a session id.
  struct Bad {
    const char* query;
    const char* error;
  } bad[] = {
      {"?limit=0", "limit must be a whole number from 1 to 200"},
      {"?limit=201", "limit must be a whole number from 1 to 200"},
      {"?limit=ten", "limit must be a whole number from 1 to 200"},
      {"?before=yesterday", "before must be a time in RFC 3339 form"},
      {"?before_id=0123456789abcdef", "before_id needs before"},
      {"?before=2025-01-01T00:00:00Z&before_id=XYZ", "before_id must be a session id"},
  };
  for (auto& b : bad) {
    auto r = get(std::string("/api/sessions") + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.json()["error"], b.error) << b.query;
  }

  // The lower-case query finds "Zanzibar", so case is ignored. The match is in the oldest session,
  // far beyond the first page of the list.
  auto found = get("/api/search?q=zanzibar");
  ASSERT_EQ(found.status, 200) << found.body;
  auto results = found.json()["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["session"]["id"], made[0]);
  EXPECT_EQ(results[0]["snippet"], "remember the Zanzibar plan");
  EXPECT_EQ(results[0]["message_id"].get<std::string>().size(), 16u);
  // Every session contains "message", so the limit alone decides the count, and the newest session
  // comes first.
  EXPECT_EQ(get("/api/search?q=message&limit=7").json()["results"].size(), 7u);
  EXPECT_EQ(get("/api/search?q=message&limit=7").json()["results"][0]["session"]["id"],
            made.back());
  // A missing query and one of only a space are both refused, as are limits of 101 and 0.
  for (const char* q :
       {"/api/search", "/api/search?q=%20", "/api/search?q=a&limit=101", "/api/search?q=a&limit=0"})
    EXPECT_EQ(get(q).status, 400) << q;
  EXPECT_EQ(call("POST", "/api/search?q=a").status, 405);
}

}  // namespace
