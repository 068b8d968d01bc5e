#include "mcp/rpc.h"

#include <sstream>

#include "base/text.h"

namespace velk::mcp {

namespace {

std::string parserMessage(const char* what) {
  std::string m = what;
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  return m;
}

std::string typeName(const OJson& j) {
  switch (j.type()) {
    case OJson::value_t::null:
      return "null";
    case OJson::value_t::boolean:
      return "bool";
    case OJson::value_t::string:
      return "string";
    case OJson::value_t::array:
      return "array";
    case OJson::value_t::object:
      return "object";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
    case OJson::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error typeError(const OJson& v, std::string_view key, std::string_view want) {
  return Error{ErrorKind::kInvalid, "cannot unmarshal " + typeName(v) + " into \"" +
                                        std::string(key) + "\" of type " + std::string(want)};
}

// The value under key, or nullptr when it is missing or null (both read as the zero value).
const OJson* field(const OJson& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

velk::Status getString(const OJson& obj, std::string_view key, std::string& out) {
  const OJson* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return velk::Err(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

velk::Status getInt(const OJson& obj, std::string_view key, int64_t& out) {
  const OJson* v = field(obj, key);
  if (!v) return {};
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
    return velk::Err(typeError(*v, key, "int64"));
  out = v->get<int64_t>();
  return {};
}

velk::Status getBool(const OJson& obj, std::string_view key, bool& out) {
  const OJson* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return velk::Err(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

velk::Status expectObject(const OJson& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return velk::Err(ErrorKind::kInvalid,
                   "cannot unmarshal " + typeName(j) + " into " + std::string(what));
}

// The raw text of a result as the tool's answer (no HTML escaping: the model reads it).
std::string rawText(const OJson& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

struct rpcTool {
  std::string name, description;
  OJson input_schema;
};

struct toolPage {
  std::vector<rpcTool> tools;
  std::string next_cursor;
};

Result<toolPage> parseToolPage(const OJson& raw) {
  toolPage page;
  if (auto st = expectObject(raw, "toolPage"); !st) return velk::Err(st.error());
  if (raw.is_null()) return page;
  if (auto st = getString(raw, "nextCursor", page.next_cursor); !st) return velk::Err(st.error());
  const OJson* tools = field(raw, "tools");
  if (!tools) return page;
  if (!tools->is_array()) return velk::Err(typeError(*tools, "tools", "[]rpcTool"));
  for (const auto& item : *tools) {
    rpcTool t;
    if (auto st = expectObject(item, "rpcTool"); !st) return velk::Err(st.error());
    if (item.is_object()) {
      if (auto st = getString(item, "name", t.name); !st) return velk::Err(st.error());
      if (auto st = getString(item, "description", t.description); !st)
        return velk::Err(st.error());
      if (auto it = item.find("inputSchema"); it != item.end()) t.input_schema = *it;
    }
    page.tools.push_back(std::move(t));
  }
  return page;
}

}  // namespace

Result<OJson> parseOrdered(std::string_view text) {
  try {
    return OJson::parse(text);
  } catch (const OJson::exception& e) {
    return velk::Err(ErrorKind::kInvalid, parserMessage(e.what()));
  }
}

std::string encodeRequest(int64_t id, std::string_view method, const OJson& params) {
  OJson m = OJson::object();
  m["jsonrpc"] = "2.0";
  if (id != 0) m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = params;
  return Dump(m);
}

Result<OJson> parseOrderedPrefix(std::string_view text) {
  // The stream reader stops after the first complete value.
  std::istringstream in{std::string(text)};
  OJson out;
  try {
    in >> out;
  } catch (const OJson::exception& e) {
    return velk::Err(ErrorKind::kInvalid, parserMessage(e.what()));
  }
  return out;
}

Result<rpcResponse> parseResponse(std::string_view text) {
  auto j = parseOrdered(text);
  if (!j) return velk::Err(j.error());
  return responseFrom(std::move(*j));
}

Result<rpcResponse> responseFrom(OJson j) {
  if (!j.is_object() && !j.is_null())
    return velk::Err(ErrorKind::kInvalid, "cannot unmarshal " + typeName(j) + " into rpcResponse");
  rpcResponse r;
  if (j.is_null()) return r;
  if (auto st = getInt(j, "id", r.id); !st) return velk::Err(st.error());
  if (auto it = j.find("result"); it != j.end()) r.result = std::move(*it);
  if (const OJson* e = field(j, "error")) {
    if (!e->is_object()) return velk::Err(typeError(*e, "error", "rpcError"));
    r.has_error = true;
    if (auto st = getInt(*e, "code", r.error.code); !st) return velk::Err(st.error());
    if (auto st = getString(*e, "message", r.error.message); !st) return velk::Err(st.error());
  }
  return r;
}

OJson initializeParams() {
  OJson p = OJson::object();
  p["capabilities"] = OJson::object();
  OJson info = OJson::object();
  info["name"] = kClientName;
  info["version"] = kClientVersion;
  p["clientInfo"] = std::move(info);
  p["protocolVersion"] = kProtocolVersion;
  return p;
}

Result<std::string> renderResult(const OJson& raw) {
  // A result that is not a tool result with content is passed on as it came.
  bool is_error = false;
  std::vector<std::string> texts;
  bool parsed = raw.is_object() && getBool(raw, "isError", is_error).has_value();
  const OJson* content = parsed ? field(raw, "content") : nullptr;
  if (content && !content->is_array()) parsed = false;
  if (parsed && content) {
    for (const auto& item : *content) {
      if (!item.is_object() && !item.is_null()) {
        parsed = false;
        break;
      }
      std::string type, text;
      if (item.is_object() && (!getString(item, "type", type) || !getString(item, "text", text))) {
        parsed = false;
        break;
      }
      if (!text.empty()) texts.push_back(std::move(text));
    }
  }
  if (!parsed || !content || content->empty()) return rawText(raw);
  std::string joined = Join(texts, "\n");
  if (is_error) return velk::Err(std::move(joined));
  return joined;
}

velk::Status rpcClient::initialize(const Context& ctx) {
  auto r = request(ctx, "initialize", initializeParams());
  if (!r) return velk::Err(r.error());
  notify(ctx, "notifications/initialized");
  return {};
}

Result<std::vector<Tool>> rpcClient::List(const Context& ctx) {
  if (auto st = initialize(ctx); !st) return velk::Err(st.error());
  std::vector<Tool> out;
  std::string cursor;
  for (int page_no = 0; page_no < kMaxListPages; ++page_no) {
    OJson params = OJson::object();
    if (page_no > 0) params["cursor"] = cursor;
    auto raw = request(ctx, "tools/list", params);
    if (!raw) return velk::Err(raw.error());
    auto page = parseToolPage(*raw);
    if (!page) return velk::Err(page.error());
    std::string server = Name();
    for (auto& t : page->tools) {
      out.push_back(Tool{server, ToolName(server, t.name), t.name, std::move(t.description),
                         std::move(t.input_schema)});
    }
    if (page->next_cursor.empty() || page->next_cursor == cursor) break;
    cursor = std::move(page->next_cursor);
  }
  return out;
}

Result<std::string> rpcClient::Call(const Context& ctx, const std::string& remote_name,
                                    std::string_view args) {
  OJson arguments = OJson::object();
  if (!args.empty()) {
    auto parsed = parseOrdered(args);
    if (!parsed) return velk::Err(parsed.error());
    arguments = std::move(*parsed);
  }
  OJson params = OJson::object();
  params["arguments"] = std::move(arguments);
  params["name"] = remote_name;
  auto raw = request(ctx, "tools/call", params);
  if (!raw) return velk::Err(raw.error());
  return renderResult(*raw);
}

}  // namespace velk::mcp
