// The JSON-RPC messages of MCP: parseResponse and parseResponsePrefix (which keep
// the result's text exactly as the server wrote it), renderResult and
// encodeRequest.
//
// Checks: a decoded message re-encodes: its result text is itself JSON equal to the
// message's "result", and a message built again from the decoded fields decodes to
// the same fields and the same result text; a complete message decodes the same as
// a prefix, also with text after it; renderResult gives back a text that is not JSON
// unchanged; a request encodes to JSON that carries its id, method and params.
//
// Input: a byte for the request id, then the text (its first line is also the
// method name of a request, the rest its params).
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_util.h"
#include "mcp/rpc.h"

using namespace velk;
using velk::mcp::rpcResponse;

namespace {

std::string describe(const rpcResponse& r) {
  return Str("id ", r.id, " result ", Quote(r.result), " error ", r.has_error, " ", r.error.code,
             " ", Quote(r.error.message));
}

void sameResponse(const rpcResponse& a, const rpcResponse& b, std::string_view what) {
  FUZZ_CHECK(a.id == b.id && a.result == b.result && a.has_error == b.has_error &&
                 a.error.code == b.error.code && a.error.message == b.error.message,
             std::string(what) + ":\n" + describe(a) + "\n" + describe(b));
}

void checkDecoded(std::string_view text, const rpcResponse& r, const Result<rpcResponse>& prefix) {
  std::string repaired = ValidUTF8(text) ? std::string(text) : ToValidUTF8(text);
  auto j = ParseOrdered(repaired);
  FUZZ_CHECK(j.has_value(), "decoded text does not parse: " + Quote(text));
  bool has_result = j->is_object() && j->contains("result");
  FUZZ_CHECK(has_result || r.result.empty(), "a result without \"result\": " + describe(r));
  if (has_result) {
    auto raw = ParseOrdered(r.result);
    FUZZ_CHECK(raw.has_value(), "result text is not JSON: " + Quote(r.result));
    FUZZ_CHECK(*raw == (*j)["result"],
               "result text differs from the parsed result: " + Quote(r.result));
  }

  // The same fields written out again as a message.
  std::string again = Str("{\"jsonrpc\":\"2.0\",\"id\":", r.id);
  if (has_result) again += ",\"result\":" + r.result;
  if (r.has_error) {
    OJson e = OJson::object();
    e["code"] = r.error.code;
    e["message"] = r.error.message;
    again += ",\"error\":" + Dump(e);
  }
  again += "}";
  auto back = mcp::parseResponse(again);
  FUZZ_CHECK(back.has_value(), "re-encoded message does not decode: " + again);
  sameResponse(r, *back, "re-encoded message decodes differently");

  FUZZ_CHECK(prefix.has_value(), "a whole message fails as a prefix: " + Quote(text));
  sameResponse(r, *prefix, "prefix decoding differs");
  auto trailing = mcp::parseResponsePrefix(std::string(text) + "\n{\"id\":99}");
  FUZZ_CHECK(trailing.has_value(), "text after a message breaks it: " + Quote(text));
  sameResponse(r, *trailing, "text after a message changes it");
}

// Whether text is one JSON value; the library's own check, which throws nothing
// (a thrown parse error costs more than the rest of a run under the sanitizers).
bool isJson(std::string_view text) { return OJson::accept(text); }

void checkRequest(int64_t id, std::string_view method, std::string_view params_text) {
  OJson params = OJson::parse(params_text, nullptr, /*allow_exceptions=*/false);
  if (params.is_discarded()) params = nullptr;
  std::string msg = mcp::encodeRequest(id, method, params);
  auto j = ParseOrdered(msg);
  FUZZ_CHECK(j.has_value() && j->is_object(), "request is not a JSON object: " + msg);
  FUZZ_CHECK((*j)["jsonrpc"] == "2.0", msg);
  FUZZ_CHECK(j->contains("id") == (id != 0), msg);
  if (id != 0) FUZZ_CHECK((*j)["id"] == id, msg);
  if (ValidUTF8(method)) FUZZ_CHECK((*j)["method"] == method, msg);
  FUZZ_CHECK(j->contains("params") == !params.is_null(), msg);
  if (!params.is_null()) FUZZ_CHECK((*j)["params"] == params, msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  int64_t id = static_cast<int8_t>(in.Byte());
  std::string_view text = in.Rest();

  auto prefix = mcp::parseResponsePrefix(text);
  if (auto r = mcp::parseResponse(text)) checkDecoded(text, *r, prefix);

  auto rendered = mcp::renderResult(text);
  if (text.empty()) FUZZ_CHECK(rendered && rendered->empty(), "empty result renders as text");
  // A text that is not JSON is passed on as it is; only a changed one need be JSON
  // (asking the parser only then saves a parse of every input).
  if (!rendered || *rendered != text)
    FUZZ_CHECK(isJson(text), "a result that is not JSON is not passed on as is");

  fuzz::Input rest(data, size);
  rest.Byte();
  std::string_view method = rest.Until('\n');
  checkRequest(id, method, rest.Rest());
  return 0;
}
