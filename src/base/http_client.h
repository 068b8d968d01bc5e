// A small HTTP client over libcurl's multi interface, shared by the model-service
// client and the MCP HTTP transport.
//
// Send() posts a request and returns once the status line and headers of the answer
// are in; the body is then pulled with Read()/ReadAll() as it arrives, so a caller
// can branch on the status or Content-Type before touching the body and can stop
// reading at any point (Close(), or dropping the Response).
//
// Cancellation: every transfer is driven by the thread that calls Send()/Read(), and
// the Context given to Send() wakes that thread through curl_multi_wakeup when it
// ends, so a cancel ends even a silent transfer within milliseconds. A cancelled
// Context yields an error of kind kCancelled, an expired deadline kDeadlineExceeded,
// a transport failure kOther with curl's message. Send() prefixes its errors with
// "METHOD url: "; errors while reading the body come bare ("context canceled").
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most 10, as
// browsers follow them: 301 and 302 turn a POST into a GET and 303 turns any method
// but HEAD into a GET, each without the body; 307 and 308 repeat method and body.
// Only http and https locations are followed. When a redirect leaves the origin
// (scheme, host and port), Authorization, Cookie and Mcp-Session-Id are not sent
// on. The Response is the final answer; a 3xx without a Location is one too.
//
// Connections are reused: a Client keeps a few idle curl handles (each with its own
// connection cache) and hands one to each request exclusively. Proxy variables of
// the environment (http_proxy, https_proxy, no_proxy) are honoured;
// Options::bypass_proxy_for_loopback keeps loopback hosts off them.
//
// Threads: a Client may be used from any number of threads at once. A Response
// belongs to one thread at a time (the one reading it); it may be handed to another
// thread but never read from two at once. It must not outlive its Client's process,
// but it may outlive the Client object itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velk::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order, right after the request line and Host. The transport adds
  // only Content-Length for a body and what the connection needs; it does not add
  // Accept, Expect, User-Agent or a default Content-Type. A header with an empty
  // value is sent empty.
  std::vector<Header> headers;
  // The request body; none for a bodiless request.
  std::optional<std::string> body;
};

struct Options {
  // Never send requests for localhost, 127.0.0.1 or ::1 through a proxy from the
  // environment (its no_proxy list is kept and extended).
  bool bypass_proxy_for_loopback = false;
  // How many idle handles (and so warm connections) the client keeps.
  size_t max_idle = 4;
};

class Client;

// The answer to one request: status and headers, and the body as a stream.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  // The headers of the answer in the order received.
  const std::vector<Header>& headers() const;
  // The first value of the named header (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;

  // Copies body bytes into buf: what has arrived, waiting for at least one byte.
  // Returns 0 at the end of the body. After an error every call returns it again.
  Result<size_t> Read(char* buf, size_t n);
  // Appends body bytes to out until the end of the body or until `limit` bytes
  // were appended (the rest stays unread). On an error `out` keeps what was read.
  Status ReadAll(std::string& out, size_t limit);
  // Ends the transfer (a connection with unread body is closed, not reused) and
  // gives the handle back. Called by the destructor.
  void Close();

  struct Impl;

 private:
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Client;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, follows its redirects, and waits for the final answer's
  // status and headers (any status; a 4xx or 5xx answer is a Response, not an
  // error). Errors: the Context's (kCancelled, kDeadlineExceeded), the transport's,
  // a location that cannot be followed, or "stopped after 10 redirects", each
  // prefixed "METHOD url: " of the request that failed.
  Result<std::unique_ptr<Response>> Send(const Context& ctx, const Request& req);

  struct Pool;

 private:
  // One exchange, without following redirects.
  Result<std::unique_ptr<Response>> sendOnce(const Context& ctx, const Request& req);

  Options options_;
  std::shared_ptr<Pool> pool_;
};

// The standard reason phrase of an HTTP status ("Unauthorized"), "" when unknown.
std::string_view StatusText(int code);

}  // namespace velk::http
