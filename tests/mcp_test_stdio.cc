// The stdio transport against the fake server program (tests/fakes/bin/fake_mcp.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "mcp/stdio.h"

using namespace velk;
using namespace velk::mcp;
using namespace std::chrono_literals;

namespace {

const std::string kFake = std::string(VELK_TEST_BINDIR) + "/fakes/fake_mcp";

// The process is started here, but no handshake is made; that happens in List. Call works without
// one, so many tests go straight to it. The name ends up in the tool names and in front of relayed
// error output.
std::shared_ptr<stdioClient> start(std::vector<std::string> args = {}, std::string name = "fake") {
  config::MCPServer s;
  s.command = kFake;
  s.args = std::move(args);
  s.enabled = true;
  return newStdioClient(name, s);
}

Context deadline(Duration d = 10s) { return Context::WithTimeout(Context::Background(), d); }

// Every line the server has received so far.
std::vector<std::string> received(stdioClient& c) {
  // The answer includes the line of this very call, which the tests have to count. On a failure
  // the test is marked as failed and the list is empty.
  auto r = c.Call(deadline(), "received", "");
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return {};
  return Json::parse(*r).get<std::vector<std::string>>();
}

// Waits until the server has received n calls of the tool.
void waitForCalls(stdioClient& c, const std::string& tool, size_t n) {
  for (;;) {
    auto lines = received(c);
    size_t seen = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(R"("name":")" + tool + R"(")") != std::string::npos;
    });
    // The check for a failure is what ends the loop when the server is gone: received() then
    // returns an empty list each time, and the count would not reach n.
    if (seen >= n || testing::Test::HasFailure()) return;
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.remote_name);
  return out;
}

}  // namespace

TEST(Stdio, HandshakeNumbersRequestsFromOneAndRepeatsPerList) {
  auto c = start();
  EXPECT_EQ(c->Kind(), "stdio");
  auto tools = c->List(deadline());
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ((*tools)[0].name, "mcp__fake__echo");
  // The second List makes the handshake again on the same process, but the numbering goes on: ids
  // 1 and 2 belong to the first round, 3 and 4 to the second. With the two notifications and the
  // final "received" call, id 5, that makes seven lines.
  ASSERT_TRUE(c->List(deadline()));
  auto lines = received(*c);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], encodeRequest(1, "initialize", initializeParams()));
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], encodeRequest(3, "initialize", initializeParams()));
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{}})");
  EXPECT_EQ(
      lines[6],
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{},"name":"received"}})");
}

TEST(Stdio, SkipsLogTextNotificationsAndStrayResponses) {
  auto c = start({"--noise"});
  auto tools = c->List(deadline());
  ASSERT_TRUE(tools) << tools.error().message;
  auto r = c->Call(deadline(), "echo", R"({"message":"through the noise"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Echo: through the noise");
}

// List follows the cursors until a page repeats the one it was asked for or 50 pages have been
// read, so a faulty server cannot keep it busy forever. With --endless-cursor a page holds one
// tool, so t0 to t49 stand for 50 pages. The first page is requested as id 2 without a cursor, the
// second as id 3 with "p1".
TEST(Stdio, Pagination) {
  struct {
    std::vector<std::string> args;
    size_t want_tools;
    std::string first, last;
  } cases[] = {
      {{"--pages", "3"}, 17, "echo", "pid"},
      {{"--same-cursor"}, 12, "echo", "hang"},  // page 2 repeats its cursor: stop after it
      {{"--endless-cursor"}, 50, "t0", "t49"},
  };
  for (const auto& c : cases) {
    auto client = start(c.args);
    auto tools = client->List(deadline());
    ASSERT_TRUE(tools) << tools.error().message;
    auto got = names(*tools);
    ASSERT_EQ(got.size(), c.want_tools) << Join(c.args, " ");
    EXPECT_EQ(got.front(), c.first);
    EXPECT_EQ(got.back(), c.last);
  }
  auto endless = start({"--endless-cursor"});
  ASSERT_TRUE(endless->List(deadline()));
  auto lines = received(*endless);
  EXPECT_EQ(lines.size(), 2u + 50u + 1u);  // handshake, 50 pages, the "received" call
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"p1"}})");
}

TEST(Stdio, CallArgumentsAndResults) {
  auto c = start();
  struct {
    std::string tool, args;
    bool ok;
    std::string want;
  } cases[] = {
      {"args", "", true, "{}"},
      {"args", "[1, 2]", true, "[1,2]"},
      {"args", "42", true, "42"},
      {"args", R"({"z":1,"a":"<&>"})", true, R"({"z":1,"a":"<&>"})"},
      {"image", "{}", true, "a picture"},
      {"fail", R"({"message":"it broke"})", false, "it broke"},
      {"empty_error", "{}", true, R"({"content":[],"isError":true})"},
      {"plain", "{}", true, R"({"value":42})"},
      {"rpc_error", "{}", false, "MCP tools/call: tool exploded"},
  };
  // A failure reported by the tool keeps its own text, as in "it broke". An error at the JSON-RPC
  // level gets the method in front, as in "MCP tools/call: tool exploded".
  for (const auto& k : cases) {
    auto r = c->Call(deadline(), k.tool, k.args);
    ASSERT_EQ(r.has_value(), k.ok) << k.tool << " " << (r ? *r : r.error().message);
    EXPECT_EQ(k.ok ? *r : r.error().message, k.want) << k.tool;
  }
  size_t before = received(*c).size();
  // The argument text is parsed before anything is written, so malformed JSON costs the server
  // nothing. If the count before was n, the next "received" call finds n + 1 lines: its own and
  // none from this call.
  auto bad = c->Call(deadline(), "args", "{bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("parse error"), std::string::npos) << bad.error().message;
  EXPECT_EQ(received(*c).size(), before + 1);  // only the "received" call itself was sent
}

TEST(Stdio, DeadlineEndsWaitAndLateResponseIsDropped) {
  auto c = start();
  // The server answers after 300 ms, but the wait ends after 50 ms. The connection stays usable,
  // because answers are matched by id and the late one belongs to a request that nobody waits for
  // any more.
  auto slow = c->Call(deadline(50ms), "sleep", R"({"ms":300})");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(IsDeadline(slow.error()));
  EXPECT_EQ(slow.error().message, "context deadline exceeded");
  // The late answer arrives while this call waits; it must not be taken for this one.
  auto next = c->Call(deadline(), "echo", R"({"message":"next"})");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "Echo: next");

  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  auto hung = c->Call(ctx, "hang", "{}");
  canceller.join();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(IsCancelled(hung.error()));
  EXPECT_TRUE(c->Err());  // a caller giving up is not the connection's fault
}

TEST(Stdio, ChildDeathWakesEveryWaitingCall) {
  auto c = start();
  // The three slots exist before the threads start, because each thread writes through a reference
  // to its slot and the vector must not move them.
  std::vector<Result<std::string>> hung(3, std::string());
  std::vector<std::thread> callers;
  for (auto& h : hung) callers.emplace_back([&] { h = c->Call(deadline(), "hang", "{}"); });
  // All three calls must have reached the server before it is told to crash; otherwise one could
  // start after its death and not test the waking.
  waitForCalls(*c, "hang", 3);
  auto crash = c->Call(deadline(), "crash_after", R"({"ms":10})");
  for (auto& t : callers) t.join();
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().message, "MCP process exited: signal: killed");
  for (auto& h : hung) {
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "MCP process exited: signal: killed");
  }
  ASSERT_FALSE(c->Err());
  EXPECT_EQ(c->Err().error().message, "MCP process exited: signal: killed");
  auto later = c->Call(deadline(), "echo", R"({"message":"x"})");  // fails at once
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "MCP process exited: signal: killed");
}

TEST(Stdio, ExitStatusAndClose) {
  auto three = start();
  auto r3 = three->Call(deadline(), "exit", R"({"code":3})");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, "MCP process exited: exit status 3");

  auto zero = start();
  // Exit status 0 is treated as a closed connection, not as a fault. Calls still fail, but with a
  // neutral message and without an error for Err() to show.
  auto r0 = zero->Call(deadline(), "exit", R"({"code":0})");
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().message, "MCP connection closed");
  EXPECT_TRUE(zero->Err());  // a clean exit records nothing
  auto after = zero->Call(deadline(), "echo", "{}");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "MCP connection closed");

  auto closing = start();
  Result<std::string> hung = std::string();
  std::thread caller([&] { hung = closing->Call(deadline(), "hang", "{}"); });
  // Without this wait Close could come before the call was sent, and the call would then not be
  // one that was woken while waiting.
  waitForCalls(*closing, "hang", 1);
  closing->Close();
  caller.join();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "MCP process exited: signal: killed");
  EXPECT_FALSE(closing->Call(deadline(), "echo", "{}"));

  // A child that stopped reading its input: the write fails, the program goes on.
  auto deaf = start({"--close-stdin"});
  ASSERT_TRUE(deaf->Call(deadline(), "echo", "{}"));
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the whole process.
  // The client has to turn that into an ordinary error for this call.
  auto w = deaf->Call(deadline(), "echo", "{}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "write to MCP server: broken pipe");
}

// True while the process exists and is not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter comes two characters after the parenthesis that closes the program's name.
  // The search runs from the end because the name may contain one itself: in "12 (a) b) S 1" the
  // last one leads to 'S', the first one to 'b'.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST(Stdio, CloseEndsWhatAWrapperStarted) {
  config::MCPServer s;
  // After -c and the script, sh takes the next argument as $0, so the server's path needs no
  // quoting inside the script. The final "exit 0" keeps the shell in place as a parent, which is
  // why the server's pid differs from the client's.
  s.command = "/bin/sh";
  // The server runs as the shell's child and outlives the end of its input.
  s.args = {"-c", "\"$0\" --linger; exit 0", kFake};
  pid_t server = 0;
  {
    auto c = newStdioClient("wrapped", s);
    auto pid = c->Call(deadline(), "pid", "");
    ASSERT_TRUE(pid) << pid.error().message;
    server = std::stoi(*pid);
    EXPECT_NE(server, c->Pid());
    EXPECT_TRUE(running(server));
    c->Close();
  }
  // The process does not vanish at the moment of the kill, so its end is polled for about a
  // second.
  for (int i = 0; i < 500 && running(server); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(running(server));
}

// The wrapper starts the server in the background (giving it its own input,
// which sh would otherwise replace with /dev/null), notes its pid and exits.
TEST(Stdio, CloseEndsWhatAnExitedWrapperLeftRunning) {
  std::string pidfile = Str(testing::TempDir(), "/velk-wrapped-", getpid(), ".pid");
  std::remove(pidfile.c_str());
  config::MCPServer s;
  s.command = "/bin/sh";
  // The pid is written to a temporary name and then moved. A rename within one directory takes
  // effect in one step, so the loop below finds either no file or the full number, not the first
  // digits of one.
  s.args = {"-c", R"("$0" --linger <&0 & echo $! > "$1.tmp"; mv "$1.tmp" "$1"; exit 0)", kFake,
            pidfile};
  auto c = newStdioClient("wrapped", s);
  pid_t server = 0;
  // Both conditions have to hold before Close is tried: the server's pid is known, and the wrapper
  // has ended. A missing file makes the read fail and leaves server at 0.
  for (int i = 0; i < 5000 && (server == 0 || running(c->Pid())); ++i) {
    std::ifstream in(pidfile);
    if (!(in >> server)) server = 0;
    std::this_thread::sleep_for(1ms);
  }
  std::remove(pidfile.c_str());
  ASSERT_GT(server, 0);
  ASSERT_FALSE(running(c->Pid()));  // the wrapper has ended
  ASSERT_TRUE(running(server));
  std::this_thread::sleep_for(200ms);  // the client has long noticed that when Close comes
  c->Close();
  for (int i = 0; i < 1000 && running(server); ++i) std::this_thread::sleep_for(2ms);
  bool left = running(server);
  // The result is stored first, and only then is a survivor killed, so a failing test leaves no
  // process behind and still reports the failure.
  if (left) ::kill(server, SIGKILL);
  EXPECT_FALSE(left);
}

TEST(Stdio, WaitForTheInputEndsAtTheCallersToken) {
  config::MCPServer s;
  s.command = "sleep";  // never reads its input
  s.args = {"60"};
  auto c = newStdioClient("deaf", s);
  ASSERT_TRUE(c->Err());
  Context first = deadline(5s);
  Result<std::string> stuck = std::string();
  std::thread writer([&] {
    // The message of 1 MiB is far larger than a pipe's usual buffer, so the write blocks halfway,
    // since "sleep" does not read a byte.
    stuck = c->Call(first, "echo", R"({"message":")" + std::string(1 << 20, 'x') + R"("})");
  });
  // Once the pipe holds bytes, the first message is being written and cannot finish.
  int pipe_in = ::open(Str("/proc/", c->Pid(), "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_in, 0);
  int queued = 0;
  for (int i = 0; i < 5000 && queued == 0; ++i) {
    // FIONREAD tells how many bytes wait in the pipe without taking them out, so looking does not
    // make room for the writer.
    ASSERT_EQ(::ioctl(pipe_in, FIONREAD, &queued), 0);
    std::this_thread::sleep_for(1ms);
  }
  ::close(pipe_in);
  ASSERT_GT(queued, 0);
  auto started = std::chrono::steady_clock::now();
  // This call cannot write while the first message is half sent. It must give up at its own 200 ms
  // and not wait for the first call, whose token runs for 5 s; the bound of 2 s tells the two
  // apart.
  auto second = c->Call(deadline(200ms), "echo", "{}");
  auto waited = std::chrono::steady_clock::now() - started;
  // Cancelling frees the blocked writer, so the join returns soon and the first call reports a
  // cancellation, not its deadline.
  first.Cancel();
  writer.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsDeadline(second.error())) << second.error().message;
  EXPECT_LT(waited, 2s);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(IsCancelled(stuck.error()));
}

TEST(Stdio, RunsWithoutRelayWhenTheErrorPipeCannotBeMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime ends the process when every descriptor is taken";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  bool started = false;
  // With descriptors for everything but the error pipe, the first start that
  // works is one without it: the fake's first line must not be relayed.
  for (int spare = 0; spare <= 16 && !started; ++spare) {
    testing::internal::CaptureStderr();
    rlimit low = old;
    // Only the soft limit is lowered, so it can be raised again afterwards. The cap of 512 keeps
    // the number of descriptors to fill small.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Opening until it fails takes every free descriptor. The next loop gives back exactly as many
    // as this round allows, starting with none, so the start gets one more in each round.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < spare && !fillers.empty(); ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    auto c = start({"--stderr", "marker\n"}, "tight");
    // The descriptors and the limit are restored before List, so the shortage affects the start of
    // the process and nothing after it.
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    started = c->List(deadline()).has_value();
    // The client has to end before the captured output is read, so that a line still on its way
    // through a relay would be seen.
    c.reset();
    std::string out = testing::internal::GetCapturedStderr();
    if (started) {
      EXPECT_EQ(out.find("[mcp:tight] marker"), std::string::npos) << spare;
    }
  }
  EXPECT_TRUE(started);
}

TEST(Stdio, AnswersAreRepairedAndKeptAsWritten) {
  auto c = start();
  struct {
    std::string after_id;  // the answer's bytes after "id":<id>
    bool ok;
    std::string want;
  } cases[] = {
      {",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"caf\xe9 \xe2\x82!\"}]}}", true,
       "caf\uFFFD \uFFFD\uFFFD!"},
      {",\"error\":{\"code\":1,\"message\":\"bad \xff\"}}", false, "MCP tools/call: bad \uFFFD"},
      {R"(, "result" : {"value": "\u00e9\/", "n": 1.50} })", true,
       R"({"value": "\u00e9\/", "n": 1.50})"},
      {"}", true, ""},
  };
  for (const auto& k : cases) {
    // The bytes travel as hex because they are not valid UTF-8 and could not stand in a JSON
    // argument. The fake puts them behind the id as they are.
    auto r = c->Call(deadline(3s), "raw", R"({"hex":")" + HexEncode(k.after_id) + R"("})");
    ASSERT_EQ(r.has_value(), k.ok) << (r ? *r : r.error().message);
    EXPECT_EQ(k.ok ? *r : r.error().message, k.want);
  }
}

TEST(Stdio, StartFailures) {
  config::MCPServer s;
  s.command = "velk-no-such-mcp-server";
  auto missing = newStdioClient("m", s);
  // A failed start still yields a client. It carries the reason in Err(), and List returns the
  // same message, so callers need no separate check for a null client.
  ASSERT_FALSE(missing->Err());
  EXPECT_EQ(missing->Err().error().message,
            "exec: \"velk-no-such-mcp-server\": executable file not found in $PATH");
  auto list = missing->List(deadline());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, missing->Err().error().message);

  s.command = std::string(VELK_SOURCE_DIR) + "/CMakeLists.txt";  // not executable
  auto notexec = newStdioClient("n", s);
  EXPECT_FALSE(notexec->List(deadline()));
}

TEST(Stdio, ConcurrentCallsEachGetTheirOwnAnswer) {
  auto c = start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The text is unique to its call, as "3-17" for call 17 of thread 3, so an answer handed
        // to the wrong one of the 400 calls is noticed. The threads only count mismatches; the
        // check is made after the joins.
        std::string msg = Str(t, "-", i);
        auto r = c->Call(deadline(), "echo", R"({"message":")" + msg + R"("})");
        if (!r || *r != "Echo: " + msg) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Stdio, RelaysErrorOutputLineByLine) {
  testing::internal::CaptureStderr();
  {
    auto c = start({"--stderr", "  first line  \r\n \t \n\nsecond\n"}, "srv");
    ASSERT_TRUE(c->List(deadline()));
    // A line beyond the relay's 64 KiB is read on, so the child never blocks on it.
    auto r = c->Call(deadline(), "stderr",
                     R"({"text":")" + std::string(200 << 10, 'e') + R"(\nlast\n"})");
    ASSERT_TRUE(r) << r.error().message;
  }  // the client's end lets the relay drain
  std::string out = testing::internal::GetCapturedStderr();
  // Lines are trimmed at both ends, and blank ones are dropped. "[mcp:srv] first line" with its
  // line feed has 21 characters and "[mcp:srv] second" has 17, together 38. The long line comes
  // out as three pieces of 64 KiB and one of 8 KiB, hence the four in the last count.
  EXPECT_EQ(out.substr(0, 38), "[mcp:srv] first line\n[mcp:srv] second\n");
  EXPECT_EQ(out.find("[mcp:srv] \n"), std::string::npos);
  EXPECT_NE(out.find("[mcp:srv] last\n"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 4 + 1);  // 200 KiB in four pieces
}

TEST(Stdio, LineLimit) {
  auto c = start();
  // The text of 7 MiB and the JSON around it stay below the 8 MiB allowed for one line, so it
  // arrives whole.
  auto big = c->Call(deadline(), "big", Str(R"({"bytes":)", 7 << 20, "}"));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->size(), size_t{7} << 20);
  // Over 8 MiB the reader stops; the waiting call ends at its deadline.
  auto huge = c->Call(deadline(300ms), "big", Str(R"({"bytes":)", 9 << 20, "}"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(IsDeadline(huge.error()));
  // The call may reach its deadline before the reader has passed 8 MiB, so the recorded error is
  // awaited, for about 10 s at most. After it the connection is of no use, and the next call fails
  // with that error.
  for (int i = 0; i < 1000 && c->Err(); ++i) std::this_thread::sleep_for(10ms);
  auto later = c->Call(deadline(), "echo", "{}");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "read MCP output: line longer than 8 MiB");
}
