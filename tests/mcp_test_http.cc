// The streamable HTTP transport against the in-process fake (tests/fakes/fake_mcp_http.h).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/text.h"
#include "fakes/fake_mcp_http.h"
#include "mcp/http.h"

using namespace velk;
using namespace velk::mcp;
using namespace std::chrono_literals;
using fakes::FakeMCPHTTP;
using Reply = FakeMCPHTTP::Reply;

namespace {

Context deadline(Duration d = 10s) { return Context::WithTimeout(Context::Background(), d); }

std::string header(const FakeMCPHTTP::Received& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// An event stream answer for the tools/call with the given id.
Reply stream(std::string body) {
  Reply r;
  r.content_type = "text/event-stream";
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(HTTP, SessionIDIsKeptAndSentBack) {
  FakeMCPHTTP fake;
  auto c = newHTTPClient("web", fake.URL(), {});
  EXPECT_EQ(c->Kind(), "http");
  auto tools = c->List(deadline());
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "mcp__web__echo");
  auto echo = c->Call(deadline(), "echo", R"({"message":"over http"})");
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(*echo, "Echo: over http");

  auto reqs = fake.Requests();
  // The four requests are initialize, the initialized notification, tools/list and tools/call. The
  // notification takes no number, so the ids are 1, 2 and 3, and the call at index 3 carries id 3.
  // The first one cannot name a session, as the server assigns it in its answer.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, encodeRequest(1, "initialize", initializeParams()));
  EXPECT_EQ(header(reqs[0], "mcp-session-id"), "<none>");
  EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(header(reqs[0], "accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (size_t i = 1; i < reqs.size(); ++i)
    EXPECT_EQ(header(reqs[i], "mcp-session-id"), "sess-1") << i;
  EXPECT_EQ(reqs[3].id, 3);
  // Answers read to the end leave the connection for the next exchange.
  std::set<int> ports;
  // Requests sent over one TCP connection share the client's port, so a single port in the set
  // means that the connection was reused.
  for (const auto& r : reqs) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);

  FakeMCPHTTP no_session;
  // With an empty id the fake assigns no session; the client must then leave the header out and
  // not send it empty.
  no_session.SetSessionID("");
  auto c2 = newHTTPClient("web", no_session.URL(), {});
  ASSERT_TRUE(c2->List(deadline()));
  for (const auto& r : no_session.Requests()) EXPECT_EQ(header(r, "mcp-session-id"), "<none>");
}

TEST(HTTP, ConfiguredHeadersReplaceDefaultsButNotTheSession) {
  FakeMCPHTTP fake;
  auto c = newHTTPClient(
      "web", fake.URL(),
      {{"accept", "application/json"}, {"MCP-SESSION-ID", "mine"}, {"X-Api-Key", "k"}});
  ASSERT_TRUE(c->List(deadline()));
  auto reqs = fake.Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(header(reqs[0], "accept"), "application/json");
  // Until the server has assigned a session, the configured value is sent. From the server's id
  // on, that id wins, as the third request shows; other configured headers go along unchanged.
  // Names match without regard to case, since "accept" replaces the default.
  EXPECT_EQ(header(reqs[0], "mcp-session-id"), "mine");
  EXPECT_EQ(header(reqs[0], "x-api-key"), "k");
  EXPECT_EQ(header(reqs[2], "mcp-session-id"), "sess-1");
  EXPECT_EQ(header(reqs[2], "x-api-key"), "k");
}

TEST(HTTP, EventStreamAnswers) {
  FakeMCPHTTP fake;
  auto c = newHTTPClient("web", fake.URL(), {});
  ASSERT_TRUE(c->List(deadline()));
  struct {
    std::string body;
    bool ok;
    std::string want;
  } cases[] = {
      // A notification and unrelated lines come first; the response is found after them.
      {"event: message\nid: 1\n"
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"
       ": comment\ndata: not json\ndata: {\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n\n"
       "event: message\r\ndata:  {\"jsonrpc\":\"2.0\",\"id\":ID,\"result\":"
       "{\"content\":[{\"type\":\"text\",\"text\":\"streamed\"}]}}  \r\n\r\n",
       true, "streamed"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":ID,\"error\":{\"code\":-1,\"message\":\"boom\"}}\n",
       false, "boom"},
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n", false,
       "MCP stream ended without a response"},
      // The last line may end without a line feed.
      {"data: "
       "{\"jsonrpc\":\"2.0\",\"id\":ID,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]"
       "}}",
       true, "x"},
  };
  for (const auto& k : cases) {
    fake.SetHandler([&](const FakeMCPHTTP::Received& r) -> std::optional<Reply> {
      // Returning no reply lets the fake answer in its usual way, so just the tool call gets the
      // case's body.
      if (r.method != "tools/call") return std::nullopt;
      // The client looks in the stream for the id of its own request, and that number grows with
      // each call, so it is filled in here. The marker is in capitals and leaves the "id" keys
      // alone.
      return stream(ReplaceAll(k.body, "ID", std::to_string(r.id)));
    });
    auto got = c->Call(deadline(), "echo", "{}");
    ASSERT_EQ(got.has_value(), k.ok) << k.body << (got ? *got : got.error().message);
    // An error found in a stream is reported by its message alone, "boom". The same error in a
    // plain JSON answer gets "MCP tools/call: " in front, as the next test expects.
    EXPECT_EQ(k.ok ? *got : got.error().message, k.want);
  }
}

TEST(HTTP, JSONAnswersAndStatusErrors) {
  FakeMCPHTTP fake;
  auto c = newHTTPClient("web", fake.URL(), {});
  // The page is longer than the 64 KiB of an error body that are kept. It is cut first and trimmed
  // afterwards: of 65536 bytes the two spaces and the line feed at the start go, which leaves
  // 65533. The closing tag is beyond the cut.
  std::string page = "  \n<html>" + std::string(100 << 10, 'x') + "</html>\n";
  struct {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply{200,
             "application/json",
             R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"boom"}})",
             {}},
       "MCP tools/call: boom"},
      {Reply{500, "text/html", page, {}}, "MCP HTTP 500: " + TrimSpace(page.substr(0, 64 << 10))},
      {Reply{404, "text/plain", "  not here \n", {}}, "MCP HTTP 404: not here"},
  };
  for (const auto& k : cases) {
    fake.SetHandler([&](const FakeMCPHTTP::Received&) -> std::optional<Reply> { return k.reply; });
    auto got = c->Call(deadline(), "echo", "{}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, k.want);
  }
  // Bodies that do not decode fail with the decoder's error; only 8 MiB are decoded.
  std::string over = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
                     std::string(9 << 20, 'x') + R"("}]}})";
  // The bodies are empty, cut off in the middle of an object, and over 9 MiB long. The last is
  // valid JSON as a whole, but decoding stops at 8 MiB, inside the string, so it fails like the
  // second.
  for (const std::string& body : {std::string(), std::string("{\"jsonrpc\":"), over}) {
    fake.SetHandler([&](const FakeMCPHTTP::Received&) -> std::optional<Reply> {
      return Reply{200, "application/json", body, {}};
    });
    auto got = c->Call(deadline(), "echo", "{}");
    ASSERT_FALSE(got) << body.substr(0, 40);
    EXPECT_NE(got.error().message, "");
  }
  // The id of a JSON answer is not compared; trailing text after the value is ignored.
  fake.SetHandler([&](const FakeMCPHTTP::Received&) -> std::optional<Reply> {
    return Reply{200,
                 "application/json",
                 R"({"id":12345,"result":{"content":[{"type":"text","text":"ok"}]}} trailing)",
                 {}};
  });
  auto ok = c->Call(deadline(), "echo", "{}");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "ok");
  EXPECT_TRUE(c->Err());  // status errors are answers, not transport failures
}

TEST(HTTP, AnswersAreRepairedAndKeptAsWritten) {
  FakeMCPHTTP fake;
  auto c = newHTTPClient("web", fake.URL(), {});
  // \xe9 is no character by itself in UTF-8 and becomes one U+FFFD. \xe2\x82 begins a three-byte
  // character that "!" breaks off, so its two bytes become two.
  const std::string invalid =
      "{\"jsonrpc\":\"2.0\",\"id\":ID,\"result\":{\"content\":[{\"type\":\"text\","
      "\"text\":\"caf\xe9 \xe2\x82!\"}]}}";
  const std::string spaced = R"({"id":ID, "result" : {"value": "\u00e9\/", "n": 1.50} })";
  struct {
    // Each message is sent once as a JSON body and once as a stream event. The two are read in
    // different ways, but the caller must get the same text from both.
    bool sse;
    std::string message, want;
  } cases[] = {
      {false, invalid, "caf\uFFFD \uFFFD\uFFFD!"},
      {true, invalid, "caf\uFFFD \uFFFD\uFFFD!"},
      {false, spaced, R"({"value": "\u00e9\/", "n": 1.50})"},
      {true, spaced, R"({"value": "\u00e9\/", "n": 1.50})"},
      {false, R"({"jsonrpc":"2.0","id":ID})", ""},
      {true, R"({"jsonrpc":"2.0","id":ID})", ""},
  };
  for (const auto& k : cases) {
    fake.SetHandler([&](const FakeMCPHTTP::Received& r) -> std::optional<Reply> {
      std::string message = ReplaceAll(k.message, "ID", std::to_string(r.id));
      if (k.sse) return stream("data: " + message + "\n\n");
      return Reply{200, "application/json", message, {}};
    });
    auto got = c->Call(deadline(), "echo", "{}");
    ASSERT_TRUE(got) << k.sse << " " << k.message << ": " << got.error().message;
    EXPECT_EQ(*got, k.want) << k.sse << " " << k.message;
  }
}

TEST(HTTP, ListingPageWithoutResultFails) {
  FakeMCPHTTP fake;
  fake.SetHandler([](const FakeMCPHTTP::Received& r) -> std::optional<Reply> {
    if (r.method != "tools/list") return std::nullopt;
    return Reply{200, "application/json", Str(R"({"jsonrpc":"2.0","id":)", r.id, "}"), {}};
  });
  // A tool call whose answer has no result succeeds with empty text, but a listing must fail:
  // taken as an empty list, the answer would look like a server without tools.
  auto list = newHTTPClient("web", fake.URL(), {})->List(deadline());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "MCP tools/list: answer without a result");
}

TEST(HTTP, TransportErrorStaysRecorded) {
  FakeMCPHTTP fake;
  auto c = newHTTPClient("web", fake.URL(), {});
  // Over HTTP a deadline that passes during a call is recorded as the connection's error. The
  // stdio client does not record it when a caller gives up. Err() is a Result and reads as false
  // once an error is recorded.
  auto hung = c->Call(deadline(100ms), "hang", "{}");
  ASSERT_FALSE(hung);
  EXPECT_TRUE(IsDeadline(hung.error())) << hung.error().message;
  ASSERT_FALSE(c->Err());
  std::string recorded = c->Err().error().message;
  auto later = c->Call(deadline(), "echo", R"({"message":"fine"})");
  ASSERT_TRUE(later) << later.error().message;
  ASSERT_FALSE(c->Err());
  // A later call that succeeds does not clear the recorded error, nor does it change its text.
  EXPECT_EQ(c->Err().error().message, recorded);

  auto nowhere = newHTTPClient("down", "http://127.0.0.1:1/mcp", {});
  auto list = nowhere->List(deadline());
  ASSERT_FALSE(list);
  ASSERT_FALSE(nowhere->Err());
  EXPECT_EQ(nowhere->Err().error().message, list.error().message);
}

TEST(HTTP, LoopbackBypassesTheEnvironmentsProxy) {
  FakeMCPHTTP fake;
  // Both spellings name a proxy that cannot be reached, so the listing succeeds only if the
  // loopback address is contacted directly. They stay set until List has returned, and are removed
  // before the assertion, so a failure does not leave them behind for other tests in the process.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto c = newHTTPClient("web", fake.URL(), {});
  auto tools = c->List(deadline());
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(tools) << tools.error().message;
}

TEST(HTTP, ManagerShowsTransportErrorUntilReload) {
  FakeMCPHTTP fake;
  config::MCPServer s;
  s.enabled = true;
  s.url = fake.URL();
  auto m = Manager::New({{"web", s}});
  m->Reload(deadline());
  ASSERT_EQ(m->Statuses().size(), 1u);
  EXPECT_EQ(m->Statuses()[0].kind, "http");
  EXPECT_EQ(m->Statuses()[0].tools, 3);
  // The short deadline makes the hanging call fail and leaves an error on the client. The good
  // call after it must not hide that error from Statuses.
  EXPECT_FALSE(m->Call(deadline(50ms), "mcp__web__hang", "{}"));
  ASSERT_TRUE(m->Call(deadline(), "mcp__web__echo", R"({"message":"x"})"));
  EXPECT_NE(m->Statuses()[0].error, "");
  m->Reload(deadline());  // a new client, a new session, no error
  EXPECT_EQ(m->Statuses()[0].error, "");
}
