/*
 * Serves scripted chat answers and fixed listings from a loopback HTTP server, so that a test
 * decides what the client sees and when. The calls on a ChatScript append steps; a chat request is
 * recorded, takes the front script and gets either a plain error answer or a stream from
 * writeScript, which turns to pause for delays and hangs. Server handlers and test threads meet in
 * state guarded by mu_, and cv_ wakes whoever waits for a hang, a release, an idle server or the
 * stop. Socket writes happen without the lock, so one slow client does not hold up the rest.
 */
#include "fakes/fake_tolm.h"

#include <optional>
#include <stdexcept>

#include "base/text.h"

namespace velk::fakes {

namespace {

// The default finish stays in the object as an explicit null, so a reader finds "finish_reason" in
// unfinished chunks too.
Json choice(Json delta, Json finish = nullptr) {
  return Json{{"choices", Json::array({Json{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"finish_reason", std::move(finish)}}})}};
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// Writes are batched until a pause so a long script costs few socket writes.
constexpr size_t kFlushBytes = 64 << 10;

}  // namespace

Json ContentChunk(std::string_view text) { return choice(Json{{"content", text}}); }

Json ReasoningChunk(std::string_view text, std::string_view key) {
  return choice(Json{{std::string(key), text}});
}

Json ToolCallChunk(int64_t index, std::string_view id, std::string_view name,
                   std::string_view arguments) {
  // "arguments" is there even when empty. With empty id and name, the fragment shrinks to index
  // and arguments, and the index alone ties it to its call.
  Json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  if (!name.empty()) call["function"]["name"] = name;
  return choice(Json{{"tool_calls", Json::array({call})}});
}

Json FinishChunk(std::string_view reason) { return choice(Json::object(), reason); }

// The total is derived here: 10 prompt and 2 completion tokens give 12.
Json UsageChunk(int64_t prompt_tokens, int64_t completion_tokens) {
  return Json{{"choices", Json::array()},
              {"usage",
               {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}}}};
}

Json ErrorChunk(std::string_view message, std::string_view type) {
  return Json{{"error", {{"message", message}, {"type", type}}}};
}

ChatScript& ChatScript::Chunk(const Json& chunk) { return Raw("data: " + Dump(chunk) + "\n\n"); }
ChatScript& ChatScript::Done() { return Raw("data: [DONE]\n\n"); }

// Text that follows text joins the same step, so Content("a").Content("b") makes one kWrite. After
// another kind of step a new one begins, which keeps the text behind the pause or stamp it was
// scripted to follow.
ChatScript& ChatScript::Raw(std::string_view text) {
  if (!steps.empty() && steps.back().kind == Step::kWrite) {
    steps.back().text += text;
  } else {
    steps.push_back({Step::kWrite, std::string(text)});
  }
  return *this;
}

ChatScript& ChatScript::Stamped() {
  // No text is stored: the clock is read when writeScript reaches the step, not when the script is
  // built.
  steps.push_back({Step::kStamp, ""});
  return *this;
}

ChatScript& ChatScript::Delay(std::chrono::milliseconds d) {
  steps.push_back({Step::kDelay, "", d});
  return *this;
}

ChatScript& ChatScript::Hang() {
  steps.push_back({Step::kHang, ""});
  return *this;
}

ChatScript& ChatScript::Drop() {
  steps.push_back({Step::kDrop, ""});
  return *this;
}

// The status is what selects the error path: chat() sends body only when it differs from 200, and
// a script with 200 is streamed from its steps instead.
ChatScript ChatScript::Fail(int code, std::string body, std::string content_type) {
  ChatScript s;
  s.status = code;
  s.body = std::move(body);
  s.content_type = std::move(content_type);
  return s;
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

// With several headers of the same name the first one wins.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

Json RecordedRequest::JsonBody() const {
  auto j = ParseJson(body);
  return j ? *j : Json();
}

FakeTolm::FakeTolm() {
  lists_["/v1/models"] = Reply{200, R"({"object":"list","data":[]})"};
  lists_["/v1/skills"] = Reply{200, R"({"data":[]})"};
  // Routes are set before Listen(), so no request arrives ahead of its handler. The handlers keep
  // this, so the fake must outlive the serving.
  svr_.Route("POST", "/v1/chat/completions",
             [this](const HttpRequest& req, HttpExchange& ex) { chat(req, ex); });
  for (const char* path : {"/v1/models", "/v1/skills"}) {
    svr_.Route("GET", path, [this](const HttpRequest& req, HttpExchange& ex) {
      record(req);
      Reply r;
      {
        // Copied under the lock and sent after it, so a test can replace the listing while an
        // answer goes out.
        std::lock_guard lock(mu_);
        r = lists_[req.path];
      }
      ex.Reply(r.status, r.body, r.content_type);
    });
  }
  auto port = svr_.Listen();
  if (!port) throw std::runtime_error("fake TOLM: " + port.error().message);
  port_ = *port;
}

FakeTolm::~FakeTolm() {
  {
    // The flag goes up before Stop(), because a stream held by Hang() leaves pause() on it even if
    // nobody calls Release().
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  svr_.Stop();
}

void FakeTolm::chat(const HttpRequest& req, HttpExchange& ex) {
  // Recorded before a script is looked for, so requests answered with 500 show up in Requests()
  // too.
  record(req);
  std::optional<ChatScript> script;
  {
    // Taking and removing the script is one locked step, so two requests at once cannot get the
    // same one.
    std::lock_guard lock(mu_);
    if (!chats_.empty()) {
      script = std::move(chats_.front());
      chats_.pop_front();
    }
  }
  if (!script) {
    ex.Reply(500, R"({"error":{"message":"fake TOLM: no scripted chat answer"}})",
             "application/json");
    return;
  }
  if (script->status != 200) {
    ex.Reply(script->status, script->body, script->content_type);
    return;
  }
  // Returning with the stream unfinished drops the connection mid-answer.
  if (ex.Start(200, script->content_type)) writeScript(*script, ex);
}

std::string FakeTolm::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeTolm::record(const HttpRequest& req) {
  RecordedRequest r{req.method, req.path, req.headers, req.body};
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

// Waits for the delay, or (until_release) for Release(); false when the fake
// stops or the client has gone.
bool FakeTolm::pause(HttpExchange& ex, std::chrono::milliseconds d, bool until_release) {
  auto end = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  // A hang ends when the counter differs from this reading. With releases_ at 3, the next
  // Release() makes it 4 and lets the stream go; a Release() made before the hang has no effect on
  // it, hence WaitHanging().
  uint64_t gen = releases_;
  if (until_release) {
    hanging_++;
    cv_.notify_all();
  }
  bool alive = true;
  for (;;) {
    if (stopping_) {
      alive = false;
      break;
    }
    if (until_release ? releases_ != gen : std::chrono::steady_clock::now() >= end) break;
    // Check for a departed client every few milliseconds, without holding the lock.
    lock.unlock();
    bool writable = !ex.ClientGone();
    lock.lock();
    if (!writable) {
      alive = false;
      break;
    }
    // A wake-up that comes while the lock is released is missed, but costs at most one 5 ms step.
    // A 12 ms delay waits about 5, 5 and 2 ms.
    auto step = std::chrono::milliseconds(5);
    if (!until_release)
      step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(
                                end - std::chrono::steady_clock::now()));
    // The remainder is negative when the end has just passed, so it is raised to 0.
    cv_.wait_for(lock, std::max(step, std::chrono::milliseconds(0)));
  }
  if (until_release) hanging_--;
  cv_.notify_all();
  return alive;
}

bool FakeTolm::writeScript(const ChatScript& script, HttpExchange& ex) {
  {
    std::lock_guard lock(mu_);
    // Counted until the stream is over, however it ends; WaitIdle() waits for 0.
    active_++;
  }
  std::string pending;
  auto flush = [&] {
    bool ok = ex.Write(pending);
    pending.clear();
    return ok;
  };
  bool ok = true, dropped = false;
  for (const auto& step : script.steps) {
    if (step.kind == ChatScript::Step::kDrop) {
      // What was written goes out; the connection then closes without the end
      // of the chunked body.
      ok = flush();
      // Kept apart from ok, since the flush may well succeed and Finish() must still be skipped.
      dropped = true;
      break;
    }
    if (step.kind == ChatScript::Step::kWrite) {
      // Long text goes out in slices: 150 KiB with nothing pending makes two writes of 64 KiB and
      // leaves 22 KiB pending.
      for (size_t at = 0; ok && at < step.text.size(); at += kFlushBytes) {
        pending.append(step.text, at, kFlushBytes);
        if (pending.size() >= kFlushBytes) ok = flush();
      }
    } else if (step.kind == ChatScript::Step::kStamp) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
      // Text still pending goes out in the same write, ahead of the stamp.
      pending += "data: " + Dump(ContentChunk(std::to_string(ns))) + "\n\n";
      ok = flush();
    } else {
      // Flushing first lets the client see everything scripted before the pause. If that write
      // fails, the pause is skipped.
      ok = flush() && pause(ex, step.delay, step.kind == ChatScript::Step::kHang);
    }
    if (!ok) break;
  }
  if (ok && !dropped) ok = flush();
  if (ok && !dropped) ok = ex.Finish();
  {
    std::lock_guard lock(mu_);
    active_--;
  }
  cv_.notify_all();
  return ok && !dropped;
}

void FakeTolm::PushChat(ChatScript script) {
  std::lock_guard lock(mu_);
  chats_.push_back(std::move(script));
}

void FakeTolm::SetModels(Json data) {
  std::lock_guard lock(mu_);
  // The whole reply is replaced, so a status or content type set through SetListReply() returns to
  // its default.
  lists_["/v1/models"] = Reply{200, Dump(Json{{"object", "list"}, {"data", std::move(data)}})};
}

void FakeTolm::SetSkills(Json data) {
  std::lock_guard lock(mu_);
  lists_["/v1/skills"] = Reply{200, Dump(Json{{"data", std::move(data)}})};
}

void FakeTolm::SetListReply(const std::string& path, int status, std::string body,
                            std::string content_type) {
  std::lock_guard lock(mu_);
  // "/models" becomes "/v1/models", the key the GET handler looks up.
  lists_["/v1" + path] = Reply{status, std::move(body), std::move(content_type)};
}

std::vector<RecordedRequest> FakeTolm::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeTolm::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_)
    if (r.path == path) n++;
  return n;
}

size_t FakeTolm::Pending() const {
  std::lock_guard lock(mu_);
  return chats_.size();
}

void FakeTolm::Release() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag: one call frees all streams hanging now, and nothing has to be
    // reset before the next hang.
    releases_++;
  }
  cv_.notify_all();
}

bool FakeTolm::WaitHanging(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return hanging_ > 0; });
}

bool FakeTolm::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // True at once when no stream has begun yet, so a test should first know that its request has
  // arrived.
  return cv_.wait_for(lock, timeout, [&] { return active_ == 0; });
}

}  // namespace velk::fakes
