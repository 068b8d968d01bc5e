/*
 * Serves MCP over HTTP on a loopback port and records what arrives. Each POST to /mcp runs through
 * serve, which parses and stores the message, then offers it to the handler a test may have set
 * and falls back to defaultReply when there is no handler or it returns nothing. The test's calls
 * and the serving code share the request list, handler, session id and stop flag, all under mu_.
 */
#include "fakes/fake_mcp_http.h"

#include <stdexcept>

namespace velk::fakes {

using nlohmann::json;

FakeMCPHTTP::FakeMCPHTTP() {
  server_.Route("POST", "/mcp",
                [this](const HttpRequest& req, HttpExchange& ex) { serve(req, ex); });
  auto port = server_.Listen();
  if (!port) throw std::runtime_error("fake MCP server: " + port.error().message);
  port_ = *port;
}

// The flag is set under mu_ before the notify, so a hanging exchange in serve can't miss the
// wakeup. This comes before Stop because such an exchange ends on nothing else.
FakeMCPHTTP::~FakeMCPHTTP() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.Stop();
}

void FakeMCPHTTP::serve(const HttpRequest& req, HttpExchange& ex) {
  Received r;
  r.body = req.body;
  r.remote_port = req.remote_port;
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    // Header names are stored in lower case; of two that differ only in case, the later value
    // wins.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = v;
  }
  // With exceptions off, bad JSON yields a discarded value, so the request is still recorded, just
  // without parsed fields.
  json msg = json::parse(req.body, nullptr, false);
  if (msg.is_object()) {
    if (msg.contains("method") && msg["method"].is_string()) r.method = msg["method"];
    if (msg.contains("id") && msg["id"].is_number_integer()) r.id = msg["id"];
    if (msg.contains("params")) r.params = msg["params"];
  }
  Handler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    // Copied so the handler runs unlocked and may itself call Requests or SetHandler; defaultReply
    // also takes mu_.
    h = handler_;
  }
  std::optional<Reply> reply;
  if (h) reply = h(r);
  if (!reply) reply = defaultReply(r);
  if (reply->hang) {
    std::unique_lock lock(mu_);
    stop_cv_.wait(lock, [&] { return stopping_; });
    return;
  }
  ex.Reply(reply->status, reply->body, reply->content_type, reply->headers);
}

std::string FakeMCPHTTP::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

void FakeMCPHTTP::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeMCPHTTP::SetSessionID(std::string id) {
  std::lock_guard lock(mu_);
  session_id_ = std::move(id);
}

std::vector<FakeMCPHTTP::Received> FakeMCPHTTP::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeMCPHTTP::ResultBody(int64_t id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

FakeMCPHTTP::Reply FakeMCPHTTP::defaultReply(const Received& r) {
  Reply reply;
  // Id 0 counts as a notification: 202 and no JSON-RPC answer.
  if (r.id == 0) {
    reply.status = 202;
    return reply;
  }
  if (r.method == "initialize") {
    reply.body =
        ResultBody(r.id, {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}});
    std::lock_guard lock(mu_);
    if (!session_id_.empty()) reply.headers.emplace_back("Mcp-Session-Id", session_id_);
  } else if (r.method == "tools/list") {
    reply.body = ResultBody(
        r.id, {{"tools", json::array({{{"name", "echo"}, {"description", "echoes"}},
                                      {{"name", "fail"}, {"description", "fails"}},
                                      {{"name", "hang"}, {"description", "never answers"}}})}});
  } else if (r.method == "tools/call") {
    std::string name = r.params.value("name", "");
    json args = r.params.value("arguments", json::object());
    std::string message = args.is_object() ? args.value("message", "") : "";
    if (name == "hang") {
      reply.hang = true;
    } else {
      // For message "hi", fail answers "hi" with isError; any other name reaching here, even an
      // unlisted one, answers "Echo: hi".
      json content = json::array({{{"type", "text"}, {"text", "Echo: " + message}}});
      json result = {{"content", content}};
      if (name == "fail")
        result = {{"content", json::array({{{"type", "text"}, {"text", message}}})},
                  {"isError", true}};
      reply.body = ResultBody(r.id, result);
    }
  } else {
    reply.body = json{{"jsonrpc", "2.0"},
                      {"id", r.id},
                      {"error", {{"code", -32601}, {"message", "method not found"}}}}
                     .dump();
  }
  return reply;
}

}  // namespace velk::fakes
