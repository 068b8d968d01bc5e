// JSON-RPC 2.0 records and the MCP method calls both transports share: the
// handshake, the paged tool listing, the tool call and the rendering of its result.
// A transport supplies `request` and `notify`; rpcClient builds List and Call on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/mcp.h"

namespace velk::mcp {

inline constexpr int kMaxListPages = 50;
inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kClientName = "velk";
inline constexpr const char* kClientVersion = "0.1.0";

// One outgoing message as compact JSON text: "jsonrpc", "id" (left out when 0,
// which makes it a notification), "method", "params" (left out when null).
std::string encodeRequest(int64_t id, std::string_view method, const OJson& params);

struct rpcError {
  int64_t code = 0;
  std::string message;
};

struct rpcResponse {
  int64_t id = 0;  // a missing id reads as 0
  // The text of "result" exactly as the server wrote it (spacing and escapes
  // included); empty when the message has no result.
  std::string result;
  bool has_error = false;  // an "error" that is not null
  rpcError error;
};

// Parses one message as a response. Invalid UTF-8 is first repaired to U+FFFD
// (one per invalid byte), so a server's stray byte costs a character, not the
// whole answer. Fails on text that is not JSON or whose "id", "error", "code"
// or "message" has the wrong type.
Result<rpcResponse> parseResponse(std::string_view text);
// The same for the first JSON value of text; what follows it is ignored.
Result<rpcResponse> parseResponsePrefix(std::string_view text);
// parseResponse for a message read from a server's output, except that a message
// nested too deeply to be parsed, whose "id" can still be read from its text, becomes
// an error response for that id ("invalid JSON: <parse error>"): the request it
// answers fails with the reason at once instead of waiting out its time limit.
Result<rpcResponse> parseResponseLine(std::string_view text);

// The parameters of "initialize" (keys in ascending order).
OJson initializeParams();

// Turns the raw text of a "tools/call" result into the tool's text: the
// non-empty "text" of every content item joined by line feeds, an error with
// that text when "isError" is true; the raw text itself when it does not parse
// or has no content; empty text when there was no result.
Result<std::string> renderResult(std::string_view raw);

// The MCP calls common to both transports.
class rpcClient : public client {
 public:
  Result<std::vector<Tool>> List(const Context& ctx) override;
  Result<std::string> Call(const Context& ctx, const std::string& remote_name,
                           std::string_view args) override;

  // One JSON-RPC request; the raw text of the response's result ("" when it
  // has none) or an error. A null params value is left out of the message.
  virtual Result<std::string> request(const Context& ctx, const std::string& method,
                                      const OJson& params) = 0;

 protected:
  // Sends a notification (no id, no params); its failure is ignored by callers.
  virtual void notify(const Context& ctx, const std::string& method) = 0;
  // "initialize" then "notifications/initialized".
  velk::Status initialize(const Context& ctx);
};

}  // namespace velk::mcp
