// The local HTTP server: one route table behind the security headers and the
// session token, serving the JSON API and the embedded front end.
//
// The Server is built once at start, before the listener opens, and is read-only
// while requests are served (handlers run concurrently on the workers of the HTTP
// engine, server/http.h). Shared state lives in the components it is given, each
// behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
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

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// One part's head in a multipart form.
struct MultipartFormData {
  std::string name;
  std::string content;  // unused: the content goes to the receiver
  std::string filename;
  std::string content_type;
};
using ContentReceiver = std::function<bool(const char* data, size_t len)>;
using MultipartContentHeader = std::function<bool(const MultipartFormData& part)>;

// A request as the engine parsed it. The body has been read (up to the engine's
// limit for the route) before a handler runs.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, percent-decoded
  std::string version;
  Headers headers;
  std::multimap<std::string, std::string> params;  // the query, decoded
  std::string body;                                // the body's first bytes, at most the limit
  uint64_t body_size = 0;                          // bytes of body received, kept or dropped
  bool body_complete = true;                       // false when the rest was left unread
  int fd = -1;                                     // the connection's socket, for probing only

  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(std::string_view name) const;
  bool has_param(std::string_view name) const {
    return params.find(std::string(name)) != params.end();
  }
  std::string get_param_value(std::string_view name) const;
  bool is_multipart_form_data() const;
};

// Hands a request's body to a handler: the whole body to one receiver, or a
// multipart form part by part (each part's head, then its content).
class ContentReader {
 public:
  // Gives false when the receiver stopped early.
  using Reader = std::function<bool(const ContentReceiver& receive)>;
  // Gives false when the form is malformed or a callback stopped early.
  using MultipartReader =
      std::function<bool(const MultipartContentHeader& header, const ContentReceiver& receive)>;
  ContentReader(Reader reader, MultipartReader multipart)
      : reader_(std::move(reader)), multipart_(std::move(multipart)) {}
  // The reader of the body a request holds.
  static ContentReader Of(const HttpRequest& req);

  bool operator()(const ContentReceiver& receive) const { return reader_(receive); }
  bool operator()(const MultipartContentHeader& header, const ContentReceiver& receive) const {
    return multipart_(header, receive);
  }

 private:
  Reader reader_;
  MultipartReader multipart_;
};

// One request as the handlers see it: the parsed request, a reader for the body,
// and the request's cancellation token (it ends when the server shuts down).
struct Request {
  const HttpRequest& http;
  const ContentReader* body_reader = nullptr;
  Context ctx;

  const std::string& Method() const { return http.method; }
  const std::string& Path() const { return http.path; }
  std::string Header(const std::string& name) const { return http.get_header_value(name); }
  std::string Query(const std::string& name) const { return http.get_param_value(name); }
  // Reads at most limit bytes of the body; `truncated` tells whether more was sent.
  std::string ReadBody(size_t limit, bool* truncated = nullptr) const;
};

// Where a body produced piece by piece writes (see Response::set_content_provider).
struct DataSink {
  std::function<bool(const char* data, size_t len)> write;
};
// Writes length bytes of the body from offset into the sink; false ends the answer
// (the connection is cut).
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;

// A body written while it is produced (an event stream), in chunked encoding.
class BodySource {
 public:
  using Ready = std::function<void(std::string piece, bool done)>;
  virtual ~BodySource() = default;
  // Called once, after the head has gone out.
  virtual void Start() = 0;
  // Asks for the next piece. `ready` is called exactly once, from any thread, with
  // what is there (never empty unless done) or with done when the body is complete.
  virtual void Pull(Ready ready) = 0;
  // Called once, on a worker, when the connection is gone or the body complete; may
  // wait for the producer to end.
  virtual void Release() = 0;
};

class Response {
 public:
  int status = -1;
  Headers headers;
  std::string body;

  // A name or value holding a line break is dropped: it would end the header early.
  void set_header(std::string_view name, std::string value) {
    if (name.find_first_of("\r\n") != std::string_view::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return;
    headers.emplace(std::string(name), std::move(value));
  }
  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(std::string_view name) const;
  void set_content(std::string text, std::string_view type);
  void set_content(const char* data, size_t size, std::string_view type);
  // A body of the given length, produced on a worker in pieces while it is sent.
  void set_content_provider(size_t length, std::string_view type, ContentProvider provider);
  // A body of unknown length, sent chunked as the source produces it.
  void set_stream(std::string_view type, std::shared_ptr<BodySource> source);

  size_t content_length = 0;  // of the provider's body
  ContentProvider provider;
  std::shared_ptr<BodySource> stream;
};

using Handler = std::function<void(Request&, Response&)>;

inline constexpr size_t kMaxJSONBody = 2 * 1024 * 1024;
// The most of a body an image upload reads; the rest is read and dropped.
inline constexpr size_t kMaxUploadRead = 12 * 1024 * 1024 + 1;
// How much of a body is read in all, kept and dropped, before the connection is cut.
inline constexpr size_t kMaxDrain = 64 * 1024 * 1024;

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
  // Open routes are answered on the server's I/O thread, so their handlers answer
  // from memory without waiting; every other handler runs on a worker.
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
  // The server context: every request's token derives from it, and it ends when
  // serving stops, which stops running turns as a stop request does.
  const Context& ServingContext() const { return serving_; }

  // The route table as built (read-only), so that a test can sweep every route.
  const std::vector<Route>& Routes() const { return routes_; }

  // Adds a route after construction, replacing one with the same path (tests use it
  // to exercise the frame).
  void AddRoute(Route r) {
    std::erase_if(routes_, [&](const Route& x) { return x.path == r.path; });
    routes_.push_back(std::move(r));
  }
  // Routes one request (exposed for the dispatcher and tests).
  void dispatch(Request& r, Response& w) const;
  // The first half of dispatch, run before the body is read: the security headers,
  // the Host check, the route and its token. Gives the route, or nothing when w
  // holds the answer already.
  const Route* admit(const Request& r, Response& w) const;
  // How much of a request's body to read for the route at path; the rest of a
  // longer body is read and dropped.
  size_t bodyLimit(std::string_view path) const;
  // The answer to a request the engine refused before routing (400, 413, 501).
  void refuse(int status, Response& w) const;

 private:
  Server() = default;
  void buildRoutes();
  const Route* match(std::string_view path) const;
  void staticFiles(Request& r, Response& w) const;
  void health(Request& r, Response& w) const;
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
  // Runs in progress: attaching to a session's run, the list, the page-wide stream.
  void sessionEvents(Request& r, Response& w, const std::string& id) const;
  void runsList(Request& r, Response& w) const;
  void pageEvents(Request& r, Response& w) const;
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
  Context serving_ = Context::WithCancel(Context::Background());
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
