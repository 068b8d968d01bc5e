// A fake TOLM service for tests: a real HTTP server on a loopback port chosen by
// the system, answering POST /v1/chat/completions from a queue of scripts and
// GET /v1/models and /v1/skills from lists the test sets, and recording every
// request it receives.
//
// In-process: FakeTolm tolm; auto client = tolm::New(tolm.BaseURL(), "key");
// For the real binary: start build/velk with VELK_BASE_URL=tolm.BaseURL() in its
// environment; the fake keeps serving on its own threads meanwhile.
//
//   tolm.PushChat(ChatScript().Reasoning("hm").Content("Hel").Delay(20ms)
//                     .Content("lo").Finish("stop").Usage(10, 2).Done());
//   tolm.PushChat(ChatScript::Fail(401, R"({"error":{"message":"bad key"}})"));
//   tolm.PushChat(ChatScript().Content("wait").Hang());   // until Release()
//   tolm.PushChat(ChatScript().Content("half").Drop());   // connection cut mid-answer
//
// Each chat request takes the next script; with none queued it answers 500
// {"error":{"message":"fake TOLM: no scripted chat answer"}}.
//
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fakes/http_server.h"

namespace velk::fakes {

// Chunk objects as the service streams them (one choice at index 0).
Json ContentChunk(std::string_view text);
// key "reasoning_content" or "reasoning".
Json ReasoningChunk(std::string_view text, std::string_view key = "reasoning_content");
// One tool-call fragment; empty id/name/type are left out, as services do after
// the first fragment of a call.
Json ToolCallChunk(int64_t index, std::string_view id, std::string_view name,
                   std::string_view arguments);
Json FinishChunk(std::string_view reason);
// The closing chunk: empty "choices" and the usage.
Json UsageChunk(int64_t prompt_tokens, int64_t completion_tokens);
Json ErrorChunk(std::string_view message, std::string_view type = "server_error");

// One scripted answer to a chat request.
class ChatScript {
 public:
  // Lines of a streamed 200 answer ("text/event-stream"), in order.
  ChatScript& Chunk(const Json& chunk);  // "data: <json>" and a blank line
  ChatScript& Content(std::string_view text) { return Chunk(ContentChunk(text)); }
  ChatScript& Reasoning(std::string_view text, std::string_view key = "reasoning_content") {
    return Chunk(ReasoningChunk(text, key));
  }
  ChatScript& ToolCall(int64_t index, std::string_view id, std::string_view name,
                       std::string_view arguments) {
    return Chunk(ToolCallChunk(index, id, name, arguments));
  }
  ChatScript& Finish(std::string_view reason) { return Chunk(FinishChunk(reason)); }
  ChatScript& Usage(int64_t prompt, int64_t completion) {
    return Chunk(UsageChunk(prompt, completion));
  }
  ChatScript& Error(std::string_view message) { return Chunk(ErrorChunk(message)); }
  // A content chunk whose text is the steady clock's reading in nanoseconds at the
  // moment it is written; it goes out at once, so a reader in the same process can
  // tell how long the chunk took to reach it.
  ChatScript& Stamped();
  ChatScript& Done();                      // "data: [DONE]"
  ChatScript& Raw(std::string_view text);  // written exactly as given (add your own "\n")
  // Pauses before what follows.
  ChatScript& Delay(std::chrono::milliseconds d);
  // Sends nothing more and keeps the connection open until FakeTolm::Release(),
  // the client goes away, or the fake stops; then goes on with the next steps.
  ChatScript& Hang();
  // Ends the answer here by closing the connection, without the end of the chunked
  // body: the client sees a transfer cut off mid-stream. Later steps are not sent.
  ChatScript& Drop();

  // An error answer: status `code` with `body`, no stream.
  static ChatScript Fail(int code, std::string body, std::string content_type = "application/json");

  struct Step {
    enum Kind { kWrite, kDelay, kHang, kStamp, kDrop } kind;
    std::string text;
    std::chrono::milliseconds delay{0};
  };
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;  // for error answers
  std::vector<Step> steps;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // as received, with "/v1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;  // "" when absent
  Json JsonBody() const;                            // null when not JSON
};

class FakeTolm {
 public:
  // Starts serving on 127.0.0.1 at a free port.
  FakeTolm();
  ~FakeTolm();
  FakeTolm(const FakeTolm&) = delete;
  FakeTolm& operator=(const FakeTolm&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/v1"
  std::string BaseURL() const;

  void PushChat(ChatScript script);
  // The "data" lists of GET /models and /skills (JSON arrays of objects).
  void SetModels(Json data);
  void SetSkills(Json data);
  // Replaces the listing at "/models" or "/skills" with a raw answer.
  void SetListReply(const std::string& path, int status, std::string body,
                    std::string content_type = "application/json");

  std::vector<RecordedRequest> Requests() const;
  // How many requests arrived for the path (with "/v1").
  size_t Count(std::string_view path) const;
  // How many pushed chat scripts no request has taken yet.
  size_t Pending() const;

  // Lets every stream that hangs right now go on.
  void Release();
  // Waits until some stream hangs; false after the timeout.
  bool WaitHanging(std::chrono::milliseconds timeout);
  // Waits until no chat answer is being written (all clients went or finished).
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  void record(const HttpRequest& req);
  void chat(const HttpRequest& req, HttpExchange& ex);
  bool writeScript(const ChatScript& script, HttpExchange& ex);
  bool pause(HttpExchange& ex, std::chrono::milliseconds d, bool until_release);

  TestHttpServer svr_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChatScript> chats_;
  std::map<std::string, Reply> lists_;
  std::vector<RecordedRequest> requests_;
  uint64_t releases_ = 0;
  int hanging_ = 0;
  int active_ = 0;
  bool stopping_ = false;
};

}  // namespace velk::fakes
