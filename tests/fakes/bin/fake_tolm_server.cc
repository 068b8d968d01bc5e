// The fake TOLM service as a program of its own, for tests that are not C++ (the
// browser tests drive it from node). It serves the fake on one loopback port and a
// small JSON control API on a second one, prints
//   {"base_url":"http://127.0.0.1:P/v1","control_url":"http://127.0.0.1:Q"}
// as one line on standard output once both answer, and exits when standard input
// closes (its parent went away) or on SIGTERM / SIGINT.
//
// Control API (JSON bodies; answers {"ok":true} or {"error":"..."} with 400):
//   POST /chat         queue one chat answer: {"steps":[...]} streams the steps;
//                      {"status":N,"body":"...","content_type":"..."} fails.
//                      Steps, one key each (plus the named options):
//                        {"content":"text"}
//                        {"reasoning":"text","key":"reasoning"}   key optional
//                        {"tool_call":{"index":0,"id":"c1","name":"f","arguments":"{}"}}
//                        {"finish":"stop"}
//                        {"usage":{"prompt_tokens":5,"completion_tokens":2}}
//                        {"error":"message","type":"server_error"}  type optional
//                        {"chunk":{...}}       any chunk object
//                        {"raw":"text"}        written as given
//                        {"delay":ms}
//                        {"hang":true}         until POST /release
//                        {"done":true}         "data: [DONE]"
//   POST /models       the "data" list of GET /models (a JSON array)
//   POST /skills       the "data" list of GET /skills
//   POST /list-reply   {"path":"/models","status":401,"body":"...","content_type":"..."}
//                      answers that listing with it until the next /models or /skills
//   POST /release      lets every hanging stream go on
//   GET  /requests     [{"method","path","headers":{lower-cased name: value},
//                        "body": parsed JSON or null, "text": the raw body}]
//   GET  /pending      {"chats": scripted answers not yet taken}
//   GET  /wait?for=hanging|idle&ms=N   {"ok": whether it happened within N ms}
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "fakes/http_server.h"

using namespace velk;
using velk::fakes::ChatScript;
using velk::fakes::HttpExchange;
using velk::fakes::HttpRequest;

namespace {

Status stepInto(const Json& step, ChatScript& s) {
  if (!step.is_object() || step.empty()) return Err("a step must be a non-empty object");
  auto str = [&](const char* key) -> Result<std::string> {
    std::string v;
    if (auto st = GetField(step, key, v); !st) return Err(st.error());
    return v;
  };
  if (step.contains("content")) {
    auto t = str("content");
    if (!t) return Err(t.error());
    s.Content(*t);
  } else if (step.contains("reasoning")) {
    auto t = str("reasoning");
    auto key = str("key");
    if (!t || !key) return Err(!t ? t.error() : key.error());
    s.Reasoning(*t, key->empty() ? "reasoning_content" : *key);
  } else if (step.contains("tool_call")) {
    const Json& c = step["tool_call"];
    if (auto st = ExpectObject(c, "tool_call"); !st) return st;
    int64_t index = 0;
    std::string id, name, arguments;
    for (auto st : {GetField(c, "index", index), GetField(c, "id", id), GetField(c, "name", name),
                    GetField(c, "arguments", arguments)})
      if (!st) return st;
    s.ToolCall(index, id, name, arguments);
  } else if (step.contains("finish")) {
    auto t = str("finish");
    if (!t) return Err(t.error());
    s.Finish(*t);
  } else if (step.contains("usage")) {
    const Json& u = step["usage"];
    if (auto st = ExpectObject(u, "usage"); !st) return st;
    int64_t prompt = 0, completion = 0;
    for (auto st :
         {GetField(u, "prompt_tokens", prompt), GetField(u, "completion_tokens", completion)})
      if (!st) return st;
    s.Usage(prompt, completion);
  } else if (step.contains("error")) {
    auto t = str("error");
    auto type = str("type");
    if (!t || !type) return Err(!t ? t.error() : type.error());
    s.Chunk(fakes::ErrorChunk(*t, type->empty() ? "server_error" : *type));
  } else if (step.contains("chunk")) {
    s.Chunk(step["chunk"]);
  } else if (step.contains("raw")) {
    auto t = str("raw");
    if (!t) return Err(t.error());
    s.Raw(*t);
  } else if (step.contains("delay")) {
    int64_t ms = 0;
    if (auto st = GetField(step, "delay", ms); !st) return st;
    s.Delay(std::chrono::milliseconds(ms));
  } else if (step.contains("hang")) {
    s.Hang();
  } else if (step.contains("done")) {
    s.Done();
  } else {
    return Err("unknown step " + Dump(step));
  }
  return {};
}

Result<ChatScript> scriptFrom(const Json& j) {
  if (auto st = ExpectObject(j, "chat script"); !st) return Err(st.error());
  if (j.contains("status")) {
    int64_t status = 0;
    std::string body, type;
    for (auto st : {GetField(j, "status", status), GetField(j, "body", body),
                    GetField(j, "content_type", type)})
      if (!st) return Err(st.error());
    return ChatScript::Fail(static_cast<int>(status), body,
                            type.empty() ? "application/json" : type);
  }
  auto steps = j.find("steps");
  if (steps == j.end() || !steps->is_array())
    return Err("a chat script needs \"steps\" or \"status\"");
  ChatScript s;
  for (size_t i = 0; i < steps->size(); ++i)
    if (auto st = stepInto((*steps)[i], s); !st)
      return Err(Str("step ", i, ": ", st.error().message));
  return s;
}

void answer(HttpExchange& res, int status, const Json& body) {
  res.Reply(status, Dump(body), "application/json");
}

void ok(HttpExchange& res) { answer(res, 200, Json{{"ok", true}}); }
void fail(HttpExchange& res, const std::string& message) {
  answer(res, 400, Json{{"error", message}});
}

// Registers a POST route whose body is JSON.
template <typename F>
void postJson(fakes::TestHttpServer& svr, const char* path, F handle) {
  svr.Route("POST", path, [handle](const HttpRequest& req, HttpExchange& res) {
    auto j = ParseJson(req.body);
    if (!j) return fail(res, "invalid JSON: " + j.error().message);
    handle(*j, res);
  });
}

void routes(fakes::TestHttpServer& svr, fakes::FakeTolm& tolm) {
  postJson(svr, "/chat", [&tolm](const Json& j, HttpExchange& res) {
    auto s = scriptFrom(j);
    if (!s) return fail(res, s.error().message);
    tolm.PushChat(std::move(*s));
    ok(res);
  });
  for (const char* list : {"/models", "/skills"}) {
    postJson(svr, list, [&tolm, list](const Json& j, HttpExchange& res) {
      if (!j.is_array()) return fail(res, std::string(list) + " takes a JSON array");
      std::string_view(list) == "/models" ? tolm.SetModels(j) : tolm.SetSkills(j);
      ok(res);
    });
  }
  postJson(svr, "/list-reply", [&tolm](const Json& j, HttpExchange& res) {
    std::string path, body, type;
    int64_t status = 200;
    for (auto st :
         {ExpectObject(j, "list reply"), GetField(j, "path", path), GetField(j, "status", status),
          GetField(j, "body", body), GetField(j, "content_type", type)})
      if (!st) return fail(res, st.error().message);
    if (path != "/models" && path != "/skills") return fail(res, "path must be /models or /skills");
    tolm.SetListReply(path, static_cast<int>(status), body,
                      type.empty() ? "application/json" : type);
    ok(res);
  });
  svr.Route("POST", "/release", [&tolm](const HttpRequest&, HttpExchange& res) {
    tolm.Release();
    ok(res);
  });
  svr.Route("GET", "/requests", [&tolm](const HttpRequest&, HttpExchange& res) {
    Json out = Json::array();
    for (const auto& r : tolm.Requests()) {
      Json headers = Json::object();
      for (const auto& [k, v] : r.headers) headers[ToLower(k)] = v;
      out.push_back({{"method", r.method},
                     {"path", r.path},
                     {"headers", headers},
                     {"body", r.JsonBody()},
                     {"text", r.body}});
    }
    answer(res, 200, out);
  });
  svr.Route("GET", "/pending", [&tolm](const HttpRequest&, HttpExchange& res) {
    answer(res, 200, Json{{"chats", tolm.Pending()}});
  });
  svr.Route("GET", "/wait", [&tolm](const HttpRequest& req, HttpExchange& res) {
    std::string what = req.Param("for");
    auto ms = std::chrono::milliseconds(std::atoll(req.Param("ms").c_str()));
    if (what == "hanging") return answer(res, 200, Json{{"ok", tolm.WaitHanging(ms)}});
    if (what == "idle") return answer(res, 200, Json{{"ok", tolm.WaitIdle(ms)}});
    fail(res, "for must be hanging or idle");
  });
}

}  // namespace

int main() {
  // Signals go to the one sigwait below; the threads started later inherit the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fakes::FakeTolm tolm;
  fakes::TestHttpServer control;
  routes(control, tolm);
  auto port = control.Listen();
  if (!port) {
    fprintf(stderr, "fake_tolm_server: %s\n", port.error().message.c_str());
    return 1;
  }

  std::string ready =
      Dump(Json{{"base_url", tolm.BaseURL()}, {"control_url", Str("http://127.0.0.1:", *port)}});
  printf("%s\n", ready.c_str());
  fflush(stdout);

  // The end of standard input means the test that started us has gone.
  std::thread([] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();

  int sig = 0;
  sigwait(&sigs, &sig);
  // Nothing here needs an orderly end, and a client under test may still hold
  // connections open: leave at once.
  std::_Exit(0);
}
