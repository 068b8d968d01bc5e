// The local HTTP server: one route table behind the security headers and the
// session token, serving the JSON API and the embedded front end.
//
// The Server is built once at start, before the listener opens, and is read-only
// while requests are served (handlers run concurrently on the HTTP library's
// worker threads). Shared state lives in the components it is given, each behind
// its own lock.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace velk::agent {
class Agent;
}
namespace velk::store {
class Manager;
struct Attachment;
}  // namespace velk::store
namespace velk::mcp {
class Manager;
}

namespace velk::server {

// The front end's files by name ("index.html", "app.js", ...); nothing when absent.
using UiFiles = std::function<std::optional<std::string_view>(std::string_view)>;

// One request as the handlers see it: the library's request, a reader for the body
// (bodies are read only when a handler asks, so a rejected request is never read),
// and the request's cancellation token.
struct Request {
  const httplib::Request& http;
  const httplib::ContentReader* body_reader = nullptr;
  Context ctx;

  const std::string& Method() const { return http.method; }
  const std::string& Path() const { return http.path; }
  std::string Header(const std::string& name) const { return http.get_header_value(name); }
  std::string Query(const std::string& name) const {
    return http.has_param(name.c_str()) ? http.get_param_value(name.c_str()) : "";
  }
  // Reads at most limit bytes of the body; `truncated` tells whether more was sent.
  std::string ReadBody(size_t limit, bool* truncated = nullptr) const;
};

using Response = httplib::Response;
using Handler = std::function<void(Request&, Response&)>;

inline constexpr size_t kMaxJSONBody = 2 * 1024 * 1024;

// JSON answer conventions shared by every endpoint.
void writeJSON(Response& w, int status, const Json& value);
void writeJSON(Response& w, int status, const OJson& value);
// Answers with JSON text the caller has written already (a whole session, say).
void writeJSONText(Response& w, int status, std::string text);
void writeErr(Response& w, int status, std::string_view message);
void method(Response& w);
void notFound(Response& w);
// Reads the body (at most 2 MiB) as one JSON value; "invalid JSON: ..." on failure.
Result<Json> readJSON(Request& r);
// Reads the body with readJSON and decodes it with decode (const Json& -> Result<T>);
// a decoding fault is "invalid JSON: ..." too.
template <typename T, typename F>
Result<T> readBody(Request& r, F decode) {
  auto j = readJSON(r);
  if (!j) return Err(j.error());
  auto v = decode(*j);
  if (!v) return Err(Wrap("invalid JSON", v.error()));
  return v;
}

// Security headers every answer carries.
void setSecurityHeaders(Response& w);
// Constant-time comparison: the time taken does not depend on where texts differ.
bool tokenEqual(std::string_view a, std::string_view b);
// True for 127.0.0.1, localhost and [::1], with or without a port.
bool loopbackHost(std::string_view host);

Result<std::string> randomToken();

// An object with its keys in ascending byte order, for the small objects an
// endpoint builds (records keep their field order inside it).
OJson SortedObject(std::vector<std::pair<std::string, OJson>> fields);

class Server {
 public:
  struct Route {
    std::string path;  // ends in "/" for a prefix route
    enum Access { kOpen, kToken, kUploadToken } access = kOpen;
    Handler handler;
  };

  static Result<std::unique_ptr<Server>> New(config::Config* cfg,
                                             std::shared_ptr<agent::Agent> agent,
                                             std::shared_ptr<store::Manager> store,
                                             std::shared_ptr<mcp::Manager> mcp, UiFiles ui);

  void SetQuit(std::function<void()> quit) { quit_ = std::move(quit); }
  void LogStart(const std::string& address) const;
  const std::string& Token() const { return token_; }
  // Builds the route table and installs it, with the transport settings, on http.
  void Handler(httplib::Server& http);

  // The route table as built (read-only), so that a test can sweep every route.
  const std::vector<Route>& Routes() const { return routes_; }

  // Adds a route after construction, replacing one with the same path (tests use it
  // to exercise the frame).
  void AddRoute(Route r) {
    std::erase_if(routes_, [&](const Route& x) { return x.path == r.path; });
    routes_.push_back(std::move(r));
  }
  // Raises the listen backlog of the socket the server was last bound to (call after
  // binding).
  Status WidenBacklog() const;
  // Routes one request (exposed for the dispatcher and tests).
  void dispatch(Request& r, Response& w) const;

 private:
  Server() = default;
  void buildRoutes();
  const Route* match(std::string_view path) const;
  void staticFiles(Request& r, Response& w) const;
  void health(Request& r, Response& w) const;
  // Answers a request whose method the HTTP library could not parse, from its
  // request line alone, and closes the connection after it.
  void unparsedMethod(const httplib::Request& req, Response& w) const;
  void quitServer(Request& r, Response& w) const;

  // --- Image uploads (uploads.cc) and workspace file browsing (files.cc) ---
  void upload(Request& r, Response& w) const;
  void uploadFile(Request& r, Response& w) const;
  void fsList(Request& r, Response& w) const;
  void fsRead(Request& r, Response& w) const;
  void fsDownload(Request& r, Response& w) const;
  // The workspace that file browsing confines paths to, read once per request.
  std::string workspace() const;
  // --- end of uploads and file browsing ---

  // State, setup and settings.
  OJson statePayload() const;
  OJson mcpTools() const;
  OJson mcpStatuses() const;
  bool applyWorkspace(Response& w, const std::string& path) const;
  void state(Request& r, Response& w) const;
  void setup(Request& r, Response& w) const;
  void models(Request& r, Response& w) const;
  void skills(Request& r, Response& w) const;
  void settings(Request& r, Response& w) const;
  void workspace(Request& r, Response& w) const;
  void pickWorkspace(Request& r, Response& w) const;
  void mcpStatus(Request& r, Response& w) const;
  void mcpReload(Request& r, Response& w) const;
  void toolsList(Request& r, Response& w) const;

  // Sessions and turns.
  void sessions(Request& r, Response& w) const;
  void session(Request& r, Response& w) const;
  void rename(Request& r, Response& w, const std::string& id) const;
  void message(Request& r, Response& w, const std::string& id) const;
  void regenerate(Request& r, Response& w, const std::string& id) const;
  void startTurn(Request& r, Response& w, const std::string& id, std::string text,
                 std::vector<store::Attachment> attachments, std::string rerun_of = "") const;
  // Checkpoints of a session's turns and rewinding to one of them (rewind.cc).
  void checkpoints(Request& r, Response& w, const std::string& id) const;
  void rewind(Request& r, Response& w, const std::string& id) const;
  void permission(Request& r, Response& w) const;
  // A session's "allow for this chat" rules (GET lists, DELETE clears) and the search
  // over every session (search.cc).
  void permissionRules(Request& r, Response& w, const std::string& id) const;
  void search(Request& r, Response& w) const;

  config::Config* cfg_ = nullptr;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<store::Manager> store_;
  std::shared_ptr<mcp::Manager> mcp_;
  UiFiles ui_;
  std::string token_;
  std::atomic<int> last_socket_{-1};  // the socket most recently set up for listening
  std::string index_;
  // Tags of the page's files by name, made on first use (the bytes never change while
  // the program runs).
  std::string etag(std::string_view name, std::string_view data) const;
  mutable std::mutex etag_mu_;
  mutable std::map<std::string, std::string, std::less<>> etags_;
  std::function<void()> quit_;
  std::vector<Route> routes_;
};

}  // namespace velk::server
