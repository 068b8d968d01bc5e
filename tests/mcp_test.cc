// Tool naming, the JSON-RPC records, result rendering and the manager (driven
// through the fake stdio server and an unreachable HTTP address).
#include "mcp/mcp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "mcp/rpc.h"

using namespace velk;
using namespace velk::mcp;
using namespace std::chrono_literals;

namespace {

const std::string kFake = std::string(VELK_TEST_BINDIR) + "/fakes/fake_mcp";

// The entry is enabled, because the manager leaves a disabled one out of its statuses. Tests that
// need another state change the returned copy.
config::MCPServer fake(std::vector<std::string> args = {},
                       std::map<std::string, std::string> env = {}) {
  config::MCPServer s;
  s.command = kFake;
  s.args = std::move(args);
  s.env = std::move(env);
  s.enabled = true;
  return s;
}

// The time runs from the moment the token is made, so the tests pass a new token to a call instead
// of sharing one. A server that does not answer then fails the test after 10 s and does not block
// it.
Context deadline(Duration d = 10s) { return Context::WithTimeout(Context::Background(), d); }

}  // namespace

// ASCII letters and digits pass through; any other code point becomes one underscore, whatever its
// length in bytes. The name is "mcp__", the server, "__" and the tool. For "日本" that gives 2 + 2 +
// 2 = 6 underscores before "a_b"; counting bytes would give 2 + 6 + 2 = 10.
TEST(ToolName, SanitisesEachCodePoint) {
  struct {
    std::string server, tool, want;
  } cases[] = {
      {"my-server", "read.file", "mcp__my_server__read_file"},
      {"Sérver", "Get_9", "mcp__S_rver__Get_9"},  // one underscore per character, case kept
      {"日本", "a b", "mcp______a_b"},
      {"x\xff", "🙂", "mcp__x____"},  // an invalid byte and a 4-byte character: one each
      {"", "", "mcp____"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToolName(c.server, c.tool), c.want) << c.server << "/" << c.tool;
}

TEST(RPC, EncodesMessagesInFieldOrder) {
  EXPECT_EQ(encodeRequest(1, "initialize", initializeParams()),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"velk","version":"0.1.0"},"protocolVersion":"2024-11-05"}})");
  // Id 0 marks a notification: the "id" field is left out, so no answer is due. Null params are
  // left out too, not written as null. Requests are numbered from 1, which keeps 0 free for this.
  EXPECT_EQ(encodeRequest(0, "notifications/initialized", OJson()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(RPC, ParsesResponses) {
  auto r = parseResponse(R"({"jsonrpc":"2.0","id":7,"result":{"b":1,"a":2}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, 7);
  EXPECT_FALSE(r->has_error);
  EXPECT_EQ(r->result, R"({"b":1,"a":2})");

  auto e = parseResponse(R"({"id":3,"error":{"code":-1,"message":"nope"}})");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->has_error);
  EXPECT_EQ(e->error.message, "nope");

  auto notification = parseResponse(R"({"jsonrpc":"2.0","method":"notifications/message"})");
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->id, 0);
  auto null_error = parseResponse(R"({"id":2,"result":1,"error":null})");
  ASSERT_TRUE(null_error);
  EXPECT_FALSE(null_error->has_error);

  // Ids must be JSON integers. The string "1" and the number 1.5 are refused, not converted,
  // because a converted id could match another call. An error that is not an object and a
  // top-level array are refused as well.
  for (const char* bad :
       {"not json", R"({"id":"1"})", R"({"id":1.5})", R"({"id":1,"error":"x"})", "[1]"})
    EXPECT_FALSE(parseResponse(bad)) << bad;
}

// A line on a server's output nested too deeply is not parsed; when its id can be
// read from the text, it answers that request with the parse error. Other lines
// read as parseResponse reads them.
TEST(RPC, LineNestedTooDeeplyFailsItsRequest) {
  // The 300 arrays exceed the limit of 256 levels. The enclosing object is level 1, so the 256th
  // bracket would open level 257 and is the one refused. In the first case 33 characters stand
  // before the brackets, hence column 33 + 256 = 289. Without the 7 characters of the id field it
  // is 26 + 256 = 282.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string refused =
      "invalid JSON: parse error at line 1, column 289: nesting deeper than 256 levels";
  struct {
    std::string line;
    int64_t id;  // 0: the line is skipped
    std::string error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":)" + deep + "}", 7, refused},
      {R"({"jsonrpc":"2.0","result":)" + deep + R"(,"id":8})", 8,
       "invalid JSON: parse error at line 1, column 282: nesting deeper than 256 levels"},
      {R"({"jsonrpc":"2.0","result":)" + deep + "}", 0, ""},
      {R"({"jsonrpc":"2.0","id":"7","result":)" + deep + "}", 0, ""},
      {R"({"id":9,"result":{"a":1}})", 9, ""},
      {"not json", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parseResponseLine(c.line);
    if (c.id == 0) {
      // A line counts as skipped in two ways: its parse fails, or it yields id 0. Neither answers
      // a waiting request. The string id "7" belongs here, since it is not an integer and must not
      // be taken for request 7.
      EXPECT_TRUE(!r || r->id == 0) << c.line.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(r) << c.line.substr(0, 40) << ": " << r.error().message;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->has_error, !c.error.empty());
    EXPECT_EQ(r->error.message, c.error);
  }
}

// The result is cut out of the message as text, from the value's first byte to its last, so
// spacing, escapes and digits survive; 12345678901234567890123.50 would lose digits in a double. A
// "result" nested inside another value is passed over. An absent result gives empty text, while a
// null one gives "null".
TEST(RPC, KeepsTheResultAsWrittenAndRepairsUTF8) {
  struct {
    std::string message, want;
  } cases[] = {
      {R"({"id":1, "result" : { "b" : 1 ,"a":"\u00e9\/" } })", R"({ "b" : 1 ,"a":"\u00e9\/" })"},
      {R"({"id":1,"result":12345678901234567890123.50})", "12345678901234567890123.50"},
      {R"({"id":1,"a":{"result":2},"result":"x\"}y"})", R"("x\"}y")"},
      // A repeated name counts once, the last time, also when written with escapes.
      {R"({"id":1,"result":"first","res\u0075lt":[1, "]}" ,{}]})", R"([1, "]}" ,{}])"},
      {R"({"id":1,"result":null})", "null"},
      {R"({"id":1})", ""},
      {R"({"id":1,"error":{"code":1,"message":"m"}})", ""},
      // One U+FFFD per invalid byte: a lone byte, a three-byte sequence cut after two.
      {"{\"id\":1,\"result\":\"a\xff b\xe2\x82\"}", "\"a\uFFFD b\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) {
    auto r = parseResponse(c.message);
    ASSERT_TRUE(r) << c.message << ": " << r.error().message;
    EXPECT_EQ(r->result, c.want) << c.message;
  }
  // Error messages are repaired like results. The byte \xc3 announces a two-byte character, but a
  // quote follows, so the lone byte becomes one U+FFFD and the quote still ends the string.
  auto bad = parseResponse("{\"id\":3,\"error\":{\"code\":1,\"message\":\"no\xc3\"}}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error.message, "no\uFFFD");
  auto prefix = parseResponsePrefix("{\"id\":2,\"result\": [\"\xff\"] } trailing {");
  ASSERT_TRUE(prefix) << prefix.error().message;
  EXPECT_EQ(prefix->result, "[\"\uFFFD\"]");
}

// Text items are joined with a line feed and images are dropped, so a list with just an image
// renders as "". An item without a type counts as text when it has a "text" string. If content is
// absent, empty or not a list, or a text is not a string, the raw result is handed on. With empty
// or absent content even isError leaves the answer a success.
TEST(RPC, RendersToolResults) {
  struct {
    const char* raw;
    bool ok;
    std::string want;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AAA"},{"type":"text","text":"b"}]})",
       true, "a\nb"},
      {R"({"content":[{"type":"text","text":"bad input"}],"isError":true})", false, "bad input"},
      {R"({"content":[],"isError":true})", true, R"({"content":[],"isError":true})"},
      {R"({"isError":true})", true, R"({"isError":true})"},
      {R"({"content":"text"})", true, R"({"content":"text"})"},
      {R"({"content":[{"type":"text","text":5}]})", true,
       R"({"content":[{"type":"text","text":5}]})"},
      {R"({"content":[{"type":"image","data":"AAA"}]})", true, ""},
      {R"({"content":[{"text":"<b>&"}]})", true, "<b>&"},
      {R"([1,2])", true, "[1,2]"},
      // Passed on as written: spacing, escapes and numbers.
      {R"({ "content" : [ ], "isError" : true })", true,
       R"({ "content" : [ ], "isError" : true })"},
      {R"({"value":"\u00e9\u003c", "n":1.50})", true, R"({"value":"\u00e9\u003c", "n":1.50})"},
      {"null", true, "null"},
      {"", true, ""},  // no result at all
  };
  for (const auto& c : cases) {
    auto got = renderResult(c.raw);
    // A mismatch has to stop the test here: the next line reads the value or the error by what the
    // case expects, and the wrong one would not be there.
    ASSERT_EQ(got.has_value(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << c.raw;
  }
}

TEST(Records, APIForms) {
  // The fields are set by position: server, full name, the server's own name for the tool,
  // description, schema. The schema's keys must come out in the order they were parsed, not
  // sorted.
  Tool t{"srv", "mcp__srv__x", "x", "does x", OJson::parse(R"({"type":"object","b":1,"a":2})")};
  EXPECT_EQ(Dump(ToJson(t)),
            R"({"Server":"srv","Name":"mcp__srv__x","RemoteName":"x","Description":"does x",)"
            R"("Schema":{"type":"object","b":1,"a":2}})");
  EXPECT_EQ(Dump(ToJson(mcp::Status{"a", "stdio", "", 3})),
            R"({"name":"a","kind":"stdio","tools":3})");
  EXPECT_EQ(Dump(ToJson(mcp::Status{"b", "http", "down", 0})),
            R"({"name":"b","kind":"http","error":"down","tools":0})");
}

TEST(Manager, EmptyUntilUpdatedAndForEmptyTable) {
  auto m = Manager::New({{"a", fake()}});
  EXPECT_TRUE(m->Tools().empty());  // nothing is started by New
  EXPECT_TRUE(m->Statuses().empty());
  m->Update(deadline(), {});
  EXPECT_TRUE(m->Tools().empty());
  EXPECT_TRUE(m->Statuses().empty());
}

TEST(Manager, MixedTableShowsEveryServerState) {
  config::MCPServer disabled = fake();
  disabled.enabled = false;
  config::MCPServer nothing;
  nothing.enabled = true;
  nothing.command = "  ";
  config::MCPServer missing = fake();
  missing.command = "velk-no-such-mcp-server";
  config::MCPServer bad_url;
  bad_url.enabled = true;
  bad_url.url = "http://127.0.0.1:1/mcp";
  bad_url.command = kFake;  // a url makes it an HTTP server even with a command

  auto m = Manager::New({{"zeta", fake({"--fail-init"})},
                         {"my-server", fake({"--tools", "read.file"})},
                         {"off", disabled},
                         {"empty", nothing},
                         {"gone", missing},
                         {"remote", bad_url}});
  m->Update(deadline(), {{"zeta", fake({"--fail-init"})},
                         {"my-server", fake({"--tools", "read.file"})},
                         {"off", disabled},
                         {"empty", nothing},
                         {"gone", missing},
                         {"remote", bad_url}});
  auto st = m->Statuses();
  // Six entries give four statuses: "off" is disabled and the blank command of "empty" counts as
  // none. The others are sorted by name, not in the order of the table above, and the fixed
  // indexes rely on that. A server that could not be started or reached keeps its place, with its
  // error and 0 tools.
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].name, "gone");
  EXPECT_EQ(st[0].kind, "stdio");
  EXPECT_EQ(st[0].error, "exec: \"velk-no-such-mcp-server\": executable file not found in $PATH");
  EXPECT_EQ(st[0].tools, 0);
  EXPECT_EQ(st[1].name, "my-server");
  EXPECT_EQ(st[1].error, "");
  EXPECT_EQ(st[2].name, "remote");
  EXPECT_EQ(st[2].kind, "http");
  EXPECT_NE(st[2].error, "");
  EXPECT_EQ(st[2].tools, 0);
  EXPECT_EQ(st[3].name, "zeta");
  EXPECT_EQ(st[3].error, "MCP initialize: not today");

  auto tools = m->Tools();
  EXPECT_EQ(static_cast<int>(tools.size()), st[1].tools);
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools[0].name, "mcp__my_server__echo");
  EXPECT_EQ(tools[0].server, "my-server");
  EXPECT_EQ(tools[0].schema["required"][0], "message");
  EXPECT_EQ(tools.back().name, "mcp__my_server__read_file");
  // Callers see the sanitised name, but remote_name keeps "read.file", the form the server knows.
  // A tool listed without a schema has a null one.
  EXPECT_EQ(tools.back().remote_name, "read.file");
  EXPECT_TRUE(tools.back().schema.is_null());

  auto echo = m->Call(deadline(), "mcp__my_server__echo", R"({"message":"hi"})");
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(*echo, "Echo: hi");
  auto unknown = m->Call(deadline(), "mcp__my_server__\"x\"", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, R"(unknown MCP tool "mcp__my_server__\"x\"")");

  m->Close();
  EXPECT_EQ(m->Tools().size(), tools.size());  // the list survives Close
  EXPECT_TRUE(m->Statuses().empty());
  // The tool is still listed, so the call finds which server it belongs to and reports the lost
  // connection, not an unknown tool.
  auto closed = m->Call(deadline(), "mcp__my_server__echo", R"({"message":"hi"})");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "MCP server \"my-server\" is not connected");
}

// A NUL byte would cut the program's name, an argument or a variable short: such a
// server is not started and shows why.
TEST(Manager, TextsCutByNulAreNotStarted) {
  // The length is given because a string built from the plain literal would stop at the NUL: 7
  // bytes of "--tools", the NUL and "x" make 9.
  config::MCPServer in_arg = fake({std::string("--tools\0x", 9)});
  config::MCPServer in_env = fake();
  in_env.env = {{"A", std::string("b\0c", 3)}};
  auto m = Manager::New({});
  m->Update(deadline(), {{"arg", in_arg}, {"env", in_env}, {"fine", fake()}});
  auto st = m->Statuses();
  ASSERT_EQ(st.size(), 3u);
  for (int i : {0, 1})
    EXPECT_EQ(st[i].error, "MCP server command, arguments or environment contain a NUL byte")
        << st[i].name;
  EXPECT_EQ(st[2].error, "");
}

TEST(Manager, CollidingNamesGoToFirstServerAndEnvOverrides) {
  // The variable must be set before Update, because a child gets its environment when it starts.
  // It can be removed right after that, since the running servers keep their own copy.
  setenv("VELK_MCP_WHO", "inherited", 1);
  auto m = Manager::New({});
  // Both names sanitise to "mcp__x_y__", so their tools collide and the first server in sorted
  // order keeps the names: '-' is 0x2D and '_' is 0x5F. The configured variable tells which of the
  // two answered.
  m->Update(deadline(), {{"x_y", fake({}, {{"VELK_MCP_WHO", "second"}})},
                         {"x-y", fake({}, {{"VELK_MCP_WHO", "first"}})},
                         {"plain", fake()}});
  unsetenv("VELK_MCP_WHO");
  auto who = m->Call(deadline(), "mcp__x_y__env", R"({"name":"VELK_MCP_WHO"})");
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_EQ(*who, "first");  // "x-y" sorts before "x_y"
  auto inherited = m->Call(deadline(), "mcp__plain__env", R"({"name":"VELK_MCP_WHO"})");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(*inherited, "inherited");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*m->Call(deadline(), "mcp__plain__cwd", ""), cwd);
}

TEST(Manager, ReloadReplacesConnectionsAndEndsCallsOnOldOnes) {
  auto m = Manager::New({{"s", fake()}});
  m->Reload(deadline());
  Result<std::string> hung = std::string();
  std::thread caller([&] { hung = m->Call(deadline(), "mcp__s__hang", "{}"); });
  // Wait until the server has the call; the call holds no lock, so a reload goes ahead.
  for (int i = 0; i < 2000; ++i) {
    auto seen = m->Call(deadline(), "mcp__s__received", "");
    ASSERT_TRUE(seen) << seen.error().message;
    // "received" returns the lines the server has read, so the word appears there once the hanging
    // call has arrived. A reload before that point could end the call with a different error.
    if (seen->find("hang") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  m->Reload(deadline());
  // The thread writes to hung without a lock, so it may be read only after the join.
  caller.join();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "MCP process exited: signal: killed");
  // The new connection made a fresh handshake: its first request carried id 1.
  auto received = m->Call(deadline(), "mcp__s__received", "");
  ASSERT_TRUE(received) << received.error().message;
  auto lines = Json::parse(*received);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].get<std::string>().find(R"("id":1,"method":"initialize")"), std::string::npos);
  EXPECT_EQ(m->Statuses()[0].error, "");
}

TEST(Manager, SlowServerDoesNotBlockStatusesOrCalls) {
  auto m = Manager::New({{"a", fake()}});
  m->Reload(deadline());
  // This token has no deadline: with "b" holding its tool list back for a minute, the update ends
  // early only through Cancel.
  Context ctx = Context::WithCancel(Context::Background());
  std::thread reload([&] {
    m->Update(ctx, {{"a", fake()}, {"b", fake({"--list-delay-ms", "60000"})}, {"c", fake()}});
  });
  std::this_thread::sleep_for(100ms);
  // The reload waits on "b" now; the old set still answers.
  EXPECT_EQ(m->Statuses().size(), 1u);
  auto echo = m->Call(deadline(), "mcp__a__echo", R"({"message":"during"})");
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(*echo, "Echo: during");
  ctx.Cancel();
  reload.join();
  // The new set is put in place even though the update was cut short, so all three servers show,
  // sorted by name. Until then the old set was visible as a whole.
  auto st = m->Statuses();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[1].error, "context canceled");
  EXPECT_EQ(st[2].error, "context canceled");  // after the caller's token ended, at once
}
