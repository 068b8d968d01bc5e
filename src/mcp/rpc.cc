#include "mcp/rpc.h"

#include <optional>

#include "base/text.h"

namespace velk::mcp {

namespace {

// The longest error message of a server kept (64 KiB, like an HTTP error body).
constexpr size_t kMaxErrorMessage = 64 << 10;

// The value under key, or nullptr when it is missing or null (both read as the zero value).
const OJson* field(const OJson& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The end of the string token that opens at t[i].
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at t[i]. The text is known to be valid JSON
// (the parser accepted it), so brackets only need counting outside strings.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  for (int depth = 0; i < t.size();) {
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// The text of the member `key` of the object that t opens with, as written; the
// last one when the key repeats, as the parser keeps the last value too.
std::optional<std::string_view> memberText(std::string_view t, std::string_view key) {
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  for (i = skipSpace(t, i + 1); i < t.size() && t[i] == '"';) {
    size_t end = skipString(t, i);
    std::string_view token = t.substr(i, end - i);
    bool match = token.size() >= 2 && token.substr(1, token.size() - 2) == key;
    if (!match && token.find('\\') != std::string_view::npos) {
      auto name = ParseOrdered(token);  // a name written with escapes
      match = name && name->is_string() && name->get_ref<const std::string&>() == key;
    }
    i = skipSpace(t, end);
    if (i >= t.size() || t[i] != ':') break;
    i = skipSpace(t, i + 1);
    size_t value_end = skipValue(t, i);
    if (match) found = t.substr(i, value_end - i);
    i = skipSpace(t, value_end);
    if (i >= t.size() || t[i] != ',') break;
    i = skipSpace(t, i + 1);
  }
  return found;
}

Result<rpcResponse> responseFrom(const OJson& j) {
  if (!j.is_object() && !j.is_null())
    return velk::Err(ErrorKind::kInvalid,
                     "cannot unmarshal " + JsonTypeName(j) + " into rpcResponse");
  rpcResponse r;
  if (j.is_null()) return r;
  if (auto st = GetField(j, "id", r.id); !st) return velk::Err(st.error());
  if (const OJson* e = field(j, "error")) {
    if (!e->is_object()) return velk::Err(TypeError(*e, "error", "rpcError"));
    r.has_error = true;
    if (auto st = GetField(*e, "code", r.error.code); !st) return velk::Err(st.error());
    if (auto st = GetField(*e, "message", r.error.message); !st) return velk::Err(st.error());
    // The text becomes the server's status and is repeated in every state answer; an
    // HTTP server's error body is held to the same size.
    if (r.error.message.size() > kMaxErrorMessage)
      r.error.message = Clip(r.error.message, kMaxErrorMessage);
  }
  return r;
}

Result<rpcResponse> parseMessage(std::string_view text, bool prefix) {
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  auto j = prefix ? ParseOrderedPrefix(text) : ParseOrdered(text);
  if (!j) return velk::Err(j.error());
  auto r = responseFrom(*j);
  if (!r) return r;
  // The result is passed on as the server wrote it; re-serialising the parsed
  // value would change its spacing, escapes and numbers.
  if (j->is_object() && j->contains("result")) {
    if (auto raw = memberText(text, "result")) r->result = std::string(*raw);
  }
  return r;
}

struct rpcTool {
  std::string name, description;
  OJson input_schema;
};

struct toolPage {
  std::vector<rpcTool> tools;
  std::string next_cursor;
};

Result<toolPage> parseToolPage(std::string_view text) {
  auto parsed = ParseOrdered(text);
  if (!parsed) return velk::Err(parsed.error());
  const OJson& raw = *parsed;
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

Result<rpcResponse> parseResponse(std::string_view text) { return parseMessage(text, false); }

Result<rpcResponse> parseResponsePrefix(std::string_view text) { return parseMessage(text, true); }

Result<rpcResponse> parseResponseLine(std::string_view text) {
  auto r = parseResponse(text);
  if (r || r.error().kind != ErrorKind::kTooLarge) return r;
  // The members are found by counting brackets, which needs no depth.
  auto raw = memberText(text, "id");
  auto id = raw ? ParseOrdered(*raw) : Result<OJson>();
  if (!raw || !id || !id->is_number_integer() ||
      (id->is_number_unsigned() && id->get<uint64_t>() > INT64_MAX))
    return r;
  rpcResponse refused;
  refused.id = id->get<int64_t>();
  refused.has_error = true;
  refused.error.message = "invalid JSON: " + r.error().message;
  return refused;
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

Result<std::string> renderResult(std::string_view text) {
  if (text.empty()) return std::string();  // an answer without a result
  auto parsed_text = ParseOrdered(text);
  // A result that is not a tool result with content is passed on as it came.
  if (!parsed_text) return std::string(text);
  const OJson& raw = *parsed_text;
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
  if (!parsed || !content || content->empty()) return std::string(text);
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
    if (raw->empty())
      return velk::Err(ErrorKind::kInvalid, "MCP tools/list: answer without a result");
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
