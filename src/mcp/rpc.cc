#include "mcp/rpc.h"

#include "base/text.h"

namespace velk::mcp {

namespace {

// The value under key, or nullptr when it is missing or null (both read as the zero value).
const OJson* field(const OJson& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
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
  if (auto st = ExpectObject(raw, "toolPage"); !st) return velk::Err(st.error());
  if (raw.is_null()) return page;
  if (auto st = GetField(raw, "nextCursor", page.next_cursor); !st) return velk::Err(st.error());
  const OJson* tools = field(raw, "tools");
  if (!tools) return page;
  if (!tools->is_array()) return velk::Err(TypeError(*tools, "tools", "[]rpcTool"));
  for (const auto& item : *tools) {
    rpcTool t;
    if (auto st = ExpectObject(item, "rpcTool"); !st) return velk::Err(st.error());
    if (item.is_object()) {
      if (auto st = GetField(item, "name", t.name); !st) return velk::Err(st.error());
      if (auto st = GetField(item, "description", t.description); !st) return velk::Err(st.error());
      if (auto it = item.find("inputSchema"); it != item.end()) t.input_schema = *it;
    }
    page.tools.push_back(std::move(t));
  }
  return page;
}

}  // namespace

std::string encodeRequest(int64_t id, std::string_view method, const OJson& params) {
  OJson m = OJson::object();
  m["jsonrpc"] = "2.0";
  if (id != 0) m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = params;
  return Dump(m);
}

Result<rpcResponse> parseResponse(std::string_view text) {
  auto j = ParseOrdered(text);
  if (!j) return velk::Err(j.error());
  return responseFrom(std::move(*j));
}

Result<rpcResponse> responseFrom(OJson j) {
  if (!j.is_object() && !j.is_null())
    return velk::Err(ErrorKind::kInvalid,
                     "cannot unmarshal " + JsonTypeName(j) + " into rpcResponse");
  rpcResponse r;
  if (j.is_null()) return r;
  if (auto st = GetField(j, "id", r.id); !st) return velk::Err(st.error());
  if (auto it = j.find("result"); it != j.end()) r.result = std::move(*it);
  if (const OJson* e = field(j, "error")) {
    if (!e->is_object()) return velk::Err(TypeError(*e, "error", "rpcError"));
    r.has_error = true;
    if (auto st = GetField(*e, "code", r.error.code); !st) return velk::Err(st.error());
    if (auto st = GetField(*e, "message", r.error.message); !st) return velk::Err(st.error());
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
  bool parsed = raw.is_object() && GetField(raw, "isError", is_error).has_value();
  const OJson* content = parsed ? field(raw, "content") : nullptr;
  if (content && !content->is_array()) parsed = false;
  if (parsed && content) {
    for (const auto& item : *content) {
      if (!item.is_object() && !item.is_null()) {
        parsed = false;
        break;
      }
      std::string type, text;
      if (item.is_object() && (!GetField(item, "type", type) || !GetField(item, "text", text))) {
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
    auto parsed = ParseOrdered(args);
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
