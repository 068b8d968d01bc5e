// `velk exec` through the real binary, with the model service played by the fake
// TOLM service: output modes, tools and permissions, sessions, exit statuses,
// signals, and living beside a served VELK on the same data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>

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
using testing::HasSubstr;
using velk::tools::testing::TempDir;

namespace {

// Runs the built binary as a child process against a scripted fake model service and checks what
// comes out: stdout, stderr, exit status, saved session files and the requests the service
// received. A test queues chat replies, then starts the child through the fixture, which points it
// at temporary folders and at the fake. ExecProc collects both pipes while it waits, and helpers
// pull the session id from stderr and load the stored JSON by it. Replies have to be queued before
// the run that uses them. A derived fixture adds a server on the same folders to test sharing and
// locking between processes.
constexpr const char* kRefusal =
    "permission denied: not allowed in this run; use -auto to allow changes";

// A running `velk exec`: its pipes read as they fill, its status when it ends.
struct ExecProc {
  // Above zero only while there is a child still to be reaped; wait() resets it so that the
  // destructor leaves a finished process alone.
  pid_t pid = -1;
  // Read ends of the child's pipes, owned here; -1 marks one that is closed.
  int out = -1, err = -1;
  std::string out_text, err_text;

  // Reads what is there for up to limit; returns early once stdout holds `until`.
  void drain(std::chrono::milliseconds limit, const std::string& until = "") {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && (out >= 0 || err >= 0)) {
      // Tested before polling, because the text may already have arrived in an earlier call. Only
      // stdout is searched, not stderr.
      if (!until.empty() && out_text.find(until) != std::string::npos) return;
      // A closed pipe can stay in the array as -1: poll skips negative descriptors and reports no
      // events for them.
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      // The short 20 ms timeout brings the loop back to its deadline check even when the child is
      // silent.
      if (poll(fds, 2, 20) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        // A hang-up may come without POLLIN, and it still needs a read to see end of file;
        // otherwise the loop would keep waking for a pipe it never closes.
        if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[k].fd, buf, sizeof buf);
        int& fd = k == 0 ? out : err;
        // End of file and a read error are handled alike: the pipe is finished, and setting it to
        // -1 lets the loop end once both are.
        if (n <= 0) {
          close(fd);
          fd = -1;
        } else {
          (k == 0 ? out_text : err_text).append(buf, n);
        }
      }
    }
  }
  // The exit status (128 + signal when killed); -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Reading between the status checks keeps the pipes from filling up, which would block the
      // child in a write so that it never exits.
      drain(10ms);
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The process is reaped and its number may be reused, so the destructor must not signal
        // it.
        pid = -1;
        // Output written just before the exit can still be in the pipes. The limit matters if a
        // descendant keeps a write end open, since end of file would then not come.
        drain(2s);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // The pid is kept here, so the destructor kills and reaps the child that overran.
    return -1;
  }
  // Covers a test that returns early on a failed assertion: the child is killed and then reaped,
  // leaving no zombie.
  ~ExecProc() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

class Exec : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ws_ = dir_ + "/ws";
    ASSERT_TRUE(fs::MkdirAll(ws_, 0700));
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/home", 0700));
    writeConfig({{"api_key", "sk-test-123456789"}});
  }

  // Replaces the whole file, so a test that calls this again drops the key SetUp wrote unless it
  // passes one itself.
  void writeConfig(const Json& cfg) {
    ASSERT_TRUE(fs::WriteFile(dir_ + "/home/config.json", Dump(cfg), 0600));
  }

  // Starts the child without waiting for it. With no input stdin is the null device; with input,
  // even an empty string, it is a pipe that is filled and then closed.
  std::unique_ptr<ExecProc> start(const std::vector<std::string>& args,
                                  std::optional<std::string> input = std::nullopt) {
    process::SpawnOptions o;
    o.argv = {VELK_BINARY, "exec"};
    for (const auto& a : args) o.argv.push_back(a);
    o.env = {{"VELK_HOME", dir_ + "/home"},
             {"VELK_DATA_DIR", dir_ + "/data"},
             {"VELK_BASE_URL", tolm_.BaseURL()},
             {"PATH", "/usr/bin:/bin"}};
    o.dir = ws_;
    o.in = input ? process::Stdio::kPipe : process::Stdio::kNull;
    o.out = process::Stdio::kPipe;
    o.err = process::Stdio::kPipe;
    auto c = process::Spawn(o);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    auto p = std::make_unique<ExecProc>();
    if (!c) return p;
    p->pid = c->pid;
    p->out = c->out;
    p->err = c->err;
    if (input) {
      // Written in one call before any output is read, so inputs should be small enough to fit in
      // the pipe's buffer.
      EXPECT_EQ(write(c->in, input->data(), input->size()), static_cast<ssize_t>(input->size()));
      // Closing the write end gives the child its end of file; without it a prompt read from stdin
      // would never be complete.
      close(c->in);
    }
    return p;
  }

  struct Done {
    int status;
    std::string out, err;
  };
  // Blocks until the child ends, so it suits replies that finish by themselves; tests that act in
  // the middle of a turn use start() and drain(). A status of -1 means the time ran out.
  Done run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    auto p = start(args, std::move(input));
    int status = p->wait();
    return {status, p->out_text, p->err_text};
  }

  // Returns the 16 hex digits of the announced id, or an empty string when no session was
  // announced, which is also how a continued session is recognised.
  static std::string sessionOf(const std::string& err) {
    std::smatch m;
    static const std::regex re("session ([0-9a-f]{16})\n");
    return std::regex_search(err, m, re) ? m[1].str() : "";
  }
  // Reads the stored file directly instead of asking the program; a missing or unparsable file
  // gives a null value.
  Json session(const std::string& id) {
    auto text = fs::ReadFile(dir_ + "/data/sessions/" + id + ".json");
    if (!text) return nullptr;
    auto j = ParseJson(*text);
    return j ? *j : Json();
  }
  // The messages the model was sent in the n-th chat request.
  Json chatMessages(size_t n) {
    size_t seen = 0;
    // The count goes up only for chat requests, as && stops at other paths. n starts at 0 and runs
    // across the whole test: 1 can be the second request of one run or the first of a second run.
    for (const auto& r : tolm_.Requests())
      if (r.path == "/v1/chat/completions" && seen++ == n) return r.JsonBody()["messages"];
    return nullptr;
  }

  fakes::FakeTolm tolm_;
  TempDir tmp_;
  std::string dir_, ws_;
};

TEST_F(Exec, PlainOutputStreamsTheAnswerAndReportsOnStandardError) {
  std::string config_before = *fs::ReadFile(dir_ + "/home/config.json");
  tolm_.PushChat(ChatScript()
                     .Reasoning("pondering")
                     .Content("Hel")
                     .Delay(30ms)
                     .Content("lo")
                     .Usage(10, 2)
                     .Done());
  auto r = run({"-model", "tolm/other", "-thinking", "high", "say", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "Hel" and "lo" arrive 30 ms apart and must join without a break; the final newline comes from
  // the program, not from the reply.
  EXPECT_EQ(r.out, "Hello\n");  // the reasoning is not shown
  std::string id = sessionOf(r.err);
  ASSERT_FALSE(id.empty()) << r.err;
  EXPECT_THAT(r.err, HasSubstr("usage: 10 prompt + 2 completion = 12 tokens"));

  Json s = session(id);
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][0]["content"], "say hi");
  EXPECT_EQ(s["messages"][1]["content"], "Hello");
  EXPECT_EQ(s["workspace"], ws_);
  // The run's model and thinking went to the service; the file was not touched.
  Json req = tolm_.Requests().back().JsonBody();
  EXPECT_EQ(req["model"], "tolm/other");
  EXPECT_EQ(req["reasoning_effort"], "high");
  EXPECT_EQ(*fs::ReadFile(dir_ + "/home/config.json"), config_before);
}

TEST_F(Exec, JsonLinesCarryEveryEventEndingWithDone) {
  tolm_.PushChat(ChatScript().Content("a").Content("b").Usage(3, 1).Done());
  auto r = run({"-json", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> types;
  Json last;
  for (const auto& line : Split(TrimSpace(r.out), "\n")) {
    auto j = ParseJson(line);
    // Each line is an object with exactly two members, "type" and "data".
    ASSERT_TRUE(j && j->is_object() && j->size() == 2) << line;
    types.push_back((*j)["type"]);
    last = (*j)["data"];
  }
  // The reply's two content pieces give two "delta" events, so pieces are passed on separately and
  // not merged.
  EXPECT_EQ(types, (std::vector<std::string>{"message", "session", "assistant", "delta", "delta",
                                             "assistant_done", "done"}));
  EXPECT_EQ(last["session"]["id"], sessionOf(r.err));
  EXPECT_EQ(last["session"]["messages"][1]["content"], "ab");

  // A failure is the last line too, as an "error" event.
  auto bad = run({"-json", "-workspace", dir_ + "/missing", "hi"});
  EXPECT_EQ(bad.status, 1);
  // The whole of stdout is parsed as one document, so this also proves that the error is the only
  // line.
  auto j = ParseJson(TrimSpace(bad.out));
  ASSERT_TRUE(j) << bad.out;
  EXPECT_EQ((*j)["type"], "error");
  EXPECT_THAT((*j)["data"]["message"].get<std::string>(), HasSubstr("workspace: "));
}

TEST_F(Exec, DashReadsThePromptFromStandardInput) {
  tolm_.PushChat(ChatScript().Content("ok").Done());
  auto r = run({"-"}, "first line\n  second line -x\n");
  ASSERT_EQ(r.status, 0) << r.err;
  Json msgs = chatMessages(0);
  // The final newline is gone, while the inner line break and the indentation are kept.
  EXPECT_EQ(msgs.back()["content"], "first line\n  second line -x");

  // Words after the first one are the prompt, even when they look like flags.
  tolm_.PushChat(ChatScript().Content("ok").Done());
  r = run({"fix", "-x", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(chatMessages(1).back()["content"], "fix -x -");
}

TEST_F(Exec, ToolTurnShowsOneLinePerCall) {
  ASSERT_TRUE(fs::WriteFile(ws_ + "/a.txt", "alpha\n", 0644));
  tolm_.PushChat(ChatScript()
                     .Content("Reading.")
                     .ToolCall(0, "c1", "read_file", R"({"path":"a.txt"})")
                     .Done());
  // The second call names a file that does not exist: a failed tool is reported and the turn goes
  // on to a third request.
  tolm_.PushChat(ChatScript().ToolCall(0, "c2", "read_file", R"({"path":"nope.txt"})").Done());
  tolm_.PushChat(ChatScript().Content("It says alpha.").Done());
  auto r = run({"what", "is", "in", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reading.\nIt says alpha.\n");
  EXPECT_THAT(r.err, HasSubstr("▸ read_file a.txt\n  ✓\n▸ read_file nope.txt\n  ✗ "));
  // The model got the file's text as the tool's answer.
  Json msgs = chatMessages(1);
  // Request 1 is the one sent after the first tool call, so its last message is that call's
  // result.
  EXPECT_EQ(msgs.back()["role"], "tool");
  EXPECT_THAT(msgs.back()["content"].get<std::string>(), HasSubstr("alpha"));
}

TEST_F(Exec, ChangesAreRefusedWithoutAutoAndMadeWithIt) {
  // Even with automatic mode in the settings: without -auto nobody allows changes.
  writeConfig({{"api_key", "sk-test-123456789"}, {"permission", "auto"}});
  // A turn with a tool takes two replies: the call itself, then the closing text once the model
  // has the tool's result.
  auto writeTurn = [&] {
    tolm_.PushChat(ChatScript()
                       .ToolCall(0, "w1", "write_file", R"({"path":"new.txt","content":"x\n"})")
                       .Done());
    tolm_.PushChat(ChatScript().Content("done").Done());
  };
  writeTurn();
  auto r = run({"make", "new.txt"});
  // A refused tool does not fail the run; the model is told and still gives its answer.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::Exists(ws_ + "/new.txt"));
  EXPECT_THAT(r.err, HasSubstr(std::string("▸ write_file new.txt\n  ✗ ") + kRefusal + "\n"));
  EXPECT_EQ(chatMessages(1).back()["content"], std::string("ERROR: ") + kRefusal);

  writeTurn();
  r = run({"-auto", "make", "new.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(*fs::ReadFile(ws_ + "/new.txt"), "x\n");
  EXPECT_THAT(r.err, HasSubstr("▸ write_file new.txt\n  ✓\n"));
}

TEST_F(Exec, SessionContinues) {
  tolm_.PushChat(ChatScript().Content("one").Done());
  auto first = run({"first"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string id = sessionOf(first.err);
  ASSERT_FALSE(id.empty());

  tolm_.PushChat(ChatScript().Content("two").Done());
  auto second = run({"-session", id, "second"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(sessionOf(second.err), "");  // no new session was announced
  Json msgs = chatMessages(1);
  std::vector<std::string> texts;
  // System messages are skipped, so the comparison covers just the conversation.
  for (const auto& m : msgs)
    if (m["role"] != "system") texts.push_back(m["content"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "one", "second"}));
  // Two messages from each run, 2 + 2 = 4, show that the second was added to the same file.
  EXPECT_EQ(session(id)["messages"].size(), 4u);

  // A well-formed id that names nothing and a text that is no id at all get different messages,
  // both with status 1.
  auto missing = run({"-session", "0123456789abcdef", "hi"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("session 0123456789abcdef not found"));
  auto invalid = run({"-session", "../../etc", "hi"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_THAT(invalid.err, HasSubstr("invalid session id"));
}

TEST_F(Exec, FailuresAndUsageErrorsHaveTheirStatus) {
  ASSERT_TRUE(fs::WriteFile(dir_ + "/file", "x", 0600));
  // Status 2 is for a command line that cannot be used, 1 for a valid one that fails when run.
  // Both leave stdout empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"-workspace", dir_ + "/missing", "hi"}, 1, "workspace: stat "},
      {{"-workspace", dir_ + "/file", "hi"}, 1, "workspace: workspace must be a directory"},
      {{"-bogus", "hi"}, 2, "flag provided but not defined: -bogus\nUsage: velk exec"},
      {{}, 2, "no prompt given"},
      {{"   "}, 2, "the prompt is empty"},
      {{"-model"}, 2, "flag needs an argument: -model"},
      {{"-thinking", "huge", "hi"}, 2, "for -thinking"},
      {{"-sandbox", "jail", "hi"}, 2, "for -sandbox"},
      {{"-auto=maybe", "hi"}, 2, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << Join(c.args, " ") << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << Join(c.args, " ");
    EXPECT_EQ(r.out, "");
  }

  writeConfig(Json::object());
  auto nokey = run({"hi"});
  EXPECT_EQ(nokey.status, 1);
  EXPECT_THAT(nokey.err, HasSubstr("no API key configured"));
  EXPECT_THAT(nokey.err, HasSubstr(dir_ + "/home/config.json"));
  EXPECT_EQ(tolm_.Count("/v1/chat/completions"), 0u);
  // Nothing was stored for runs that never started.
  auto stored = fs::ReadDir(dir_ + "/data/sessions");
  // The folder may be absent or empty; either shows that nothing was saved.
  EXPECT_TRUE(!stored || stored->empty());
}

TEST_F(Exec, SignalsStopTheTurnAndSaveIt) {
  for (int sig : {SIGINT, SIGTERM}) {
    // The reply stops after "partial" and holds the connection open, so the signal lands in the
    // middle of an answer.
    tolm_.PushChat(ChatScript().Content("partial").Hang().Content(" never").Done());
    auto p = start({"slow", "answer"});
    p->drain(15s, "partial");
    ASSERT_THAT(p->out_text, HasSubstr("partial")) << p->err_text;
    kill(p->pid, sig);
    // 130 for SIGINT and 143 for SIGTERM. wait() gives the same number for a plain death by
    // signal, so it is the saved session below that shows an orderly stop.
    EXPECT_EQ(p->wait(), 128 + sig) << p->err_text;
    std::string id = sessionOf(p->err_text);
    Json s = session(id);
    ASSERT_EQ(s["messages"].size(), 2u) << id;
    EXPECT_EQ(s["messages"][1]["content"], "partial");
  }
}

// A served VELK on the same folders (the fake service and the key are shared).
class ExecBesideServer : public Exec {
 protected:
  void SetUp() override {
    // Has to come first: it makes the folders and the config file that the server is started on.
    Exec::SetUp();
    fakes::VelkChild::Options o;
    o.binary = VELK_BINARY;
    o.dir = dir_;
    o.base_url = tolm_.BaseURL();
    o.workspace = ws_;
    auto v = fakes::VelkChild::Start(o);
    ASSERT_TRUE(v) << v.error().message;
    velk_ = std::move(*v);
  }
  // Declared in the derived class, so it is destroyed before the fake service and the temporary
  // folder it depends on.
  std::unique_ptr<fakes::VelkChild> velk_;
};

TEST_F(ExecBesideServer, PageListsTheNewSession) {
  tolm_.PushChat(ChatScript().Content("hi there").Done());
  // The server was already up when this session was created, so its list has to include sessions
  // another process wrote later.
  auto r = run({"hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string id = sessionOf(r.err);
  auto list = velk_->Call("GET", "/api/sessions");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(id));
  auto one = velk_->Call("GET", "/api/sessions/" + id).json();
  EXPECT_EQ(one["messages"][1]["content"], "hi there");
}

TEST_F(ExecBesideServer, OneSessionRunsInOneProcessAtATime) {
  // The page runs a session: exec may not continue it meanwhile.
  std::string page_id = velk_->NewSession();
  ASSERT_FALSE(page_id.empty());
  tolm_.PushChat(ChatScript().Content("slow").Hang().Done());
  auto stream = velk_->Stream("/api/sessions/" + page_id + "/messages", R"({"text":"go"})");
  // Waits until the page's turn is really under way; without this, exec could reach the session
  // first and not be refused.
  ASSERT_TRUE(tolm_.WaitHanging(10s));
  auto refused = run({"-session", page_id, "me too"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("running in another VELK process"));
  tolm_.Release();
  // Reads the page's turn to its end, so that it is over before the next reply is queued.
  EXPECT_FALSE(stream.Until("done").is_null());

  // exec runs a session: the page may not run it meanwhile.
  tolm_.PushChat(ChatScript().Content("busy").Hang().Done());
  auto p = start({"long", "task"});
  p->drain(15s, "busy");
  std::string id = sessionOf(p->err_text);
  ASSERT_FALSE(id.empty()) << p->err_text;
  auto msg = velk_->Call("POST", "/api/sessions/" + id + "/messages", R"({"text":"x"})");
  EXPECT_EQ(msg.status, 409);
  EXPECT_EQ(msg.json()["error"], "session is running in another VELK process");
  // Regenerating also runs the session, so it meets the same conflict as a new message.
  EXPECT_EQ(velk_->Call("POST", "/api/sessions/" + id + "/regenerate", "{}").status, 409);

  // A process that dies holds nothing: the kernel lets go of its lock.
  kill(p->pid, SIGKILL);
  // Waiting also reaps the process, so it is certainly gone, with status 128 + 9 = 137, before the
  // page tries again.
  EXPECT_EQ(p->wait(), 128 + SIGKILL);
  tolm_.PushChat(ChatScript().Content("mine now").Done());
  auto again = velk_->Stream("/api/sessions/" + id + "/messages", R"({"text":"x"})");
  // The same request that got 409 above is now accepted.
  EXPECT_EQ(again.status(), 200);
  EXPECT_FALSE(again.Until("done").is_null());
}

}  // namespace
