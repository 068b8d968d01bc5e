/*
 * Keeps the connections to the configured MCP servers and one flat list of their tools, and routes
 * each tool call to the server that owns the tool. A reload works from a copy of the table,
 * connects and lists without the lock, then swaps connections and tools in together. Calls copy
 * the connection pointers under a shared lock, so a connection replaced meanwhile stays allocated
 * until they return, though it may already have been closed.
 */
#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/text.h"
#include "mcp/http.h"
#include "mcp/mcp.h"
#include "mcp/stdio.h"

namespace velk::mcp {

namespace {

// Covers the handshake and all pages of one server's listing together, not each request.
constexpr auto kListTimeout = std::chrono::seconds(25);

bool sanitisedAsIs(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
}

void appendSanitised(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // DecodeRune moves i past the code point, so the loop has no step of its own. A two-byte "é"
    // gives one underscore.
    char32_t r = DecodeRune(s, i);
    out += sanitisedAsIs(r) ? static_cast<char>(r) : '_';
  }
}

void closeAll(const std::vector<std::shared_ptr<client>>& conns) {
  for (const auto& c : conns) c->Close();
}

}  // namespace

// "my-server" and "read.file" give "mcp__my_server__read_file". This cannot be undone, so Call
// looks up the stored server and remote name instead of splitting the string.
std::string ToolName(std::string_view server, std::string_view tool) {
  std::string out = "mcp__";
  appendSanitised(out, server);
  out += "__";
  appendSanitised(out, tool);
  return out;
}

OJson ToJson(const Tool& t) {
  OJson j = OJson::object();
  j["Server"] = t.server;
  j["Name"] = t.name;
  j["RemoteName"] = t.remote_name;
  j["Description"] = t.description;
  j["Schema"] = t.schema;
  return j;
}

OJson ToJson(const Status& s) {
  OJson j = OJson::object();
  j["name"] = s.name;
  j["kind"] = s.kind;
  if (!s.error.empty()) j["error"] = s.error;
  j["tools"] = s.tools;
  return j;
}

// std::make_shared could not reach the private constructor.
std::shared_ptr<Manager> Manager::New(ServerTable servers) {
  return std::shared_ptr<Manager>(new Manager(std::move(servers)));
}

Manager::~Manager() { closeAll(conns_); }

void Manager::Update(const Context& ctx, ServerTable servers) {
  {
    // The lock must be released before Reload, which locks the same mutex and would otherwise
    // deadlock.
    std::unique_lock lock(mu_);
    servers_ = std::move(servers);
  }
  Reload(ctx);
}

std::shared_ptr<client> Manager::connect(const Context& ctx, const std::string& name,
                                         const config::MCPServer& s, std::vector<Tool>& tools) {
  if (!s.enabled) return nullptr;
  // A url that is not blank wins over a command when both are set; with neither, the server is
  // skipped.
  bool http = !TrimSpace(s.url).empty();
  if (!http && TrimSpace(s.command).empty()) return nullptr;
  const char* kind = http ? "http" : "stdio";
  // Once the caller's token has ended every remaining server fails with its
  // error; there is no point in starting a process only to kill it.
  if (auto st = ctx.Err(); !st) return std::make_shared<failedClient>(name, kind, st.error());
  std::shared_ptr<client> conn;
  Result<std::vector<Tool>> listed;
  // A server whose answers make us throw fails alone, like any other server error.
  try {
    if (http) {
      conn = newHTTPClient(name, s.url, s.headers);
    } else {
      conn = newStdioClient(name, s);
    }
    listed = conn->List(Context::WithTimeout(ctx, kListTimeout));
  } catch (...) {
    listed = velk::Err(CurrentException());
  }
  // Reached by a returned error and by an exception alike; conn is still null when making the
  // client threw. The failedClient keeps the server visible in Statuses with its error.
  if (!listed) {
    if (conn) conn->Close();
    return std::make_shared<failedClient>(name, kind, listed.error());
  }
  // Runs only after the whole listing succeeded, so a failed server adds no tools.
  for (auto& t : *listed) tools.push_back(std::move(t));
  return conn;
}

void Manager::Reload(const Context& ctx) {
  ServerTable servers;
  {
    std::shared_lock lock(mu_);
    servers = servers_;
  }
  std::vector<std::shared_ptr<client>> conns;
  std::vector<Tool> tools;
  for (const auto& [name, s] : servers) {  // std::map: ascending byte order
    if (auto c = connect(ctx, name, s, tools)) conns.push_back(std::move(c));
  }
  {
    // Both swaps share one lock, so no reader sees new tools with old connections. When two
    // reloads overlap, the later swap wins and closes the connections of the earlier one.
    std::unique_lock lock(mu_);
    conns_.swap(conns);
    tools_.swap(tools);
  }
  closeAll(conns);  // the previous connections; destroyed outside the lock too
  conns.clear();
  tools.clear();
}

void Manager::Close() {
  std::vector<std::shared_ptr<client>> conns;
  {
    std::unique_lock lock(mu_);
    // Leaves conns_ empty, so a second Close or the destructor does not close these connections
    // again.
    conns.swap(conns_);
  }
  closeAll(conns);
}

std::vector<Tool> Manager::Tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

std::vector<Status> Manager::Statuses() const {
  std::shared_lock lock(mu_);
  std::vector<Status> out;
  out.reserve(conns_.size());
  for (const auto& c : conns_) {
    Status s{c->Name(), c->Kind(), "", 0};
    if (auto err = c->Err(); !err) s.error = err.error().message;
    // Tools are matched by server name, so a server that failed to list counts 0. After Close
    // there are no connections and the report is empty.
    s.tools = static_cast<int>(std::count_if(tools_.begin(), tools_.end(),
                                             [&](const Tool& t) { return t.server == s.name; }));
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const Status& a, const Status& b) { return a.name < b.name; });
  return out;
}

Result<std::string> Manager::Call(const Context& ctx, const std::string& name,
                                  std::string_view args) {
  std::string server, remote;
  std::vector<std::shared_ptr<client>> conns;
  {
    // Everything the call needs is copied here, so a slow server does not hold up a Reload waiting
    // for the exclusive lock.
    std::shared_lock lock(mu_);
    auto it =
        std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
    if (it == tools_.end())
      return velk::Err(ErrorKind::kNotFound, "unknown MCP tool " + Quote(Clip(name)));
    server = it->server;
    remote = it->remote_name;
    conns = conns_;
  }
  for (const auto& c : conns) {
    if (c->Name() != server) continue;
    try {
      return c->Call(ctx, remote, args);
    } catch (...) {
      return velk::Err(CurrentException());
    }
  }
  // Reached when the tool is still listed but its connection is gone, as after Close.
  return velk::Err(ErrorKind::kNotFound, "MCP server " + Quote(Clip(server)) + " is not connected");
}

}  // namespace velk::mcp
