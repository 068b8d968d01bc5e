// The MCP client: one connection per configured Model Context Protocol server,
// their tools gathered into one flat list under model-safe names, and the calls
// of those tools routed back to the right server.
//
// Start-up creates the Manager from the configuration, connects the servers on a
// task of its own (Update with a 45 s deadline) and closes it at shutdown; the
// agent lists Tools() for every model request and Call()s them; the settings
// endpoints report Statuses() and Update() after a change. All of Manager's
// operations may be called from any thread at any time.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace velk::mcp {

// One tool of one server as the rest of the system sees it.
struct Tool {
  std::string server;       // the server's name (its key in the configuration)
  std::string name;         // the name offered to the model: ToolName(server, remote_name)
  std::string remote_name;  // the tool's name on the server
  std::string description;
  OJson schema;  // the server's input schema in the server's key order; null when it gave none
};

// One line of the server report.
struct Status {
  std::string name;
  std::string kind;   // "stdio" or "http"
  std::string error;  // empty when the connection has no error
  int tools = 0;      // entries of the tool list that belong to this server
};

// The API forms: a Tool with its field names capitalised ("Server", "Name",
// "RemoteName", "Description", "Schema"); a Status with "name", "kind", "error"
// (left out when empty) and "tools".
OJson ToJson(const Tool& t);
OJson ToJson(const Status& s);

// "mcp__" + server + "__" + tool, where every code point that is not an ASCII
// letter, digit or underscore becomes one underscore (an invalid UTF-8 byte
// counts as one code point).
std::string ToolName(std::string_view server, std::string_view tool);

// A connection to one server. Both transports and failedClient implement it.
// List and Call may run on several threads at once; Close may race with them.
class client {
 public:
  virtual ~client() = default;
  virtual std::string Name() const = 0;
  virtual std::string Kind() const = 0;
  // The error recorded on the connection, if any.
  virtual velk::Status Err() const = 0;
  // The MCP handshake followed by the server's whole tool listing.
  virtual Result<std::vector<Tool>> List(const Context& ctx) = 0;
  // Calls one tool with raw JSON arguments (empty means {}) and renders its result as text.
  virtual Result<std::string> Call(const Context& ctx, const std::string& remote_name,
                                   std::string_view args) = 0;
  virtual void Close() = 0;
};

// Stands in for a server whose connection could not be made or listed.
class failedClient : public client {
 public:
  failedClient(std::string name, std::string kind, Error err)
      : name_(std::move(name)), kind_(std::move(kind)), err_(std::move(err)) {}
  std::string Name() const override { return name_; }
  std::string Kind() const override { return kind_; }
  velk::Status Err() const override { return velk::Err(err_); }
  Result<std::vector<Tool>> List(const Context&) override { return velk::Err(err_); }
  Result<std::string> Call(const Context&, const std::string&, std::string_view) override {
    return velk::Err(err_);
  }
  void Close() override {}

 private:
  std::string name_, kind_;
  Error err_;
};

using ServerTable = std::map<std::string, config::MCPServer>;

class Manager {
 public:
  // A manager holding the table, with no connections and no tools; starts nothing.
  // Shared ownership lets a background Update outlive the caller's reference.
  static std::shared_ptr<Manager> New(ServerTable servers);
  // Closes whatever connections are still open.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the stored table, then Reload. Every server is reconnected.
  void Update(const Context& ctx, ServerTable servers);
  // Connects every enabled server of the stored table anew, one after another
  // (each listing limited to 25 s), then swaps the new connections and tools in
  // and closes the previous ones. Failures show in Statuses(). No lock is held
  // while servers are connected, listed or closed.
  void Reload(const Context& ctx);
  // Ends every connection. The tool list stays as it was; calls then fail with
  // "MCP server %q is not connected".
  void Close();

  std::vector<Tool> Tools() const;
  // One status per connection, in ascending name order.
  std::vector<Status> Statuses() const;
  // Routes a call by the model-facing name; runs outside the lock.
  Result<std::string> Call(const Context& ctx, const std::string& name, std::string_view args);

 private:
  explicit Manager(ServerTable servers) : servers_(std::move(servers)) {}
  // Makes and lists one server's connection; nullptr when the server is skipped.
  std::shared_ptr<client> connect(const Context& ctx, const std::string& name,
                                  const config::MCPServer& s, std::vector<Tool>& tools);

  mutable std::shared_mutex mu_;
  ServerTable servers_;
  std::vector<std::shared_ptr<client>> conns_;
  std::vector<Tool> tools_;
};

}  // namespace velk::mcp
