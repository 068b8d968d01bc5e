// The streamable HTTP transport: every JSON-RPC message is one POST to the
// server's endpoint; the answer is one JSON body or an event stream that carries
// the response. The server's "Mcp-Session-Id" is kept and sent back.
//
// Any number of threads may use one client at once; each request is its own
// exchange (connections are reused between them). Close does nothing: no request
// ends the MCP session on the server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "mcp/rpc.h"

namespace velk::mcp {

inline constexpr auto kExchangeTimeout = std::chrono::seconds(60);
inline constexpr size_t kMaxErrorBody = 64 << 10;  // error body quoted in "MCP HTTP %d: %s"
inline constexpr size_t kMaxJSONBody = 8 << 20;    // JSON answer decoded
inline constexpr size_t kMaxSSELine = 8 << 20;     // one line of an event stream

class httpClient : public rpcClient {
 public:
  httpClient(std::string name, std::string url, std::map<std::string, std::string> headers);

  std::string Name() const override { return name_; }
  std::string Kind() const override { return "http"; }
  velk::Status Err() const override;
  void Close() override {}

  Result<std::string> request(const Context& ctx, const std::string& method,
                              const OJson& params) override;
  // One POST of a message; the answer (any status) or the transport error, which
  // is also recorded. Stores the answer's "Mcp-Session-Id".
  Result<std::unique_ptr<http::Response>> post(const Context& ctx, const std::string& message);
  // The session id last received, "" before any.
  std::string SessionID() const;

 protected:
  void notify(const Context& ctx, const std::string& method) override;

 private:
  const std::string name_, url_;
  const std::map<std::string, std::string> headers_;
  http::Client http_;
  mutable std::mutex mu_;  // id counter, session id, recorded error
  int64_t last_id_ = 0;
  std::string session_id_;
  std::optional<Error> err_;
};

std::shared_ptr<httpClient> newHTTPClient(const std::string& name, const std::string& url,
                                          const std::map<std::string, std::string>& headers);

// Finds the response with the given id in an event-stream body: data lines whose
// JSON parses and carries that id. Returns its raw result text; its error is
// returned as the bare message.
Result<std::string> readSSE(http::Response& body, int64_t id);

}  // namespace velk::mcp
