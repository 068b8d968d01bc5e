#include "base/json.h"

#include <sstream>

#include "base/text.h"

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

// A copy of j whose texts (keys included) have each invalid UTF-8 byte replaced by
// U+FFFD. The library's own replacement gives one U+FFFD for a whole cut sequence.
template <typename J>
J validCopy(const J& j) {
  if (j.is_string()) {
    const auto& s = j.template get_ref<const std::string&>();
    return ValidUTF8(s) ? j : J(ToValidUTF8(s));
  }
  if (j.is_array()) {
    J out = J::array();
    for (const auto& e : j) out.push_back(validCopy(e));
    return out;
  }
  if (j.is_object()) {
    J out = J::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[ToValidUTF8(it.key())] = validCopy(*it);
    return out;
  }
  return j;
}

template <typename J>
std::string dumpImpl(const J& j, int indent) {
  int width = indent > 0 ? indent : -1;
  // Valid text, the usual case, is written in one pass; only a value holding
  // invalid UTF-8 is copied and repaired first.
  try {
    return escapeOutput(j.dump(width, ' ', false, nlohmann::detail::error_handler_t::strict));
  } catch (const typename J::type_error&) {
  }
  return escapeOutput(
      validCopy(j).dump(width, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string cleanMessage(const char* what) {
  std::string m = what;
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  // "...; last read: '<text>'" optionally followed by "; expected <token>".
  constexpr std::string_view kRead = "last read: '";
  size_t start = m.find(kRead);
  if (start == std::string::npos) return m;
  start += kRead.size();
  size_t end = m.rfind("'; expected ");
  if (end == std::string::npos || end < start) end = m.ends_with('\'') ? m.size() - 1 : m.size();
  // The text read may be a whole request body; error messages end up in answers.
  return m.substr(0, start) + Clip(std::string_view(m).substr(start, end - start)) + m.substr(end);
}

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the escape "\uXXXX" at s[i], or -1 when there is none.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!hexDigit(s[k])) return -1;
    v = v * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return v;
}

// Rewrites what a lenient reader decodes as U+FFFD into a form the strict parser
// takes: an escaped surrogate without its partner becomes the escape of U+FFFD (of
// the same length, so error positions stay), an invalid UTF-8 byte becomes U+FFFD.
// Gives false when there is nothing to rewrite.
bool repairText(std::string_view text, std::string& out) {
  out.assign(text);
  bool changed = false;
  for (size_t i = 0; (i = out.find('\\', i)) != std::string::npos;) {
    int v = escapeAt(out, i);
    if (v < 0xD800 || v > 0xDFFF) {
      i += 2;  // any other escape, an escaped backslash included
      continue;
    }
    int low = v <= 0xDBFF ? escapeAt(out, i + 6) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      i += 12;
      continue;
    }
    out.replace(i, 6, "\\ufffd");
    changed = true;
    i += 6;
  }
  if (!ValidUTF8(out)) {
    out = ToValidUTF8(out);
    changed = true;
  }
  return changed;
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

// Refuses text whose arrays and objects nest deeper than kMaxJsonDepth before the
// parser sees it: the library copies, writes and compares values recursively, so a
// deep document would overflow the stack later, and each level costs memory out of
// all proportion to its two bytes. One pass over the bytes, brackets inside strings
// not counted. With first_only the scan ends with the first complete value, as the
// prefix parser does. With max_values, arrays, objects and separators are counted
// too (every member but a container's first follows a separator, so that bounds the
// values the parser would build).
Status checkDepth(std::string_view text, bool first_only, size_t max_values = 0) {
  int depth = 0;
  size_t values = 0;
  bool in_string = false;
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0 && first_only) return {};
      }
      continue;
    }
    if (max_values && (c == '[' || c == '{' || c == ',') && ++values > max_values)
      return Err(ErrorKind::kTooLarge,
                 Str("parse error at line ", line, ", column ", i - line_start + 1, ": more than ",
                     max_values, " values"));
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth)
          return Err(ErrorKind::kTooLarge,
                     Str("parse error at line ", line, ", column ", i - line_start + 1,
                         ": nesting deeper than ", kMaxJsonDepth, " levels"));
        break;
      case ']':
      case '}':
        if (--depth <= 0 && first_only) return {};
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case ' ':
      case '\t':
      case '\r':
        break;
      default:
        // A first value that is no array or object holds no nesting.
        if (depth == 0 && first_only) return {};
        break;
    }
  }
  return {};
}

// The strict parser refuses lone surrogate escapes and invalid UTF-8, which a
// lenient reader decodes as U+FFFD. Valid text is parsed once, as it is; only text
// that fails is repaired and parsed again.
template <typename J, typename Parse>
Result<J> lenient(std::string_view text, Parse parse, bool first_only, size_t max_values = 0) {
  if (auto st = checkDepth(text, first_only, max_values); !st) return Err(st.error());
  auto first = parse(text);
  if (first) return first;
  std::string fixed;
  if (!repairText(text, fixed)) return first;
  return parse(fixed);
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

Result<Json> ParseJson(std::string_view text) {
  return lenient<Json>(text, parseWhole<Json>, false);
}
Result<Json> ParseJsonPrefix(std::string_view text, size_t max_values) {
  return lenient<Json>(text, parsePrefix<Json>, true, max_values);
}
Result<OJson> ParseOrdered(std::string_view text) {
  return lenient<OJson>(text, parseWhole<OJson>, false);
}
Result<OJson> ParseOrderedPrefix(std::string_view text) {
  return lenient<OJson>(text, parsePrefix<OJson>, true);
}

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
