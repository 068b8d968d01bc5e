#include "base/json.h"

#include <sstream>

namespace velk {

namespace {

std::string escapeOutput(std::string s) {
  // These characters only occur inside strings in JSON text, so a pass over the
  // whole output is exact.
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  if (extra == 0 && s.find("\xE2\x80") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string dumpImpl(const J& j, int indent) {
  return escapeOutput(
      j.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string cleanMessage(const char* what) {
  std::string m = what;
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  return m;
}

template <typename J>
const J* lookup(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string Dump(const Json& j, int indent) { return dumpImpl(j, indent); }
std::string Dump(const OJson& j, int indent) { return dumpImpl(j, indent); }

namespace {

template <typename J>
Result<J> parseWhole(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    return Err(ErrorKind::kInvalid, cleanMessage(e.what()));
  }
}

template <typename J>
Result<J> parsePrefix(std::string_view text) {
  // The stream reader stops after the first complete value.
  std::istringstream in{std::string(text)};
  J out;
  try {
    in >> out;
  } catch (const typename J::exception& e) {
    return Err(ErrorKind::kInvalid, cleanMessage(e.what()));
  }
  return out;
}

template <typename J>
std::string typeName(const J& j) {
  switch (j.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::string:
      return "string";
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

template <typename J>
Error typeError(const J& v, std::string_view key, std::string_view want) {
  return Error{ErrorKind::kInvalid, "cannot unmarshal " + typeName(v) + " into \"" +
                                        std::string(key) + "\" of type " + std::string(want)};
}

template <typename J>
Status expectObject(const J& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return Err(ErrorKind::kInvalid, "cannot unmarshal " + typeName(j) + " into " + std::string(what));
}

template <typename J>
Status getString(const J& obj, std::string_view key, std::string& out) {
  const J* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Err(TypeError(*v, key, "string"));
  out = v->template get<std::string>();
  return {};
}

template <typename J>
Status getBool(const J& obj, std::string_view key, bool& out) {
  const J* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Err(TypeError(*v, key, "bool"));
  out = v->template get<bool>();
  return {};
}

template <typename J>
Status getInt64(const J& obj, std::string_view key, int64_t& out) {
  const J* v = lookup(obj, key);
  if (!v) return {};
  if (v->is_number_integer() &&
      !(v->is_number_unsigned() && v->template get<uint64_t>() > INT64_MAX)) {
    out = v->template get<int64_t>();
    return {};
  }
  return Err(TypeError(*v, key, "int64"));
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return parseWhole<Json>(text); }
Result<Json> ParseJsonPrefix(std::string_view text) { return parsePrefix<Json>(text); }
Result<OJson> ParseOrdered(std::string_view text) { return parseWhole<OJson>(text); }
Result<OJson> ParseOrderedPrefix(std::string_view text) { return parsePrefix<OJson>(text); }

Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  return typeError(v, key, want);
}
Error TypeError(const OJson& v, std::string_view key, std::string_view want) {
  return typeError(v, key, want);
}

std::string JsonTypeName(const Json& j) { return typeName(j); }
std::string JsonTypeName(const OJson& j) { return typeName(j); }

Status ExpectObject(const Json& j, std::string_view what) { return expectObject(j, what); }
Status ExpectObject(const OJson& j, std::string_view what) { return expectObject(j, what); }

Status GetField(const Json& obj, std::string_view key, std::string& out) {
  return getString(obj, key, out);
}
Status GetField(const OJson& obj, std::string_view key, std::string& out) {
  return getString(obj, key, out);
}
Status GetField(const Json& obj, std::string_view key, bool& out) { return getBool(obj, key, out); }
Status GetField(const OJson& obj, std::string_view key, bool& out) {
  return getBool(obj, key, out);
}
Status GetField(const Json& obj, std::string_view key, int64_t& out) {
  return getInt64(obj, key, out);
}
Status GetField(const OJson& obj, std::string_view key, int64_t& out) {
  return getInt64(obj, key, out);
}

Status GetField(const Json& obj, std::string_view key, int& out) {
  int64_t v = out;
  auto st = GetField(obj, key, v);
  if (!st) return st;
  if (v < INT32_MIN || v > INT32_MAX) return Err(TypeError(obj.at(std::string(key)), key, "int"));
  out = static_cast<int>(v);
  return {};
}

Status GetField(const Json& obj, std::string_view key, double& out) {
  const Json* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Err(TypeError(*v, key, "float64"));
  out = v->get<double>();
  return {};
}

Status GetField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Err(TypeError(*v, key, "[]string"));
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return Err(TypeError(e, key, "string"));
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status GetField(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_object()) return Err(TypeError(*v, key, "map[string]string"));
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      items[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return Err(TypeError(*it, key, "string"));
    items[it.key()] = it->get<std::string>();
  }
  out = std::move(items);
  return {};
}

}  // namespace velk
