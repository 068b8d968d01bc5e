/*
 * Tests the TOLM client against a local fake server and checks the JSON it sends and what it makes
 * of the replies. The encoding tests compare serialized text and need no server. The others queue
 * scripted chat answers or set listing replies on the fake, make client calls, then check the
 * delivered deltas, the final status and, in places, the requests the fake recorded. Chat scripts
 * are used up in the order they were pushed, so pushes and calls must stay in step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "tolm/client.h"

using namespace velk;
using namespace velk::fakes;
using namespace std::chrono_literals;

namespace {

// Comparing dumped text rather than JSON values makes key order and character escapes part of what
// is expected.
std::string dump(const OJson& j) { return Dump(j); }

// Streams the next script of the fake and returns what arrived.
struct Streamed {
  std::vector<tolm::StreamDelta> deltas;
  Status status;
  // Joins only the content fields, so chunk boundaries, reasoning and tool calls don't show in the
  // result; tests that care about those look at deltas.
  std::string content() const {
    std::string s;
    for (const auto& d : deltas) s += d.content;
    return s;
  }
};

// The request is taken by value so that a missing model can be filled in here without touching the
// caller's copy.
Streamed stream(const tolm::Client& c, const Context& ctx = Context::Background(),
                tolm::ChatRequest req = {}) {
  Streamed out;
  if (req.model.empty()) req.model = "m";
  // An empty Status tells the client to go on. Deltas are collected as they come, so those that
  // arrived before a failure can be checked next to the error.
  out.status = c.Stream(ctx, req, [&](const tolm::StreamDelta& d) -> Status {
    out.deltas.push_back(d);
    return {};
  });
  return out;
}

}  // namespace

TEST(Encoding, MessageForms) {
  tolm::ToolCall call{"c1", "function", {"read_file", R"({"path":"a"})"}};
  struct {
    tolm::Message m;
    std::string want;
  } cases[] = {
      {{"user", "", {}, "", "", {}}, R"({"role":"user"})"},
      {{"assistant", "hi", {call, {"", "", {"f", "{}"}}}, "", "", {}},
       R"({"role":"assistant","content":"hi","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},)"
       R"({"function":{"name":"f","arguments":"{}"}}]})"},
      {{"tool", "out <ok>", {}, "c1", "read_file", {}},
       R"({"role":"tool","content":"out \u003cok\u003e","tool_call_id":"c1","name":"read_file"})"},
      // With images: content becomes a list of parts; text kept untrimmed.
      {{"user", " look ", {}, "", "", {"data:image/png;base64,AA", "  "}},
       R"({"role":"user","content":[{"type":"text","text":" look "},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]})"},
      {{"user", " \n", {}, "", "", {"data:image/jpeg;base64,BB"}},
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BB"}}]})"},
      {{"user", "", {}, "", "", {" "}}, R"({"role":"user","content":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(tolm::MarshalJSON(c.m)), c.want);
}

TEST(Encoding, ChatRequestKeysInOrderOnlyWhenSet) {
  tolm::ChatRequest r;
  // The stream key is written even when false, while the other optional keys stay out until they
  // are set.
  r.model = "m";
  r.messages = {{"user", "q", {}, "", "", {}}};
  EXPECT_EQ(dump(tolm::ToJson(r)),
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"stream":false})");

  // Inside a tool the rule differs: an empty description and null parameters are still written, as
  // the second tool shows.
  r.tools = {{"function", {"glob", "find files", OJson{{"type", "object"}}}},
             {"function", {"x", "", nullptr}}};
  r.tool_choice = "auto";
  r.tolm_tools = true;
  r.stream = true;
  r.stream_options = OJson{{"include_usage", false}};
  r.temperature = 0.5;
  r.reasoning_effort = "high";
  EXPECT_EQ(
      dump(tolm::ToJson(r)),
      R"({"model":"m","messages":[{"role":"user","content":"q"}],"tools":[)"
      R"({"type":"function","function":{"name":"glob","description":"find files","parameters":{"type":"object"}}},)"
      R"({"type":"function","function":{"name":"x","description":"","parameters":null}}],)"
      R"("tool_choice":"auto","tolm_tools":true,"stream":true,"stream_options":{"include_usage":false},)"
      R"("temperature":0.5,"reasoning_effort":"high"})");
}

TEST(Client, NewTrimsAndRequestCarriesExactHeaders) {
  FakeTolm fake;
  fake.PushChat(ChatScript().Done());
  fake.PushChat(ChatScript().Done());
  {
    // Both trailing slashes must go, or the recorded path would not be exactly
    // /v1/chat/completions.
    auto c = tolm::New(fake.BaseURL() + "//", "  sk-1\n");
    EXPECT_EQ(c.base_url, fake.BaseURL());
    EXPECT_EQ(c.api_key, "sk-1");
    tolm::ChatRequest req;
    req.model = "m";
    // An empty effort counts as not set; the body expected below has no reasoning_effort key.
    req.reasoning_effort = "";
    auto s = stream(c, Context::Background(), req);
    EXPECT_TRUE(s.status);
    EXPECT_TRUE(stream(tolm::New(fake.BaseURL(), ""), Context::Background()).status);
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "VELK-Client/0.1.0");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  // The request left stream and stream_options alone, so both come from Stream itself. The empty
  // message list is still sent as [].
  EXPECT_EQ(reqs[0].body,
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true}})");
  // An empty key still sends the header (the server drops the trailing blank).
  ASSERT_TRUE(reqs[1].HasHeader("Authorization"));
  EXPECT_EQ(TrimSpace(reqs[1].Header("Authorization")), "Bearer");
}

TEST(Stream, DeliversChunksInOrder) {
  FakeTolm fake;
  auto c = tolm::New(fake.BaseURL(), "k");
  // Two choices in one chunk become one delta: the contents are joined to "ab", the later finish
  // reason "stop" replaces "length", and a null reasoning_content adds nothing.
  Json two_choices = {{"choices",
                       {{{"delta", {{"content", "a"}}}, {"finish_reason", "length"}},
                        {{"delta", {{"content", "b"}, {"reasoning_content", nullptr}}},
                         {"finish_reason", "stop"}}}}};
  // Both spellings of the reasoning field in one delta are joined, "x" then "y".
  Json both_reasoning = {
      {"choices", {{{"delta", {{"reasoning_content", "x"}, {"reasoning", "y"}}}}}}};
  fake.PushChat(ChatScript()
                    .Raw("event: message\nid: 7\n: comment\n\n")
                    .Chunk(two_choices)
                    .Raw("data: {\"choices\": [{\"delta\": {\"content\": \"cut\n")  // cut JSON
                    .Raw("data: not json\n")
                    .Raw("data: {\"choices\": \"wrong shape\"}\n")
                    .Raw("DATA: {\"choices\":[{\"delta\":{\"content\":\"upper\"}}]}\n")
                    .Chunk(both_reasoning)
                    .ToolCall(0, "call_1", "read_file", "{\"pa")
                    .ToolCall(0, "", "", "th\":\"a\"}")
                    .Raw("data:{\"choices\":[{\"delta\":{\"content\":\"tight\"}}]}\r\n")
                    .Chunk(UsageChunk(10, 2))
                    .Raw("data:  [DONE]  \n")
                    .Content("after done"));
  auto s = stream(c);
  ASSERT_TRUE(s.status) << s.status.error().message;
  // Six deltas remain: the two choices, the reasoning, two tool call fragments, "tight" and the
  // usage. The event, id and comment lines, the cut, malformed and wrongly shaped JSON and the
  // upper-case "DATA:" line are skipped without ending the stream, and nothing after [DONE] is
  // delivered.
  ASSERT_EQ(s.deltas.size(), 6u);
  EXPECT_EQ(s.deltas[0].content, "ab");
  EXPECT_EQ(s.deltas[0].finish_reason, "stop");
  EXPECT_EQ(s.deltas[1].reasoning, "xy");
  EXPECT_EQ(s.deltas[1].content, "");
  // Fragments are passed on unjoined. The index 0 ties them together, and the caller has to append
  // the arguments: {"pa plus th":"a"} gives {"path":"a"}.
  EXPECT_EQ(s.deltas[2].tool_calls,
            (std::vector<tolm::ToolCallDelta>{{0, "call_1", "function", "read_file", "{\"pa"}}));
  EXPECT_EQ(s.deltas[3].tool_calls,
            (std::vector<tolm::ToolCallDelta>{{0, "", "", "", "th\":\"a\"}"}}));
  // The blank after "data:" is optional, and a carriage return before the line feed does no harm.
  EXPECT_EQ(s.deltas[4].content, "tight");
  // The closing chunk: no choices, only usage.
  const auto& last = s.deltas[5];
  EXPECT_TRUE(last.content.empty() && last.reasoning.empty() && last.tool_calls.empty());
  ASSERT_TRUE(last.usage);
  // The third number is the total, 10 + 2 = 12.
  EXPECT_EQ(*last.usage, (tolm::Usage{10, 2, 12, 0, 0}));
  EXPECT_FALSE(s.deltas[0].usage);
}

TEST(Stream, EndingsWithoutDoneAndLongLines) {
  FakeTolm fake;
  auto c = tolm::New(fake.BaseURL(), "k");
  // "data:" glued to "[DONE]" ends the stream; no [DONE] at all also ends it well,
  // also when the last line has no line feed.
  fake.PushChat(ChatScript().Content("a").Raw("data:[DONE]\n").Content("b"));
  fake.PushChat(
      ChatScript().Content("a").Raw("data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}"));
  // A line of 4 MiB less its line feed still fits; one byte more does not.
  std::string prefix = "data: {\"choices\":[{\"delta\":{\"content\":\"", suffix = "\"}}]}";
  // Leaves room for the prefix, the suffix, one padding blank and the line feed, so that the whole
  // line comes to exactly kMaxLineBytes.
  std::string big(tolm::kMaxLineBytes - 2 - prefix.size() - suffix.size(), 'x');
  std::string fits = prefix + big + suffix + " ";
  ASSERT_EQ(fits.size(), tolm::kMaxLineBytes - 1);
  fake.PushChat(ChatScript().Raw(fits + "\n").Done());
  // Only a blank is added, so the JSON stays valid and the failure can come from nothing but the
  // length.
  fake.PushChat(ChatScript().Content("first").Raw(fits + " \n").Content("never"));

  // The four calls below take the four scripts in turn; reordering one side means reordering the
  // other.
  auto s = stream(c);
  EXPECT_TRUE(s.status);
  EXPECT_EQ(s.content(), "a");
  s = stream(c);
  EXPECT_TRUE(s.status);
  EXPECT_EQ(s.content(), "az");
  s = stream(c);
  ASSERT_TRUE(s.status) << s.status.error().message;
  ASSERT_EQ(s.deltas.size(), 1u);
  EXPECT_EQ(s.deltas[0].content, big);
  s = stream(c);
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().message, "token too long");
  // The delta before the oversized line was already delivered and stays so.
  EXPECT_EQ(s.content(), "first");
}

TEST(Stream, LoneSurrogateEscapeAndInvalidUTF8AreReplaced) {
  FakeTolm fake;
  auto c = tolm::New(fake.BaseURL(), "k");
  fake.PushChat(ChatScript()
                    .Raw("data: {\"choices\":[{\"delta\":{\"content\":\"a\\ud83db\"}}]}\n\n")
                    .Raw("data: {\"choices\":[{\"delta\":{\"content\":\"c\xE2\x82"
                         "d\"}}]}\n\n")
                    .Done());
  auto s = stream(c);
  ASSERT_TRUE(s.status) << s.status.error().message;
  EXPECT_EQ(s.content(),
            "a\xEF\xBF\xBD"
            "bc\xEF\xBF\xBD\xEF\xBF\xBD"
            "d");
}

TEST(Stream, ErrorsFromChunksCallbacksAndStatus) {
  FakeTolm fake;
  auto c = tolm::New(fake.BaseURL(), "k");

  // An error chunk ends the stream with its message, so "a" is kept and "b" never arrives.
  fake.PushChat(ChatScript().Content("a").Error("model overloaded").Content("b"));
  auto s = stream(c);
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().message, "model overloaded");
  EXPECT_EQ(s.content(), "a");

  // The callback's error ends the stream; nothing after it is delivered.
  fake.PushChat(ChatScript().Content("a").Content("b").Done());
  int calls = 0;
  tolm::ChatRequest req;
  req.model = "m";
  // Calls the client directly because the callback of the helper above cannot fail.
  auto st = c.Stream(Context::Background(), req, [&](const tolm::StreamDelta&) -> Status {
    calls++;
    return Err(ErrorKind::kClosed, "browser gone");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "browser gone");
  EXPECT_EQ(calls, 1);

  // The message is taken from the first source that yields text: a non-empty error.message, then a
  // detail that is a string, then the trimmed body, then the standard phrase for the status code.
  // In the 400 case error is no object and detail is a list, so the whole body is shown.
  struct {
    int code;
    std::string body, content_type, want;
  } answers[] = {
      {401, R"({"error":{"message":"bad key","type":"auth"}})", "application/json",
       "TOLM API 401: bad key"},
      {401, R"({"detail":"nope"})", "application/json", "TOLM API 401: nope"},
      {401, R"({"error":{"message":""},"detail":"fallback"})", "application/json",
       "TOLM API 401: fallback"},
      {401, "", "text/plain", "TOLM API 401: Unauthorized"},
      {500, "upstream down\n", "text/plain", "TOLM API 500: upstream down"},
      {502, "<html><body>Bad gateway</body></html>\n", "text/html",
       "TOLM API 502: <html><body>Bad gateway</body></html>"},
      {400, R"({"error":"flat string","detail":[1]})", "application/json",
       R"(TOLM API 400: {"error":"flat string","detail":[1]})"},
      {503, " \n", "text/plain", "TOLM API 503: Service Unavailable"},
      // A redirect without a place to go is not an answer.
      {302, "", "text/plain", "TOLM API 302: Found"},
      {304, "", "text/plain", "TOLM API 304: Not Modified"},
  };
  for (const auto& a : answers) {
    fake.PushChat(ChatScript::Fail(a.code, a.body, a.content_type));
    s = stream(c);
    ASSERT_FALSE(s.status);
    EXPECT_EQ(s.status.error().message, a.want);
    EXPECT_TRUE(s.deltas.empty());
  }

  // Only the first 64 KiB of an error body are read.
  fake.PushChat(ChatScript::Fail(500, std::string(100000, 'e'), "text/plain"));
  s = stream(c);
  ASSERT_FALSE(s.status);
  // 64 << 10 is 65536, so the last 34464 of the 100000 bytes are missing from the message.
  EXPECT_EQ(s.status.error().message, "TOLM API 500: " + std::string(64 << 10, 'e'));
}

TEST(Stream, CancelEndsQuietlyDeadlineIsAnError) {
  FakeTolm fake;
  auto c = tolm::New(fake.BaseURL(), "k");

  // Cancelled while the answer is silent: what arrived was delivered, no error.
  fake.PushChat(ChatScript().Content("so far").Hang().Content("late"));
  Context ctx = Context::WithCancel(Context::Background());
  // Atomic because the callback sets it while the canceller thread polls it.
  std::atomic<bool> got_first{false};
  std::thread canceller([&] {
    while (!got_first) std::this_thread::sleep_for(1ms);
    // Gives the client time to return from the callback and wait on the silent connection, which
    // is the state to be cancelled.
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  std::string content;
  auto st = c.Stream(ctx, {}, [&](const tolm::StreamDelta& d) -> Status {
    content += d.content;
    got_first = true;
    return {};
  });
  // Joined before the checks: destroying a thread that is still joinable would terminate the whole
  // test program.
  canceller.join();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(content, "so far");
  EXPECT_TRUE(fake.WaitIdle(10s));  // the connection was dropped

  // An expired deadline is an error, before or after the answer began.
  fake.PushChat(ChatScript().Content("x").Hang());
  // The script hangs after "x", so the 100 ms run out in the middle of the answer. Unlike a
  // cancellation at that point, this is reported as an error.
  auto s = stream(c, Context::WithTimeout(Context::Background(), 100ms));
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().kind, ErrorKind::kDeadlineExceeded);
  EXPECT_TRUE(fake.WaitIdle(10s));

  // Released, a hanging stream goes on.
  fake.PushChat(ChatScript().Content("a").Hang().Content("b").Done());
  // stream() blocks this thread, so the release has to come from another. Waiting for the hang
  // first keeps the release from coming before there is anything to release.
  std::thread releaser([&] {
    if (fake.WaitHanging(10s)) fake.Release();
  });
  s = stream(c);
  releaser.join();
  EXPECT_TRUE(s.status);
  EXPECT_EQ(s.content(), "ab");

  // Cancelled before anything was sent: the request's own error.
  Context gone = Context::WithCancel(Context::Background());
  // No script is queued for this call, since the request must fail before it needs an answer.
  gone.Cancel();
  s = stream(c, gone);
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().kind, ErrorKind::kCancelled);
}

TEST(Stream, TransportErrorAndUnscriptedAnswer) {
  int port;
  {
    // The inner scope destroys the fake, leaving a port number on which it no longer listens.
    FakeTolm gone;
    port = gone.Port();
  }
  auto s = stream(tolm::New("http://127.0.0.1:" + std::to_string(port) + "/v1", "k"));
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().kind, ErrorKind::kOther);

  FakeTolm fake;
  // A call without a queued script gets this 500, so a forgotten PushChat in another test shows up
  // as a clear message.
  s = stream(tolm::New(fake.BaseURL(), "k"));
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().message, "TOLM API 500: fake TOLM: no scripted chat answer");
}

TEST(Listings, ModelsAndSkills) {
  FakeTolm fake;
  // The unknown key "extra" is ignored, and the missing owned_by of the second model becomes an
  // empty string.
  fake.SetModels(Json::array(
      {{{"id", "tolm/marmota"}, {"owned_by", "tolm"}, {"extra", 1}}, {{"id", "tolm/lynx"}}}));
  fake.SetSkills(Json::array({{{"id", "pdf"}, {"name", "PDF"}, {"description", "Read PDFs"}}}));
  {
    auto c = tolm::New(fake.BaseURL(), "k");
    auto models = c.Models(Context::Background());
    ASSERT_TRUE(models) << models.error().message;
    EXPECT_EQ(*models, (std::vector<tolm::Model>{{"tolm/marmota", "tolm"}, {"tolm/lynx", ""}}));
    auto skills = c.Skills(Context::Background());
    ASSERT_TRUE(skills);
    EXPECT_EQ(*skills, (std::vector<tolm::Skill>{{"pdf", "PDF", "Read PDFs"}}));
    // Test takes the address and key directly and returns the model list, hence the size of 2. It
    // trims as New does; the header of the third request shows the bare key.
    auto tested = tolm::Test(Context::Background(), fake.BaseURL() + "/", " k2 ");
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->size(), 2u);
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_EQ(reqs[1].path, "/v1/skills");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer k2");
}

TEST(Listings, FailuresAndBadBodies) {
  FakeTolm fake;
  auto c = tolm::New(fake.BaseURL(), "k");
  // Listing failures build their message by the same rules as chat failures.
  fake.SetListReply("/models", 401, R"({"error":{"message":"invalid api key"}})");
  auto models = c.Models(Context::Background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message, "TOLM API 401: invalid api key");
  // A 300 is not a success either; with an empty body the status phrase is used.
  fake.SetListReply("/models", 300, "");
  models = c.Models(Context::Background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message, "TOLM API 300: Multiple Choices");

  // A null or missing data field is an empty list, and text after the first complete JSON value is
  // ignored. A wrong type, at the top level, for data or for an id, fails the whole listing, as
  // does a body that is empty or not JSON.
  struct {
    std::string body;
    bool ok;
    size_t n;
  } bodies[] = {
      {R"({"data":null})", true, 0},
      {R"({"object":"list"})", true, 0},
      {R"({"data":[{"id":"a"}]} trailing)", true, 1},
      {R"({"data":[{"id":5}]})", false, 0},
      {R"({"data":{}})", false, 0},
      {R"([1,2])", false, 0},
      {"<html>oops</html>", false, 0},
      {"", false, 0},
  };
  for (const auto& b : bodies) {
    fake.SetListReply("/models", 200, b.body);
    models = c.Models(Context::Background());
    EXPECT_EQ(models.has_value(), b.ok) << b.body;
    if (models) {
      EXPECT_EQ(models->size(), b.n);
    }
  }

  // A listing over its limit is cut there and fails to decode.
  auto padded = [](size_t size) {
    std::string s = R"({"data":[{"id":"a","description":")";
    // The 4 bytes set aside are the closing "}]} added on return. The opening text has 34 bytes,
    // so size 100 gets 62 fill bytes. A size below 38 would wrap around, as the subtraction is
    // unsigned.
    s.append(size - s.size() - 4, 'd');
    return s + "\"}]}";
  };
  // One byte over the limit costs the final brace, which leaves the JSON incomplete; at exactly
  // the limit it is whole.
  fake.SetListReply("/models", 200, padded(tolm::kMaxModelListBytes + 1));
  EXPECT_FALSE(c.Models(Context::Background()));
  fake.SetListReply("/models", 200, padded(tolm::kMaxModelListBytes));
  EXPECT_TRUE(c.Models(Context::Background()));
  // Skills have a limit of their own, so both sides of it are tried again; the same body decodes
  // as either listing.
  fake.SetListReply("/skills", 200, padded(tolm::kMaxSkillListBytes + 1));
  EXPECT_FALSE(c.Skills(Context::Background()));
  fake.SetListReply("/skills", 200, padded(tolm::kMaxSkillListBytes));
  EXPECT_TRUE(c.Skills(Context::Background()));
}
