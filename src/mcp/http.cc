/*
 * Sends each JSON-RPC message as one HTTP POST and picks the matching response out of the answer.
 * A request takes a fresh id, post adds the headers and the session id, and the answer's content
 * type then decides between parsing one JSON body and scanning an event stream line by line. The
 * mutex covers only the id counter, the session id and the recorded error. It is released before
 * anything is sent or read, so exchanges on several threads can overlap.
 */
#include "mcp/http.h"

#include "base/text.h"

namespace velk::mcp {

namespace {

// The canonical form of a header name: "mcp-session-id" -> "Mcp-Session-Id".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A dash makes the next character start a new word: "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

// Sets a header, replacing an earlier one of the same (case-insensitive) name.
void setHeader(std::vector<http::Header>& headers, std::string_view name, std::string value) {
  std::string canon = canonicalHeader(name);
  for (auto& h : headers) {
    if (h.name == canon) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(canon), std::move(value)});
}

// Reads an event stream line by line (without the line feed).
class lineReader {
 public:
  explicit lineReader(http::Response& body) : body_(body) {}

  // The next line, std::nullopt at the end of the body; an error for a failed
  // read or a line over the limit.
  Result<std::optional<std::string>> next() {
    for (;;) {
      // Bytes before scan_ are known to hold no line feed, so a line spread over many chunks is
      // not searched again from its start.
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scan_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scan_ = buf_.size();
      // Bounds the memory used: the buffer can pass the limit by at most one chunk before this
      // stops it.
      if (buf_.size() > kMaxSSELine)
        return velk::Err(ErrorKind::kTooLarge, "MCP event stream line longer than 8 MiB");
      if (eof_) {
        // A last line without a line feed is still handed out; the call after it finds the buffer
        // empty and reports the end.
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scan_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      char chunk[64 << 10];
      auto n = body_.Read(chunk, sizeof chunk);
      if (!n) return velk::Err(n.error());
      if (*n == 0) eof_ = true;
      buf_.append(chunk, *n);
    }
  }

 private:
  http::Response& body_;
  std::string buf_;
  size_t scan_ = 0;
  bool eof_ = false;
};

}  // namespace

httpClient::httpClient(std::string name, std::string url,
                       std::map<std::string, std::string> headers)
    : name_(std::move(name)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      http_(http::Options{.bypass_proxy_for_loopback = true}) {}

std::shared_ptr<httpClient> newHTTPClient(const std::string& name, const std::string& url,
                                          const std::map<std::string, std::string>& headers) {
  return std::make_shared<httpClient>(name, url, headers);
}

// A recorded error stays after later successes; only another transport failure replaces it. HTTP
// error statuses and JSON-RPC errors are not recorded here.
velk::Status httpClient::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return velk::Err(*err_);
  return {};
}

std::string httpClient::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

Result<std::unique_ptr<http::Response>> httpClient::post(const Context& ctx,
                                                         const std::string& message) {
  http::Request req;
  req.method = "POST";
  req.url = url_;
  setHeader(req.headers, "Content-Type", "application/json");
  setHeader(req.headers, "Accept", "application/json, text/event-stream");
  // Order matters, as setHeader replaces: configured headers override the two defaults above, and
  // a session id from the server overrides a configured one.
  for (const auto& [k, v] : headers_) setHeader(req.headers, k, v);
  if (std::string sid = SessionID(); !sid.empty()) setHeader(req.headers, "Mcp-Session-Id", sid);
  req.body = message;
  auto resp = http_.Send(ctx, req);
  if (!resp) {
    std::lock_guard lock(mu_);
    err_ = resp.error();
    return velk::Err(resp.error());
  }
  // Runs for any status, before request looks at it. An answer without the header leaves the
  // stored id as it was.
  if (std::string sid = (*resp)->header("Mcp-Session-Id"); !sid.empty()) {
    std::lock_guard lock(mu_);
    session_id_ = std::move(sid);
  }
  return resp;
}

Result<std::string> httpClient::request(const Context& ctx, const std::string& method,
                                        const OJson& params) {
  int64_t id;
  {
    // Ids start at 1 because encodeRequest leaves out an id of 0, which marks a notification. The
    // lock must end before post, which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    id = ++last_id_;
  }
  // The whole exchange, reading the answer included, has one time limit.
  Context exchange = Context::WithTimeout(ctx, kExchangeTimeout);
  auto resp = post(exchange, encodeRequest(id, method, params));
  if (!resp) return velk::Err(resp.error());
  http::Response& r = **resp;
  if (r.status() < 200 || r.status() >= 300) {
    // A failed read of the error body is ignored so that the status still gets reported. A 404
    // with the body "not found\n" gives "MCP HTTP 404: not found".
    std::string body;
    (void)r.ReadAll(body, kMaxErrorBody);
    return velk::Err(Str("MCP HTTP ", r.status(), ": ", TrimSpace(body)));
  }
  // Searched for rather than compared whole, since the value may carry parameters such as a
  // charset.
  if (r.header("Content-Type").find("text/event-stream") != std::string::npos)
    return readSSE(r, id);
  std::string body;
  if (auto st = r.ReadAll(body, kMaxJSONBody); !st) return velk::Err(st.error());
  auto msg = parseResponsePrefix(body);
  if (!msg) return velk::Err(msg.error());
  if (msg->has_error) return velk::Err("MCP " + method + ": " + msg->error.message);
  return std::move(msg->result);
}

// Id 0 and null params leave both members out of the message. The outcome is dropped, but post
// still records a transport error and stores a session id.
void httpClient::notify(const Context& ctx, const std::string& method) {
  (void)post(Context::WithTimeout(ctx, kExchangeTimeout), encodeRequest(0, method, OJson()));
}

Result<std::string> readSSE(http::Response& body, int64_t id) {
  lineReader lines(body);
  for (;;) {
    auto line = lines.next();
    if (!line) return velk::Err(line.error());
    if (!*line) return velk::Err("MCP stream ended without a response");
    std::string text = TrimSpace(**line);
    if (!text.starts_with("data:")) continue;
    auto msg = parseResponse(TrimSpace(std::string_view(text).substr(5)));
    // Anything that does not parse or carries another id is passed over, so other messages may
    // come first. Waiting for id 3, a message with id 2 is skipped and {"id":3,"result":{}}
    // returns "{}".
    if (!msg || msg->id != id) continue;
    if (msg->has_error) return velk::Err(msg->error.message);
    return std::move(msg->result);
  }
}

}  // namespace velk::mcp
