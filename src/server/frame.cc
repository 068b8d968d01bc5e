// The frame every endpoint stands in: routing, access checks, security headers,
// the front end's files and the JSON conventions.
#include <malloc.h>

#include <algorithm>
#include <cctype>

#include "base/ids.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "server/server.h"

namespace velk::server {

namespace {

// With this policy the page may load scripts only as files from its own origin, so an inline
// script would not run, while inline styles and data: images do work.
constexpr const char* kCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'";

// Whether an If-None-Match header names the tag (a list of tags, weak ones included, or
// "*").
bool etagMatches(std::string_view header, std::string_view tag) {
  // Dropping the weak prefix makes this a weak comparison: against the tag "ab", the list W/"ab",
  // "cd" matches on its first entry. Splitting at commas is enough because the tags made by etag
  // are quoted hex and hold none.
  for (const auto& part : Split(header, ",")) {
    std::string one = TrimSpace(part);
    if (one.starts_with("W/")) one.erase(0, 2);
    if (one == "*" || one == tag) return true;
  }
  return false;
}

// The last dot decides, so app.min.js counts as .js, and the match is case-sensitive. As answers
// also carry nosniff, a browser will not guess a better type, so a new kind of front-end file
// needs its own entry here.
const char* contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ttf") return "font/ttf";
  return "application/octet-stream";
}

// The value of a parameter of a header such as Content-Type or Content-Disposition
// (`name=value` or `name="value"`), or nothing.
std::optional<std::string> headerParam(std::string_view header, std::string_view name) {
  // The search starts after the first semicolon, so the media type or disposition itself is not
  // taken for a parameter. Keys are lowercased before the comparison, so name has to be passed in
  // lower case.
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = ToLower(TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string value;
    size_t used = 0;
    // Inside quotes a semicolon is ordinary text and a backslash takes the next character
    // literally: "a;b" gives a;b. used then points just past the closing quote; when that quote is
    // missing it is one past the end, which is why it is clamped before the next search.
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      used = i + 1;
    } else {
      used = std::min(rest.find(';'), rest.size());
      value = TrimSpace(rest.substr(0, used));
    }
    if (key == name) return value;
    size_t next = rest.find(';', std::min(used, rest.size()));
    if (next == std::string_view::npos) return std::nullopt;
    // rest is a view into header, so the pointer difference turns the position back into an offset
    // in the whole header.
    pos = static_cast<size_t>(rest.data() + next - header.data());
  }
  return std::nullopt;
}

}  // namespace

// Orders names without regard to case, so Content-Type and content-type are the same key; when one
// name is a prefix of the other, the shorter comes first. The casts matter because tolower is
// undefined for negative char values.
bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])));
    auto y = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[i])));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// An absent header and an empty one both come back as an empty string, so callers cannot tell them
// apart here.
std::string HttpRequest::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::string HttpRequest::get_param_value(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

bool HttpRequest::is_multipart_form_data() const {
  return ToLower(get_header_value("Content-Type")).starts_with("multipart/form-data");
}

namespace {

// Hands a multipart form held in memory to the callbacks, part by part. False when
// it is malformed or cut off, or a callback stopped.
bool readParts(const HttpRequest& req, const MultipartContentHeader& header,
               const ContentReceiver& receive) {
  auto boundary = headerParam(req.get_header_value("Content-Type"), "boundary");
  // RFC 2046 allows a boundary of at most 70 characters. An empty one would turn any line that
  // begins with two dashes into a boundary.
  if (!boundary || boundary->empty() || boundary->size() > 70) return false;
  const std::string dash = "--" + *boundary;
  // The line break before a boundary belongs to the boundary and not to the part, so searching for
  // delim keeps it out of the content.
  const std::string delim = "\r\n" + dash;
  std::string_view body = req.body;
  // The first boundary line; a preamble before it is ignored.
  size_t at = body.starts_with(dash) ? 0 : body.find(delim);
  if (at == std::string_view::npos) return false;
  // From here on, at stands just past a boundary's text. With boundary ab that is 4 bytes past the
  // start when the body opens with --ab, or 6 past the match when a line break comes first.
  at += body.starts_with(dash) && at == 0 ? dash.size() : delim.size();
  for (;;) {
    std::string_view rest = body.substr(at);
    if (rest.starts_with("--")) return true;  // the closing boundary
    // The rest of the boundary line (transport padding is allowed).
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return false;
    for (char c : rest.substr(0, eol))
      if (c != ' ' && c != '\t') return false;
    rest.remove_prefix(eol + 2);
    auto head_end = rest.find("\r\n\r\n");
    size_t head_len = head_end;
    if (rest.starts_with("\r\n")) head_end = 0, head_len = 0;  // a part without headers
    if (head_end == std::string_view::npos) return false;
    MultipartFormData part;
    for (const auto& line : Split(rest.substr(0, head_len), "\r\n")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) return false;
      std::string key = ToLower(TrimSpace(std::string_view(line).substr(0, colon)));
      std::string value = TrimSpace(std::string_view(line).substr(colon + 1));
      if (key == "content-type") {
        part.content_type = value;
      } else if (key == "content-disposition") {
        if (!ToLower(value).starts_with("form-data")) return false;
        part.name = headerParam(value, "name").value_or("");
        part.filename = headerParam(value, "filename").value_or("");
      }
    }
    // Without headers only the blank line's two bytes are skipped; otherwise the headers and the
    // four bytes that end them.
    rest.remove_prefix(head_end == 0 && head_len == 0 ? 2 : head_end + 4);
    auto end = rest.find(delim);
    if (end == std::string_view::npos) return false;  // cut off
    if (!header(part)) return false;
    // The header callback runs first and may stop the form. The content then arrives in one call,
    // since the body is already in memory; an empty part gets its header call but no receive call.
    if (end > 0 && !receive(rest.data(), end)) return false;
    at = static_cast<size_t>(rest.data() + end - body.data()) + delim.size();
  }
}

}  // namespace

// Both readers hold req by reference, so the request must outlive the reader and stay where it is.
// The body is looked at only when a reader is called, so the reader can be made before the body
// has arrived.
ContentReader ContentReader::Of(const HttpRequest& req) {
  auto whole = [&req](const ContentReceiver& receive) {
    return req.body.empty() || receive(req.body.data(), req.body.size());
  };
  return ContentReader(
      whole, [&req, whole](const MultipartContentHeader& header, const ContentReceiver& receive) {
        // If the request is not a multipart form, the header callback is not used and the body
        // goes to receive as it is.
        return req.is_multipart_form_data() ? readParts(req, header, receive) : whole(receive);
      });
}

std::string Request::ReadBody(size_t limit, bool* truncated) const {
  if (truncated) *truncated = false;
  // The server may have kept only the start of a longer body.
  bool over = http.body_size > limit || !http.body_complete;
  // Without a reader, the part of the body already held in memory is cut to the limit directly.
  if (!body_reader) {
    if (truncated) *truncated = over || http.body.size() > limit;
    return http.body.substr(0, limit);
  }
  std::string body;
  auto sink = [&](const char* data, size_t len) {
    // body never grows past limit, so this cannot wrap. With a limit of 10 and 8 bytes held, a
    // piece of 5 adds 2 and marks the body as over; later pieces find no room and are dropped
    // whole.
    size_t room = limit - body.size();
    if (len > room) {
      body.append(data, room);
      over = true;
      return true;  // the rest is dropped
    }
    body.append(data, len);
    return true;
  };
  // A multipart body's part contents make up the body (a JSON route refuses it as
  // invalid JSON).
  if (http.is_multipart_form_data())
    (*body_reader)([](const MultipartFormData&) { return true; }, sink);
  else
    (*body_reader)(sink);
  if (truncated) *truncated = over;
  return body;
}

std::string Response::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

void Response::set_content(std::string text, std::string_view type) {
  body = std::move(text);
  headers.erase(std::string("Content-Type"));
  set_header("Content-Type", std::string(type));
}

void Response::set_content(const char* data, size_t size, std::string_view type) {
  set_content(std::string(data, size), type);
}

// HttpServer calls the provider after the handler has returned, on worker threads and in pieces of
// at most 64 KiB: 150000 bytes are asked for as 65536, 65536 and 18928. What the provider captures
// must therefore live on by itself. A false result or an empty piece closes the connection with
// the answer cut short.
void Response::set_content_provider(size_t length, std::string_view type, ContentProvider fn) {
  body.clear();
  content_length = length;
  provider = std::move(fn);
  headers.erase(std::string("Content-Type"));
  set_header("Content-Type", std::string(type));
}

// A stream is sent chunked, without a length, and takes precedence over a provider or a body.
// HttpServer starts it once the head is written and releases it on a worker when it ends or the
// connection closes.
void Response::set_stream(std::string_view type, std::shared_ptr<BodySource> source) {
  body.clear();
  stream = std::move(source);
  headers.erase(std::string("Content-Type"));
  set_header("Content-Type", std::string(type));
}

static void replaceHeader(Response& w, const char* key, const std::string& value) {
  w.headers.erase(std::string(key));
  w.set_header(key, value);
}

// Existing values are replaced, so running this again on the same answer does no harm. Code that
// starts over with a fresh Response has to call it again.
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

// The text is sent as given and not checked, so the caller must pass complete JSON without a final
// newline.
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

// Answers in plain text, unlike the JSON errors. It sets nosniff itself, so the header is there
// even if setSecurityHeaders has not run.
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

// The loop has no early exit, so its duration does not show how many leading characters match;
// volatile keeps the compiler from adding one. Only a difference in length returns at once. Two
// empty strings count as equal, so the expected token must not be empty.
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
    // host is reused: after either branch it holds just the port with its colon, or nothing, while
    // name holds the host name, brackets included.
    host = rest;
  } else {
    // An IPv6 address without brackets, such as ::1, is split at its first colon, which leaves an
    // empty name that is refused below.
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

// The page and the token are obtained before the server is built, so a failure leaves nothing half
// made. cfg is kept as a plain pointer and must stay valid for as long as the server uses it.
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
  // This is how the page learns the token that admit expects back in X-VELK-Token.
  s->index_ = ReplaceAll(*page, "__VELK_TOKEN__", s->token_);
  s->buildRoutes();
  return s;
}

void Server::LogStart(const std::string& address) const {
  log::Print("VELK client ready on http://" + address);
}

// The handlers capture this, and HttpServer keeps pointers to routes while requests run, so the
// server must not move and the table must not change once serving has begun. A kOpen handler runs
// on the I/O thread without its body being read, so it must not block.
void Server::buildRoutes() {
  using A = Route::Access;
  auto bind = [this](void (Server::*fn)(Request&, Response&) const) {
    return [this, fn](Request& r, Response& w) { (this->*fn)(r, w); };
  };
  // A path ending in a slash matches everything below it; any other matches exactly. Order has no
  // effect, as match takes the longest hit. An unknown path such as /api/x falls to "/" and so
  // ends in staticFiles.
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
      {"/api/runs", A::kToken, bind(&Server::runsList)},
      {"/api/events", A::kToken, bind(&Server::pageEvents)},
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
    // For /api/sessions/42 both "/" and "/api/sessions/" hit, and the second wins with 14
    // characters against 1.
    if (hit && (!best || rt.path.size() > best->path.size())) best = &rt;
  }
  return best;
}

// A null result means w already holds the full refusal. The security headers come first so that
// refusals carry them too. HttpServer calls this before the body is read, with no body reader in
// r, so the checks may use only the head.
const Server::Route* Server::admit(const Request& r, Response& w) const {
  setSecurityHeaders(w);
  if (!loopbackHost(r.Header("Host"))) {
    writeErr(w, 403, "forbidden host");
    return nullptr;
  }
  const Route* rt = match(r.Path());
  if (!rt) {
    notFound(w);
    return nullptr;
  }
  if (rt->access != Route::kOpen) {
    std::string presented = r.Header("X-VELK-Token");
    // The query token is for requests that cannot set a header, such as an image the page loads by
    // URL. It is looked at only when the header is empty, so it does not rescue a wrong header
    // token.
    if (presented.empty() && rt->access == Route::kUploadToken) presented = r.Query("token");
    if (!tokenEqual(presented, token_)) {
      writeErr(w, 401, "local session token is missing");
      return nullptr;
    }
  }
  return rt;
}

namespace {
constexpr uint64_t kTrimAfterBody = 256 * 1024;
}  // namespace

void Server::dispatch(Request& r, Response& w) const {
  if (const Route* rt = admit(r, w)) rt->handler(r, w);
  // A large JSON body is parsed into many small blocks, freed by now but kept by the
  // allocator; handing the pages back keeps a burst of such requests from leaving the
  // process large for good. Ordinary requests are far below the threshold.
  if (r.http.body_size > kTrimAfterBody) malloc_trim(0);
}

// This is how many bytes HttpServer keeps of a body; what comes after is read and dropped. The
// match is exact, so paths below /api/uploads/ get the JSON limit.
size_t Server::bodyLimit(std::string_view path) const {
  return path == "/api/uploads" ? kMaxUploadRead : kMaxJSONBody;
}

// Used for requests turned down before admit has run, which is why it sets the security headers
// itself.
void Server::refuse(int status, Response& w) const {
  setSecurityHeaders(w);
  const char* text = status == 413   ? "request body too large"
                     : status == 501 ? "not implemented"
                                     : "bad request";
  writeErr(w, status, text);
}

void Server::health(Request&, Response& w) const {
  w.status = 200;
  w.set_content("{\"ok\":true}", "application/json");
}

// Methods other than GET and HEAD get a 404 rather than a 405. HEAD is filled in like GET, and the
// writer leaves out the body while keeping its length.
void Server::staticFiles(Request& r, Response& w) const {
  if (r.Method() != "GET" && r.Method() != "HEAD") return notFound(w);
  std::string_view name = r.Path();
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  // Both names must be answered from index_, because the copy in ui_ still holds the placeholder
  // instead of the token. The token is made anew for each server, so the browser must not store
  // the page.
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
  // The caching headers are set before this check so that a 304 carries them as well.
  if (etagMatches(r.Header("If-None-Match"), tag)) {
    w.status = 304;
    return;
  }
  w.status = 200;
  w.set_content(data->data(), data->size(), contentTypeFor(name));
}

// The hash is computed on the first request for a name and then reused, so a file's bytes must not
// change while the server lives. The lock guards the shared map, and the tag is returned as a copy
// that stays valid after it is released. The first 32 hex digits, 128 bits, are kept, inside the
// quotes HTTP requires.
std::string Server::etag(std::string_view name, std::string_view data) const {
  std::lock_guard lock(etag_mu_);
  auto it = etags_.find(name);
  if (it == etags_.end()) {
    it = etags_.emplace(std::string(name), "\"" + Sha256Hex(data).substr(0, 32) + "\"").first;
  }
  return it->second;
}

}  // namespace velk::server
