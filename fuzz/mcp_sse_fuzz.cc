// The answers of an MCP server over streamable HTTP: httpClient::request with an
// event stream, a JSON body or an error status, and readSSE on its own. The answer
// comes from an in-memory transport that hands the body out in pieces the input
// chooses.
//
// Checks: the outcome does not depend on how the body was cut into reads; readSSE
// finds the same response as a plain pass over the body's lines; a result handed
// back is JSON; an error status gives "MCP HTTP <status>: ".
//
// Input: a flags byte (bits 0-1 the read pieces, bits 2-3 the kind of answer: event
// stream through readSSE, event stream through request, JSON body, error status; bit
// 4 a transport error after the body), a seed byte, the request id byte, then the
// body.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fake_http.h"
#include "fuzz_util.h"
#include "mcp/http.h"

using namespace velk;

namespace {

std::string outcome(const Result<std::string>& r) {
  if (r) return "result " + *r;
  return Str("error ", static_cast<int>(r.error().kind), " ", r.error().message);
}

std::string exchange(const fuzz::FakeAnswer& a, int kind, int64_t id) {
  fuzz::SetAnswer(a);
  if (kind == 0) {
    http::Client c;
    auto resp = c.Send(Context::Background(), http::Request{});
    FUZZ_CHECK(resp.has_value(), "the fake transport failed");
    return outcome(mcp::readSSE(**resp, id));
  }
  // A new client each time: its first request carries id 1.
  mcp::httpClient c("fuzz", "http://mcp.invalid/mcp", {});
  return outcome(c.request(Context::Background(), "tools/list", OJson()));
}

// What readSSE should find: the result of the first "data:" line whose message
// parses and has the id.
std::string expectedSSE(std::string_view body, int64_t id, bool transport_error) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < body.size();) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The last line without its line feed counts only when the body ends well.
      if (!transport_error) lines.push_back(body.substr(pos));
      break;
    }
    lines.push_back(body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (std::string_view line : lines) {
    std::string text = TrimSpace(line);
    if (!text.starts_with("data:")) continue;
    auto msg = mcp::parseResponse(TrimSpace(std::string_view(text).substr(5)));
    if (!msg || msg->id != id) continue;
    if (msg->has_error) return Str("error 0 ", msg->error.message);
    return "result " + msg->result;
  }
  return transport_error ? "error 0 connection reset by peer"
                         : "error 0 MCP stream ended without a response";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nothing of this input stays allocated after it (see ResetFake).
  struct Reset {
    ~Reset() { fuzz::ResetFake(); }
  } reset;
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte(), seed = in.Byte();
  int64_t id = static_cast<int8_t>(in.Byte());
  int kind = (flags >> 2) & 3;
  bool transport_error = flags & 16;

  fuzz::FakeAnswer a;
  a.body = std::string(in.Rest());
  a.headers = {{"Content-Type", kind == 2 ? "application/json" : "text/event-stream"},
               {"Mcp-Session-Id", "s1"}};
  if (kind == 3) a.status = 400 + seed % 200;
  if (transport_error) a.end_error = Error{ErrorKind::kOther, "connection reset by peer"};
  if (kind != 0) id = 1;

  std::string whole = exchange(a, kind, id);
  a.pieces = fuzz::Pieces(flags & 3, seed);
  if (!a.pieces.empty()) {
    std::string cut = exchange(a, kind, id);
    FUZZ_CHECK(cut == whole, "the answer depends on how it was read:\n" + whole + "\n---\n" + cut);
  }
  if (kind <= 1) {
    std::string want = expectedSSE(a.body, id, transport_error);
    FUZZ_CHECK(whole == want, "event stream read as:\n" + whole + "\nexpected:\n" + want);
  }
  if (kind == 3) FUZZ_CHECK(whole.starts_with(Str("error 0 MCP HTTP ", a.status, ": ")), whole);
  if (whole.starts_with("result ") && whole.size() > 7)
    FUZZ_CHECK(ParseOrdered(std::string_view(whole).substr(7)).has_value(),
               "a result that is not JSON: " + whole);
  return 0;
}
