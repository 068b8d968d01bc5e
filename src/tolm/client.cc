// The request function every call goes through, error answers, and the listings.
#include "tolm/client.h"

#include <chrono>

#include "base/text.h"

namespace velk::tolm {

// Every trailing slash goes because request() joins base_url and path as they stand: "host/v1//"
// becomes "host/v1", and "/models" then gives "host/v1/models".
Client New(std::string_view base_url, std::string_view api_key) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // A loopback service (a local gateway, or a test's fake) is never reached
  // through a proxy from the environment.
  return Client{std::string(base_url), TrimSpace(api_key),
                std::make_shared<http::Client>(http::Options{.bypass_proxy_for_loopback = true})};
}

// Nothing checks the seam between base_url and path, so path must start with "/". The status is
// not looked at here: callers test it for 2xx before they decode the body.
Result<std::unique_ptr<http::Response>> Client::request(const Context& ctx, std::string_view method,
                                                        std::string_view path,
                                                        const OJson* body) const {
  http::Request req;
  req.method = std::string(method);
  req.url = base_url + std::string(path);
  req.headers = {{"Authorization", "Bearer " + api_key},
                 {"User-Agent", "VELK-Client/" + std::string(kClientVersion)}};
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = Dump(*body);
  }
  return http->Send(ctx, req);
}

// Reads the body itself, so it must be called before anything else has consumed the answer. Each
// source of the message is tried only while message is still empty; a 401 with {"error":
// {"message": "bad key"}} gives "TOLM API 401: bad key".
Error apiError(http::Response& resp) {
  std::string body;
  (void)resp.ReadAll(body, kMaxErrorBodyBytes);  // a failed read leaves what arrived
  std::string message;
  // A body that is not JSON, or whose object was cut at the size limit, fails to parse and falls
  // through to the raw text below. GetField's results are dropped so that a field of the wrong
  // type does not hide the service's answer behind a decoding error.
  if (auto j = ParseJson(body); j && j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_object()) (void)GetField(*e, "message", message);
    if (message.empty()) (void)GetField(*j, "detail", message);
  }
  if (message.empty()) message = TrimSpace(body);
  if (message.empty()) message = std::string(http::StatusText(resp.status()));
  // The kind is the same for every status, so only the text tells a 401 from a 500.
  return Error{ErrorKind::kOther, Str("TOLM API ", resp.status(), ": ", message)};
}

namespace {

// Reads {"data": [...]} from at most `limit` bytes of a listing answer.
Result<Json> listing(const Client& c, const Context& ctx, std::string_view path, size_t limit) {
  auto resp = c.request(ctx, "GET", path);
  if (!resp) return Err(resp.error());
  // Redirects are followed by the HTTP client; any other answer but 2xx is an error.
  if ((*resp)->status() < 200 || (*resp)->status() >= 300) return Err(apiError(**resp));
  std::string body;
  if (auto st = (*resp)->ReadAll(body, limit); !st) return Err(st.error());
  auto j = ParseJsonPrefix(body);
  if (!j) return Err(j.error());
  if (auto st = ExpectObject(*j, "listing"); !st) return Err(st.error());
  // A missing "data" becomes null, which passes the check below and ends as an empty list in
  // decodeList; {"data": {}} is an error.
  Json data = j->is_object() && j->contains("data") ? (*j)["data"] : Json();
  if (!data.is_null() && !data.is_array())
    return Err(ErrorKind::kInvalid, "cannot unmarshal " + JsonTypeName(data) + " into \"data\"");
  return data;
}

// All or nothing: the first item that ExpectObject or fill rejects fails the whole list, and the
// items decoded before it are discarded.
template <typename T, typename Fill>
Result<std::vector<T>> decodeList(const Json& data, Fill fill) {
  std::vector<T> out;
  if (data.is_null()) return out;
  for (const auto& item : data) {
    if (auto st = ExpectObject(item, "\"data\" item"); !st) return Err(st.error());
    T v;
    if (auto st = fill(item, v); !st) return Err(st.error());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<std::vector<Model>> Client::Models(const Context& ctx) const {
  auto data = listing(*this, ctx, "/models", kMaxModelListBytes);
  if (!data) return Err(data.error());
  return decodeList<Model>(*data, [](const Json& j, Model& m) -> Status {
    if (auto st = GetField(j, "id", m.id); !st) return st;
    return GetField(j, "owned_by", m.owned_by);
  });
}

Result<std::vector<Skill>> Client::Skills(const Context& ctx) const {
  auto data = listing(*this, ctx, "/skills", kMaxSkillListBytes);
  if (!data) return Err(data.error());
  return decodeList<Skill>(*data, [](const Json& j, Skill& s) -> Status {
    if (auto st = GetField(j, "id", s.id); !st) return st;
    if (auto st = GetField(j, "name", s.name); !st) return st;
    return GetField(j, "description", s.description);
  });
}

Result<std::vector<Model>> Test(const Context& ctx, std::string_view base_url,
                                std::string_view api_key) {
  // The client sets no time limit itself, so this context carries the deadline for the whole
  // listing. An empty list counts as success too.
  Context limited = Context::WithTimeout(ctx, std::chrono::seconds(25));
  return New(base_url, api_key).Models(limited);
}

}  // namespace velk::tolm
