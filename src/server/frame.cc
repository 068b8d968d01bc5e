// The frame every endpoint stands in: routing, access checks, security headers,
// the front end's files and the JSON conventions.
#include <sys/socket.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "server/pool.h"
#include "server/server.h"

namespace velk::server {

namespace {

constexpr const char* kCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'";

// How much of an over-long body is read and dropped before the connection is cut.
constexpr size_t kMaxDrain = 64 * 1024 * 1024;

// The methods the HTTP library hands to our handlers; it parses TRACE, CONNECT and
// PRI as well but routes none of them, and it refuses every other method outright.
bool routedMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" ||
         m == "OPTIONS";
}

bool libraryMethod(std::string_view m) {
  return routedMethod(m) || m == "TRACE" || m == "CONNECT" || m == "PRI";
}

// An HTTP method token: one or more of the characters a token allows.
bool methodToken(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// Ends the connection once the answer is out. Used where the library has left part
// of the request unread: what follows on the connection would otherwise be taken
// for the next request. The request is marked so that the library announces the
// close itself, and the body goes out through a provider that reports failure after
// writing it, which is how the library is told to drop a connection.
void closeAfter(const httplib::Request& req, Response& res) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
  if (res.body.empty()) return;
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size(), type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

// Whether an If-None-Match header names the tag (a list of tags, weak ones included, or
// "*").
bool etagMatches(std::string_view header, std::string_view tag) {
  for (const auto& part : Split(header, ",")) {
    std::string one = TrimSpace(part);
    if (one.starts_with("W/")) one.erase(0, 2);
    if (one == "*" || one == tag) return true;
  }
  return false;
}

const char* contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ttf") return "font/ttf";
  return "application/octet-stream";
}

}  // namespace

std::string Request::ReadBody(size_t limit, bool* truncated) const {
  if (truncated) *truncated = false;
  if (!body_reader) {
    if (http.body.size() > limit) {
      if (truncated) *truncated = true;
      return http.body.substr(0, limit);
    }
    return http.body;
  }
  std::string body;
  bool over = false;
  size_t drained = 0;
  auto sink = [&](const char* data, size_t len) {
    if (over) {
      // Past the limit the rest is read and dropped, so the client still gets
      // its answer; a sender that never stops is cut off.
      drained += len;
      return drained <= kMaxDrain;
    }
    size_t room = limit - body.size();
    if (len > room) {
      body.append(data, room);
      over = true;
      drained = len - room;
      return true;
    }
    body.append(data, len);
    return true;
  };
  // The library hands a multipart body only to the two-callback form; the part
  // contents then make up the body (a JSON route refuses it as invalid JSON).
  if (http.is_multipart_form_data())
    (*body_reader)([](const httplib::MultipartFormData&) { return true; }, sink);
  else
    (*body_reader)(sink);
  if (truncated) *truncated = over;
  return body;
}

static void replaceHeader(Response& w, const char* key, const std::string& value) {
  w.headers.erase(key);
  w.set_header(key, value);
}

void setSecurityHeaders(Response& w) {
  replaceHeader(w, "X-Content-Type-Options", "nosniff");
  replaceHeader(w, "X-Frame-Options", "DENY");
  replaceHeader(w, "Referrer-Policy", "no-referrer");
  replaceHeader(w, "Content-Security-Policy", kCSP);
}

void writeJSON(Response& w, int status, const Json& value) {
  replaceHeader(w, "Content-Type", "application/json; charset=utf-8");
  replaceHeader(w, "Cache-Control", "no-store");
  w.status = status;
  w.body = Dump(value) + "\n";
}

void writeJSON(Response& w, int status, const OJson& value) {
  replaceHeader(w, "Content-Type", "application/json; charset=utf-8");
  replaceHeader(w, "Cache-Control", "no-store");
  w.status = status;
  w.body = Dump(value) + "\n";
}

void writeJSONText(Response& w, int status, std::string text) {
  replaceHeader(w, "Content-Type", "application/json; charset=utf-8");
  replaceHeader(w, "Cache-Control", "no-store");
  w.status = status;
  w.body = std::move(text);
  w.body += '\n';
}

void writeErr(Response& w, int status, std::string_view message) {
  writeJSON(w, status, Json{{"error", std::string(message)}});
}

void method(Response& w) { writeErr(w, 405, "method not allowed"); }

void notFound(Response& w) {
  replaceHeader(w, "Content-Type", "text/plain; charset=utf-8");
  replaceHeader(w, "X-Content-Type-Options", "nosniff");
  w.status = 404;
  w.body = "404 page not found\n";
}

Result<Json> readJSON(Request& r) {
  bool truncated = false;
  std::string body = r.ReadBody(kMaxJSONBody, &truncated);
  auto j = ParseJsonPrefix(body);
  if (!j) return Err(Wrap("invalid JSON", j.error()));
  return j;
}

bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool loopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name[0] == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = rest;
  } else {
    auto colon = name.find(':');
    host = colon == std::string_view::npos ? "" : name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!host.empty()) {  // ":port"
    if (host.size() < 2) return false;
    for (char c : host.substr(1))
      if (c < '0' || c > '9') return false;
  }
  std::string lower = ToLower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

Result<std::string> randomToken() { return RandomHex(32); }

Result<std::unique_ptr<Server>> Server::New(config::Config* cfg,
                                            std::shared_ptr<agent::Agent> agent,
                                            std::shared_ptr<store::Manager> store,
                                            std::shared_ptr<mcp::Manager> mcp, UiFiles ui) {
  auto page = ui("index.html");
  if (!page) return Err(ErrorKind::kNotFound, "open index.html: file does not exist");
  auto token = randomToken();
  if (!token) return Err(token.error());
  std::unique_ptr<Server> s(new Server);
  s->cfg_ = cfg;
  s->agent_ = std::move(agent);
  s->store_ = std::move(store);
  s->mcp_ = std::move(mcp);
  s->ui_ = std::move(ui);
  s->token_ = *token;
  s->index_ = ReplaceAll(*page, "__VELK_TOKEN__", s->token_);
  s->buildRoutes();
  return s;
}

void Server::LogStart(const std::string& address) const {
  log::Print("VELK client ready on http://" + address);
}

void Server::buildRoutes() {
  using A = Route::Access;
  auto bind = [this](void (Server::*fn)(Request&, Response&) const) {
    return [this, fn](Request& r, Response& w) { (this->*fn)(r, w); };
  };
  routes_ = {
      {"/", A::kOpen, bind(&Server::staticFiles)},
      {"/healthz", A::kOpen, bind(&Server::health)},
      {"/api/state", A::kToken, bind(&Server::state)},
      {"/api/setup", A::kToken, bind(&Server::setup)},
      {"/api/models", A::kToken, bind(&Server::models)},
      {"/api/skills", A::kToken, bind(&Server::skills)},
      {"/api/settings", A::kToken, bind(&Server::settings)},
      {"/api/workspace", A::kToken, bind(&Server::workspace)},
      {"/api/workspace/pick", A::kToken, bind(&Server::pickWorkspace)},
      {"/api/sessions", A::kToken, bind(&Server::sessions)},
      {"/api/sessions/", A::kToken, bind(&Server::session)},
      {"/api/permission", A::kToken, bind(&Server::permission)},
      {"/api/search", A::kToken, bind(&Server::search)},
      {"/api/mcp", A::kToken, bind(&Server::mcpStatus)},
      {"/api/mcp/reload", A::kToken, bind(&Server::mcpReload)},
      {"/api/tools", A::kToken, bind(&Server::toolsList)},
      {"/api/quit", A::kToken, bind(&Server::quitServer)},
      {"/api/uploads", A::kToken, bind(&Server::upload)},
      {"/api/uploads/", A::kUploadToken, bind(&Server::uploadFile)},
      {"/api/fs/list", A::kToken, bind(&Server::fsList)},
      {"/api/fs/read", A::kToken, bind(&Server::fsRead)},
      {"/api/fs/download", A::kToken, bind(&Server::fsDownload)},
  };
}

const Server::Route* Server::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& rt : routes_) {
    bool prefix = !rt.path.empty() && rt.path.back() == '/';
    bool hit = prefix ? path.starts_with(rt.path) : path == rt.path;
    if (hit && (!best || rt.path.size() > best->path.size())) best = &rt;
  }
  return best;
}

Status Server::WidenBacklog() const {
  // The library listens with a backlog of 5, fixed when it was compiled: a page that
  // opens more connections at once than that has the rest dropped by the kernel and
  // retried a second later. Listening again on the bound socket raises the limit.
  int sock = last_socket_;
  if (sock < 0 || ::listen(sock, SOMAXCONN) != 0) return Err(SysError("listen", "", errno));
  return {};
}

void Server::dispatch(Request& r, Response& w) const {
  setSecurityHeaders(w);
  if (!loopbackHost(r.Header("Host"))) {
    writeErr(w, 403, "forbidden host");
    return;
  }
  const Route* rt = match(r.Path());
  if (!rt) {
    notFound(w);
    return;
  }
  if (rt->access != Route::kOpen) {
    std::string presented = r.Header("X-VELK-Token");
    if (presented.empty() && rt->access == Route::kUploadToken) presented = r.Query("token");
    if (!tokenEqual(presented, token_)) {
      writeErr(w, 401, "local session token is missing");
      return;
    }
  }
  rt->handler(r, w);
}

void Server::unparsedMethod(const httplib::Request& req, Response& w) const {
  // The library stopped at the request line: the path is in the target, and the
  // headers (Host, the token) were never read. No handler takes such a method, so
  // a token route answers as it answers any method it does not accept; the open
  // routes decide for themselves from the method alone.
  setSecurityHeaders(w);
  std::string_view path = req.target;
  path = path.substr(0, path.find_first_of("?#"));
  const Route* rt = match(path);
  if (!rt) {
    notFound(w);
  } else if (rt->access != Route::kOpen) {
    method(w);
  } else {
    httplib::Request parsed;
    parsed.method = req.method;
    parsed.path = std::string(path);
    Request r{parsed, nullptr, Context::Background()};
    rt->handler(r, w);
  }
  closeAfter(req, w);
}

void Server::health(Request&, Response& w) const {
  w.status = 200;
  w.set_content("{\"ok\":true}", "application/json");
}

void Server::staticFiles(Request& r, Response& w) const {
  if (r.Method() != "GET" && r.Method() != "HEAD") return notFound(w);
  std::string_view name = r.Path();
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  if (name.empty() || name == "index.html") {
    w.set_header("Cache-Control", "no-store");
    w.status = 200;
    w.set_content(index_, "text/html; charset=utf-8");
    return;
  }
  // The front end's files are the ones the build carried in: what ui_ knows is served.
  auto data = ui_(name);
  if (!data) return notFound(w);
  // The browser keeps the file and asks again on every load ("no-cache"); the tag lets
  // it keep its copy, and the compiled script and decoded font that go with it, when
  // the bytes are the ones it has.
  const std::string tag = etag(name, *data);
  w.set_header("Cache-Control", "no-cache");
  w.set_header("ETag", tag);
  if (etagMatches(r.Header("If-None-Match"), tag)) {
    w.status = 304;
    return;
  }
  w.status = 200;
  w.set_content(data->data(), data->size(), contentTypeFor(name));
}

std::string Server::etag(std::string_view name, std::string_view data) const {
  std::lock_guard lock(etag_mu_);
  auto it = etags_.find(name);
  if (it == etags_.end()) {
    it = etags_.emplace(std::string(name), "\"" + Sha256Hex(data).substr(0, 32) + "\"").first;
  }
  return it->second;
}

void Server::Handler(httplib::Server& http) {
  http.new_task_queue = [] { return new GrowingPool(64); };
  http.set_keep_alive_timeout(2);
  http.set_tcp_nodelay(true);
  http.set_read_timeout(10, 0);
  http.set_write_timeout(60, 0);
  // Requests that the library rejects before routing (e.g. 413) still get bounded:
  // JSON bodies are capped at 2 MiB by readJSON, uploads by their own handler.
  http.set_payload_max_length(64 * 1024 * 1024);
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let
  // a second instance bind a port that is in use.
  http.set_socket_options([this](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    last_socket_ = sock;
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, Response& res) {
    // Compressing buys nothing on loopback and makes the library buffer streams.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (routedMethod(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    // TRACE, CONNECT and PRI reach this point but no handler of the library: they
    // are routed like any method, and a body they carry is never read.
    Request r{req, nullptr, Context::Background()};
    dispatch(r, res);
    closeAfter(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto plain = [this](const httplib::Request& req, Response& res) {
    Request r{req, nullptr, Context::Background()};
    dispatch(r, res);
  };
  auto reading = [this](const httplib::Request& req, Response& res,
                        const httplib::ContentReader& reader) {
    Request r{req, &reader, Context::Background()};
    dispatch(r, res);
  };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", reading);
  http.Put(".*", reading);
  http.Patch(".*", reading);
  http.Delete(".*", reading);
  http.set_error_handler([this](const httplib::Request& req, Response& res) {
    bool from_library = res.body.empty() && !res.content_provider_;
    if (res.status == 400 && from_library) {
      // The library could not parse the request. A request line that names a method
      // it does not know is answered as the route table answers a method a route
      // does not accept; anything else is a bad request. Either way the rest of the
      // request was not read, so the connection ends with the answer.
      bool request_line_ok = req.version == "HTTP/1.1" || req.version == "HTTP/1.0";
      if (request_line_ok && !req.target.empty() && methodToken(req.method) &&
          !libraryMethod(req.method)) {
        unparsedMethod(req, res);
        return;
      }
      setSecurityHeaders(res);
      writeErr(res, 400, "bad request");
      closeAfter(req, res);
      return;
    }
    setSecurityHeaders(res);
    if (from_library)
      writeErr(res, res.status, res.status == 413 ? "request body too large" : "bad request");
  });
  http.set_exception_handler([](const httplib::Request&, Response& res, std::exception_ptr) {
    setSecurityHeaders(res);
    writeErr(res, 500, "internal server error");
  });
}

}  // namespace velk::server
