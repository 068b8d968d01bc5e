/*
 * Sends HTTP requests through libcurl and hands back answers whose bodies are read as they arrive.
 * Send checks the headers, loads the library and calls sendOnce for each hop, with redirectFor
 * building the next request. sendOnce takes a Handle from the pool, starts the transfer and pumps
 * it until the headers are in; after that, Read pumps the same transfer for body bytes on the
 * reader's thread. Closing the response returns the Handle, and its open connection, to the pool
 * shared by the client and its responses.
 */
#include "base/http_client.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/curl_lib.h"
#include "base/text.h"

namespace velk::http {

namespace {

using curl::Lib;

// One easy handle with the multi handle that drives it. The multi handle holds the
// connection cache, so reusing the pair reuses its warm connection.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // curl keeps a pointer to this buffer for as long as the option is set, so it lives beside the
  // easy handle.
  char errbuf[CURL_ERROR_SIZE] = {};

  Handle() : easy(Lib().easy_init()), multi(Lib().multi_init()) {}
  ~Handle() {
    // The easy handle goes first, as libcurl asks; by then Impl::close has taken it off the multi
    // handle.
    Lib().easy_cleanup(easy);
    Lib().multi_cleanup(multi);
  }
};

// Folds ASCII letters only, whatever the locale, which is enough for header names, schemes and
// host names.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool hasHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (equalFold(h.name, name)) return true;
  return false;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A parsed URL: the absolute form and the origin it belongs to.
struct Url {
  std::string full;
  std::string scheme, host, port;

  // Ports compare as text because parseUrl fills in the scheme's default: https without a port and
  // https with :443 both carry "443" and match.
  bool sameOrigin(const Url& o) const {
    return scheme == o.scheme && equalFold(host, o.host) && port == o.port;
  }
};

// Parses `ref` relative to `base` (an absolute URL); `base` empty parses `ref` alone.
std::optional<Url> parseUrl(const std::string& base, const std::string& ref) {
  CURLU* u = Lib().url();
  if (!u) return std::nullopt;
  std::optional<Url> out;
  auto part = [u](CURLUPart what, unsigned flags, std::string& into) {
    char* v = nullptr;
    if (Lib().url_get(u, what, &v, flags) != CURLUE_OK) return false;
    into = v;
    // The string was allocated by libcurl and must be released with its own free.
    Lib().free(v);
    return true;
  };
  // Setting a second URL on a handle that already has one resolves it against the first: /x/y
  // followed by z gives /x/z. An absolute ref replaces the base.
  bool ok = (base.empty() || Lib().url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
            Lib().url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK;
  Url r;
  if (ok && part(CURLUPART_URL, 0, r.full) && part(CURLUPART_SCHEME, 0, r.scheme) &&
      part(CURLUPART_HOST, 0, r.host) && part(CURLUPART_PORT, CURLU_DEFAULT_PORT, r.port))
    out = std::move(r);
  Lib().url_cleanup(u);
  return out;
}

void dropHeaders(std::vector<Header>& hs, std::initializer_list<std::string_view> names) {
  std::erase_if(hs, [&](const Header& h) {
    for (auto n : names)
      if (equalFold(h.name, n)) return true;
    return false;
  });
}

// CURLOPT_NOPROXY overrides the environment, so the user's list is carried over and the loopback
// names are added to it. A lone "*" is returned unchanged, because curl reads it as "no proxy for
// any host" only when it stands alone.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string v = env ? env : "";
  if (TrimSpace(v) == "*") return "*";
  if (!v.empty()) v += ",";
  return v + "localhost,127.0.0.1,::1";
}

}  // namespace

// Idle handles, kept for their open connections. Each response holds a shared_ptr to the pool, so
// it can give its handle back even after the Client is gone.
struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
  size_t max_idle = 4;

  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle returned last goes out first, as its connection is the least likely to have
        // been closed by the server meanwhile.
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    // Either init may have failed; the destructor then cleans up the half that exists, and
    // sendOnce reports the null.
    if (!h->easy || !h->multi) return nullptr;
    return h;
  }

  void give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    // Beyond max_idle the handle is destroyed and its connections close with it; a max_idle of 0
    // turns reuse off.
    if (idle.size() < max_idle) idle.push_back(std::move(h));
  }
};

// The state of one transfer. curl holds raw pointers to this object, its body and its header list
// while the transfer runs, so it stays at one heap address and may be destroyed only after close.
struct Response::Impl {
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Handle> h;
  Context ctx = Context::Background();
  uint64_t wake_id = 0;
  bool attached = false;
  std::string method, url;
  // CURLOPT_POSTFIELDS does not copy, so the request body is kept here until the transfer is over.
  std::string body;
  curl_slist* slist = nullptr;

  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  // Body bytes received and not yet read: buf[pos:].
  std::string buf;
  size_t pos = 0;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // The first failure, kept so that later reads return it again instead of looking like the end of
  // the body.
  std::optional<Error> err;

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    // The buffer is emptied only once all of it was read, which keeps its memory for reuse and
    // leaves unread bytes in place.
    if (self->pos == self->buf.size()) {
      self->buf.clear();
      self->pos = 0;
    }
    self->buf.append(data, size * n);
    // Returning any other count would make curl abort the transfer.
    return size * n;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    static_cast<Impl*>(p)->headerLine(std::string_view(data, size * n));
    return size * n;
  }

  void headerLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) answer is followed by the real one.
      headers.clear();
      headers_done = false;
      // The number after the first space is the status: "HTTP/1.1 404 Not Found" gives 404, and a
      // line without a space gives 0.
      size_t sp = line.find(' ');
      status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1)).c_str());
      return;
    }
    if (headers_done) return;  // trailers
    std::string_view t = trimLine(line);
    if (t.empty()) {
      // A blank line ends a header block, but below 200 it ends only an interim answer, so the
      // wait for the real one goes on.
      if (status >= 200) headers_done = true;
      return;
    }
    // A line that starts with a blank continues the previous value: "X: a" followed by " b"
    // becomes "a b". The raw line is tested because t has lost its leading blanks.
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().value += " ";
      headers.back().value += t;
      return;
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return;
    headers.push_back(Header{std::string(trimLine(t.substr(0, colon))),
                             std::string(trimLine(t.substr(colon + 1)))});
  }

  Error wrap(const Error& e) const { return Wrap(method + " " + url, e); }

  Status fail(Error e) {
    err = std::move(e);
    return Err(*err);
  }

  void collect() {
    int left = 0;
    // Messages belong to the multi handle and do not outlive the transfer's removal from it, so
    // the result is copied out at once.
    while (CURLMsg* m = Lib().multi_info_read(h->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
  }

  // Runs the transfer until `ready()` holds, the transfer ends, or the context ends.
  template <typename Ready>
  Status pump(Ready ready) {
    for (;;) {
      // The order of these checks matters. An earlier error or an ended context wins even over
      // bytes already buffered, while those bytes win over a failed transfer, so a reader gets
      // what arrived before it sees the error.
      if (err) return Err(*err);
      if (ctx.Done()) return fail(ctx.Err().error());
      if (ready()) return {};
      if (finished) {
        if (result != CURLE_OK) {
          // The error buffer usually says more than the general text for the code, but curl may
          // leave it empty.
          std::string msg = h->errbuf[0] ? h->errbuf : Lib().easy_strerror(result);
          return fail(Error{ErrorKind::kOther, msg});
        }
        // Success here can also mean that the transfer ended before ready held, so callers test
        // their own condition afterwards.
        return {};
      }
      int running = 0;
      CURLMcode mc = Lib().multi_perform(h->multi, &running);
      if (mc != CURLM_OK) return fail(Error{ErrorKind::kOther, Lib().multi_strerror(mc)});
      collect();
      if (ready() || finished) continue;
      // Woken early by data, by curl's own timers or by curl_multi_wakeup from the
      // context's OnDone callback.
      Lib().multi_poll(h->multi, nullptr, 0, 1000, nullptr);
    }
  }

  // May be called repeatedly: h is empty after the first time. Buffered bytes and err stay as they
  // were.
  void close() {
    if (!h) return;
    // Must come before the handle is given back, or an ending context could wake a multi handle
    // that already serves another request or is gone.
    if (wake_id) ctx.Unregister(wake_id);
    wake_id = 0;
    if (attached) Lib().multi_remove_handle(h->multi, h->easy);
    attached = false;
    // The list is freed only after the transfer has left the multi handle, since curl uses it
    // without copying.
    Lib().slist_free_all(slist);
    slist = nullptr;
    // Detach our callbacks' data before the handle goes back to the pool.
    Lib().easy_reset(h->easy);
    pool->give(std::move(h));
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() { Close(); }

int Response::status() const { return impl_->status; }
const std::vector<Header>& Response::headers() const { return impl_->headers; }

std::string Response::header(std::string_view name) const {
  for (const auto& h : impl_->headers)
    if (equalFold(h.name, name)) return h.value;
  return "";
}

Result<size_t> Response::Read(char* buf, size_t n) {
  auto* im = impl_.get();
  // After a close without an error, a read reports the end of the body. Zero is also the answer to
  // n == 0, so callers should ask for at least one byte.
  if (!im->h && !im->err) return size_t{0};
  if (n == 0) return size_t{0};
  auto st = im->pump([im] { return im->pos < im->buf.size(); });
  if (!st) return std::unexpected(st.error());
  size_t avail = im->buf.size() - im->pos;
  if (avail == 0) {
    // The whole body was read: the connection can serve the next request now.
    im->close();
    return size_t{0};
  }
  // With 10 bytes buffered and n of 4, three calls give 4, 4 and 2; only the next one pumps the
  // transfer again.
  size_t k = std::min(avail, n);
  std::memcpy(buf, im->buf.data() + im->pos, k);
  im->pos += k;
  return k;
}

// Appends to out. Reaching limit is a success like the end of the body, so the two look the same
// to the caller, and in the first case the transfer stays open until Close.
Status Response::ReadAll(std::string& out, size_t limit) {
  size_t got = 0;
  char tmp[16384];
  while (got < limit) {
    auto n = Read(tmp, std::min(sizeof tmp, limit - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(tmp, *n);
    got += *n;
  }
  return {};
}

void Response::Close() {
  if (impl_) impl_->close();
}

Client::Client(Options options) : options_(options), pool_(std::make_shared<Pool>()) {
  pool_->max_idle = options_.max_idle;
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::sendOnce(const Context& ctx, const Request& req) {
  auto im = std::make_unique<Response::Impl>();
  im->pool = pool_;
  im->ctx = ctx;
  im->method = req.method;
  im->url = req.url;
  // Tested before a handle is taken, so an ended context costs no connection.
  if (ctx.Done()) return Err(im->wrap(ctx.Err().error()));
  im->h = pool_->take();
  if (!im->h) return Err(im->wrap(Error{ErrorKind::kOther, "cannot create a curl handle"}));
  CURL* e = im->h->easy;
  // A pooled handle may still have the message of its previous request here; easy_reset does not
  // clear it.
  im->h->errbuf[0] = 0;

  Lib().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  Lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Lib().easy_setopt(e, CURLOPT_ERRORBUFFER, im->h->errbuf);
  Lib().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Without this, a proxy's answer to CONNECT would reach onHeader and be taken for the server's
  // answer.
  Lib().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::onBody);
  Lib().easy_setopt(e, CURLOPT_WRITEDATA, im.get());
  Lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::onHeader);
  Lib().easy_setopt(e, CURLOPT_HEADERDATA, im.get());
  std::string noproxy;
  if (options_.bypass_proxy_for_loopback) {
    noproxy = noProxyList();
    Lib().easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());  // copied by curl
  }

  if (req.method == "GET") {
    Lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    Lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST needs no custom name because setting the post fields implies it. Other methods, such as
    // PUT, replace only the word in the request line and send a body the same way.
    if (req.method != "POST") Lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body || req.method == "POST") {
      im->body = req.body.value_or("");
      // The explicit size lets the body contain zero bytes; a POST without a body is sent with
      // length 0.
      Lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(im->body.size()));
      Lib().easy_setopt(e, CURLOPT_POSTFIELDS, im->body.data());
    }
  }

  // The caller's headers in order; "Name;" is curl's form for an empty value and
  // "Name:" removes a header curl would add by itself.
  for (const auto& hd : req.headers) {
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    im->slist = Lib().slist_append(im->slist, line.c_str());
  }
  // Stops curl from adding its own Accept, Expect or form Content-Type, so the server sees these
  // only when the caller set them.
  if (!hasHeader(req.headers, "Accept")) im->slist = Lib().slist_append(im->slist, "Accept:");
  if (!hasHeader(req.headers, "Expect")) im->slist = Lib().slist_append(im->slist, "Expect:");
  if (req.body && !hasHeader(req.headers, "Content-Type"))
    im->slist = Lib().slist_append(im->slist, "Content-Type:");
  Lib().easy_setopt(e, CURLOPT_HTTPHEADER, im->slist);

  CURLMcode mc = Lib().multi_add_handle(im->h->multi, e);
  if (mc != CURLM_OK) {
    Error err = im->wrap(Error{ErrorKind::kOther, Lib().multi_strerror(mc)});
    im->close();
    return Err(err);
  }
  im->attached = true;
  CURLM* multi = im->h->multi;
  // The callback may run on another thread, and curl_multi_wakeup is the multi call made for that.
  // A wakeup that comes before the poll is not lost: the next poll returns at once.
  im->wake_id = ctx.OnDone([multi] { Lib().multi_wakeup(multi); });

  Response::Impl* raw = im.get();
  // Waits for the headers only; the body follows as the caller reads.
  auto st = raw->pump([raw] { return raw->headers_done; });
  if (st && !raw->headers_done)
    st = raw->fail(Error{ErrorKind::kOther, "no answer from the server"});
  if (!st) {
    raw->close();
    return Err(raw->wrap(st.error()));
  }
  // Moving the pointer leaves the Impl where it is, so the addresses given to curl remain valid.
  return std::unique_ptr<Response>(new Response(std::move(im)));
}

namespace {

constexpr int kMaxRedirects = 10;
// A redirect's own body is read to its end (so the connection can be reused) when
// it is announced as at most this long; otherwise the connection is dropped.
constexpr size_t kMaxRedirectBody = 64 * 1024;

// The request that follows a redirect answer; nothing when the answer is final, an
// error when its location cannot be followed.
std::optional<Result<Request>> redirectFor(const Response& resp, const Request& req) {
  int code = resp.status();
  // Other 3xx codes, such as 304, are answers for the caller.
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return std::nullopt;
  std::string location = resp.header("Location");
  if (location.empty()) return std::nullopt;  // nothing to follow: the answer is final
  auto from = parseUrl("", req.url);
  auto to = parseUrl(req.url, location);
  if (!from || !to)
    return Err(Error{ErrorKind::kOther, "invalid redirect location " + Quote(Clip(location))});
  // libcurl may also support schemes such as file and ftp, so a server must not be able to choose
  // one.
  if (!equalFold(to->scheme, "http") && !equalFold(to->scheme, "https"))
    return Err(Error{ErrorKind::kOther,
                     "redirect to a location that is not HTTP: " + Quote(Clip(to->full))});
  Request next;
  next.url = to->full;
  next.method = req.method;
  next.headers = req.headers;
  // As browsers do: 301 and 302 turn a POST into a GET, 303 turns every method but
  // GET and HEAD into a GET; the body and the headers describing it are dropped.
  // 307 and 308 repeat the request as it was.
  bool to_get = ((code == 301 || code == 302) && req.method == "POST") ||
                (code == 303 && req.method != "GET" && req.method != "HEAD");
  // A POST answered with 302 becomes a GET without a body; a PUT answered with 302 stays a PUT
  // with its body, but with 303 it becomes a GET.
  if (to_get) {
    next.method = "GET";
    dropHeaders(next.headers,
                {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"});
  } else {
    next.body = req.body;
  }
  // Credentials and the session a server handed out belong to that server alone.
  if (!from->sameOrigin(*to))
    dropHeaders(next.headers, {"Authorization", "Cookie", "Mcp-Session-Id"});
  return next;
}

}  // namespace

Result<std::unique_ptr<Response>> Client::Send(const Context& ctx, const Request& req) {
  for (const auto& hd : req.headers) {
    // A line break in a name or value would start another header line, and a colon in the name
    // would move the split between the two.
    auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (hd.name.empty() || bad(hd.name) || hd.name.find(':') != std::string::npos || bad(hd.value))
      return Err(Wrap(req.method + " " + req.url,
                      Error{ErrorKind::kInvalid, "invalid header " + Quote(Clip(hd.name))}));
  }
  // Must come before sendOnce and redirectFor, which reach the library through Lib.
  if (auto lib = curl::Load(); !lib) return Err(Wrap(req.method + " " + req.url, lib.error()));
  // The request of the current hop; a redirect makes a new one.
  const Request* cur = &req;
  Request hop;
  for (int redirects = 0;; ++redirects) {
    auto resp = sendOnce(ctx, *cur);
    if (!resp) return resp;
    auto next = redirectFor(**resp, *cur);
    if (!next) return resp;
    std::string where = cur->method + " " + cur->url;
    if (!*next) return Err(Wrap(where, next->error()));
    // Ten redirects are followed, so up to eleven requests are sent; a redirect in the eleventh
    // answer is the error.
    if (redirects == kMaxRedirects)
      return Err(Wrap(
          where, Error{ErrorKind::kOther, Str("stopped after ", kMaxRedirects, " redirects")}));
    std::string cl = (*resp)->header("Content-Length");
    // The limit of six characters keeps atol from overflowing on a huge length. 65536 is read to
    // its end, 70000 is not.
    if (!cl.empty() && cl.size() <= 6 && std::atol(cl.c_str()) <= long{kMaxRedirectBody}) {
      std::string ignored;
      (void)(*resp)->ReadAll(ignored, kMaxRedirectBody);
    }
    // Returns the handle to the pool before the next hop asks for one, so that hop can use the
    // same connection.
    resp->reset();
    // next is a full copy of what it needs, so hop may be overwritten even while cur points at it.
    hop = std::move(**next);
    cur = &hop;
  }
}

// The views lead to string literals and stay valid for the whole run. A code not listed, such as
// 299 or 306, gives an empty text.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace velk::http
