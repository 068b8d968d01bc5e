// An MCP server over streamable HTTP inside the test process, for the cases a
// real server cannot be made to show. It answers like a plain MCP server (JSON
// bodies; tools "echo", "fail" and "hang") unless the test's handler returns
// an answer of its own. Every request is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/http_server.h"

namespace velk::fakes {

class FakeMCPHTTP {
 public:
  struct Received {
    std::string method;  // the JSON-RPC method ("" when the body is not a message)
    int64_t id = 0;      // 0 for a notification
    nlohmann::json params;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    int remote_port = 0;                         // tells connections apart
  };
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;  // never answer (until the fake is destroyed)
  };
  // Returns the answer for a request, or nothing for the default one.
  using Handler = std::function<std::optional<Reply>(const Received&)>;

  FakeMCPHTTP();
  ~FakeMCPHTTP();
  FakeMCPHTTP(const FakeMCPHTTP&) = delete;
  FakeMCPHTTP& operator=(const FakeMCPHTTP&) = delete;

  // http://127.0.0.1:<port>/mcp
  std::string URL() const;
  void SetHandler(Handler h);
  // The id sent as "Mcp-Session-Id" with the answer to "initialize" ("" sends none).
  void SetSessionID(std::string id);
  std::vector<Received> Requests() const;
  // A JSON-RPC result message for id.
  static std::string ResultBody(int64_t id, const nlohmann::json& result);

 private:
  Reply defaultReply(const Received& r);

  void serve(const HttpRequest& req, HttpExchange& ex);

  TestHttpServer server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Handler handler_;
  std::string session_id_ = "sess-1";
  std::vector<Received> requests_;
};

}  // namespace velk::fakes
