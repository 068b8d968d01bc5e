// The records' JSON forms, identifiers and new sessions.
#include <array>
#include <cstring>

#include "base/ids.h"
#include "base/text.h"
#include "store/store.h"

namespace velk::store {

namespace {

// A time is RFC 3339 text; missing or null leaves the zero time.
Status getTime(const Json& obj, std::string_view key, Time& out) {
  // A missing key and a null both return success without touching out, so the caller's default
  // stands; the readers below pass the fields of a record they have just made. Any other type than
  // a string is an error, and so is a string that does not parse.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Err(TypeError(*it, key, "time"));
  auto t = ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return Err(t.error());
  out = *t;
  return {};
}

// A list of records; null elements decode as zero records.
template <typename T, typename Decode>
Status getList(const Json& obj, std::string_view key, std::string_view type, Decode decode,
               std::vector<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Err(TypeError(*it, key, type));
  // Elements are collected here and moved to out only once all have decoded, so a failure halfway
  // through leaves out as it was. One bad element fails the whole list.
  std::vector<T> items;
  items.reserve(it->size());
  for (const auto& e : *it) {
    auto v = decode(e);
    if (!v) return Err(v.error());
    items.push_back(std::move(*v));
  }
  out = std::move(items);
  return {};
}

// Each record's fields in order, with the keys that are left out when empty. Both
// writers below walk this one list, so the tree and the text cannot disagree.
template <typename W>
void visit(W& w, const ToolCall& c) {
  w.field("id", c.id);
  w.field("name", c.name);
  w.field("arguments", c.arguments);
  if (!c.result.empty()) w.field("result", c.result);
  if (!c.error.empty()) w.field("error", c.error);
  w.field("status", c.status);
}

template <typename W>
void visit(W& w, const Attachment& a) {
  w.field("id", a.id);
  w.field("name", a.name);
  w.field("mime", a.mime);
  w.field("size", a.size);
}

template <typename W>
void visit(W& w, const Todo& t) {
  w.field("content", t.content);
  w.field("status", t.status);
}

template <typename W>
void visit(W& w, const Usage& u) {
  w.field("prompt_tokens", u.prompt_tokens);
  w.field("completion_tokens", u.completion_tokens);
  w.field("total_tokens", u.total_tokens);
  w.field("cache_hit_tokens", u.cache_hit_tokens);
  w.field("cache_miss_tokens", u.cache_miss_tokens);
  w.field("requests", u.requests);
}

template <typename W>
void visit(W& w, const Summary& x) {
  w.field("covered_through", x.covered_through);
  w.field("text", x.text);
  w.field("created", x.created);
}

template <typename W>
void visit(W& w, const Message& m) {
  w.field("id", m.id);
  w.field("role", m.role);
  w.field("content", m.content);
  if (!m.reasoning.empty()) w.field("reasoning", m.reasoning);
  // An empty list is left out and reads back the same, since getList leaves the list empty when
  // its key is missing.
  if (!m.tool_calls.empty()) w.field("tool_calls", m.tool_calls);
  if (!m.tool_call_id.empty()) w.field("tool_call_id", m.tool_call_id);
  if (!m.name.empty()) w.field("name", m.name);
  if (!m.attachments.empty()) w.field("attachments", m.attachments);
  w.field("created", m.created);
}

template <typename W>
void visit(W& w, const Session& s) {
  w.field("id", s.id);
  w.field("title", s.title);
  w.field("workspace", s.workspace);
  w.field("created", s.created);
  w.field("updated", s.updated);
  w.field("messages", s.messages);  // [] when empty
  if (!s.todos.empty()) w.field("todos", s.todos);
  // covered_through alone decides whether there is a summary: one that has text but an empty
  // covered_through is not written at all. SummaryEnd applies the same test.
  if (!s.summary.covered_through.empty()) w.field("summary", s.summary);
  w.field("usage", s.usage);
  if (s.message_count != 0) w.field("message_count", s.message_count);
  if (!s.preview.empty()) w.field("preview", s.preview);
}

// Builds the OJson tree.
struct TreeWriter {
  OJson& j;
  void field(const char* key, const std::string& v) { j[key] = v; }
  // Only an exact int64_t lands here. A field of another integer type would match the record
  // template below better than this conversion, so a new numeric field has to be int64_t. The same
  // holds for the other two writers.
  void field(const char* key, int64_t v) { j[key] = v; }
  void field(const char* key, const Time& t) { j[key] = FormatRFC3339(t); }
  template <typename T>
  void field(const char* key, const std::vector<T>& items) {
    // Made an array explicitly, because a default-made value would stay null when there are no
    // items, and the text would then differ from the [] that TextWriter gives.
    OJson a = OJson::array();
    for (const auto& x : items) a.push_back(ToJson(x));
    j[key] = std::move(a);
  }
  template <typename T>
  void field(const char* key, const T& record) {
    j[key] = ToJson(record);
  }
};

// Nested records come back here through their ToJson overloads: visit calls field, field calls
// ToJson, and that calls tree again, so inner objects are complete before they are stored under
// their key.
template <typename T>
OJson tree(const T& record) {
  OJson j = OJson::object();
  TreeWriter w{j};
  visit(w, record);
  return j;
}

// Roughly the length of a record's text: its strings and keys plus room for the layout.
struct SizeEstimate {
  size_t bytes = 0;
  // The 16 covers quotes, colon, comma and some indentation. A 16-character id under the key "id"
  // counts 2 + 16 + 16 = 34 bytes, while its compact form with a comma takes 24.
  void field(const char* key, const std::string& v) { bytes += strlen(key) + v.size() + 16; }
  void field(const char* key, int64_t) { bytes += strlen(key) + 32; }
  void field(const char* key, const Time&) { bytes += strlen(key) + 48; }
  template <typename T>
  void field(const char* key, const std::vector<T>& items) {
    bytes += strlen(key) + 16;
    for (const auto& x : items) visit(*this, x);
  }
  template <typename T>
  void field(const char* key, const T& record) {
    bytes += strlen(key) + 16;
    visit(*this, record);
  }
};

// How Dump writes each ASCII byte inside a string: the escape letter after a
// backslash ("\n"), 'u' for the six-byte form \u00XX (control bytes and <, >, &, which
// are escaped for HTML), or 0 for the byte itself.
constexpr std::array<char, 128> kEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b', t['\f'] = 'f', t['\n'] = 'n', t['\r'] = 'r', t['\t'] = 't';
  t['"'] = '"', t['\\'] = '\\';
  t['<'] = t['>'] = t['&'] = 'u';
  return t;
}();

// One JSON string exactly as Dump writes it, written in place in one pass (room for
// the longest escape of every byte is made first and the rest given back). A string
// with invalid UTF-8 goes to Dump itself, which replaces the bad bytes.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // An offset is kept and not a pointer, because the resize may move the buffer. The text before
  // it is preserved and must not be written to.
  size_t at = out.size();
  bool valid = true;
  out.resize_and_overwrite(at + 6 * s.size() + 2, [&](char* buf, size_t) {
    char* w = buf + at;
    *w++ = '"';
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        char e = kEscape[c];
        if (e == 0) {
          *w++ = static_cast<char>(c);
        } else if (e != 'u') {
          *w++ = '\\', *w++ = e;
        } else {
          memcpy(w, "\\u00", 4);
          w[4] = kHex[c >> 4], w[5] = kHex[c & 0xF];
          w += 6;
        }
        ++i;
        continue;
      }
      size_t next = i;
      char32_t r = DecodeRune(s, next);
      // A byte of 0x80 or above that decodes as a single byte is invalid UTF-8, since valid
      // characters outside ASCII take at least two. A genuine U+FFFD in the text takes three bytes
      // and passes.
      if (next - i == 1) {
        valid = false;
        // Returning the old length drops everything written so far, the opening quote included, so
        // that the Dump fallback can append the complete string with its own quotes.
        return at;
      }
      // Both are line separators that JSON allows unescaped but older JavaScript string literals
      // do not. Their three input bytes become six, well within the room made.
      if (r == 0x2028 || r == 0x2029) {
        memcpy(w, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
        w += 6;
      } else {
        memcpy(w, s.data() + i, next - i);
        w += next - i;
      }
      i = next;
    }
    *w++ = '"';
    // Counted from the start of the buffer and not from the offset, because this becomes the
    // length of the whole string.
    return static_cast<size_t>(w - buf);
  });
  if (!valid) out += Dump(OJson(std::string(s)));
}

// Writes the text Dump would make of the tree, without building it: the same layout
// and the same string escapes. A long session is written in a fraction of the time.
class TextWriter {
 public:
  // level is the depth of the object being written: its fields are indented one level deeper and
  // its closing brace stands at level itself.
  TextWriter(std::string& out, int indent, int level) : out_(out), indent_(indent), level_(level) {}

  template <typename T>
  static void object(std::string& out, const T& record, int indent, int level) {
    out += '{';
    // Each object gets its own writer, so first_ starts afresh for its commas, while all of them
    // append to the same string.
    TextWriter w(out, indent, level);
    visit(w, record);
    if (!w.first_) w.newline(level);
    out += '}';
  }

  template <typename T>
  void field(const char* key, const T& v) {
    if (!first_) out_ += ',';
    first_ = false;
    newline(level_ + 1);
    out_ += '"';
    // Keys are written without escaping, so a key given in visit must be plain text with no quote,
    // backslash or control character.
    out_ += key;
    out_ += indent_ ? "\": " : "\":";
    value(v);
  }

 private:
  void newline(int level) {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level * indent_), ' ');
  }
  void value(const std::string& s) { appendString(out_, s); }
  void value(int64_t v) { out_ += std::to_string(v); }
  void value(const Time& t) { appendString(out_, FormatRFC3339(t)); }
  template <typename T>
  void value(const std::vector<T>& items) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      // Two levels deeper than the enclosing object, because the array's key already stands one
      // level in. With indent 2, a session's "messages" key has 2 spaces, each message's braces 4
      // and its fields 6; the closing bracket returns to 2.
      newline(level_ + 2);
      object(out_, items[i], indent_, level_ + 2);
    }
    newline(level_ + 1);
    out_ += ']';
  }
  template <typename T>
  void value(const T& record) {
    object(out_, record, indent_, level_ + 1);
  }

  std::string& out_;
  int indent_;
  int level_;
  bool first_ = true;
};

}  // namespace

// indent is the number of spaces per level and must not be negative; 0 puts everything on one line
// with no blank after the colons.
std::string EncodeJson(const Session& s, int indent) {
  // One allocation of about the right size: growing a text of megabytes step by step
  // costs more than writing it.
  SizeEstimate size;
  visit(size, s);
  std::string out;
  // Escapes can make the text longer than its strings; room that is never written
  // costs nothing.
  out.reserve(size.bytes * 2 + 4096);
  TextWriter::object(out, s, indent, 0);
  return out;
}

OJson ToJson(const ToolCall& c) { return tree(c); }
OJson ToJson(const Attachment& a) { return tree(a); }
OJson ToJson(const Todo& t) { return tree(t); }
OJson ToJson(const Usage& u) { return tree(u); }
OJson ToJson(const Summary& x) { return tree(x); }
OJson ToJson(const Message& m) { return tree(m); }
OJson ToJson(const Session& s) { return tree(s); }

Result<ToolCall> ToolCallFromJson(const Json& j) {
  ToolCall c;
  if (auto st = ExpectObject(j, "ToolCall"); !st) return Err(st.error());
  // The braced list is evaluated in full, left to right, before the loop looks at any status. All
  // fields are therefore read even after one fails, the error returned is the first in this order,
  // and the half-filled record is dropped.
  for (auto st : {GetField(j, "id", c.id), GetField(j, "name", c.name),
                  GetField(j, "arguments", c.arguments), GetField(j, "result", c.result),
                  GetField(j, "error", c.error), GetField(j, "status", c.status)})
    if (!st) return Err(st.error());
  return c;
}

Result<Attachment> AttachmentFromJson(const Json& j) {
  Attachment a;
  if (auto st = ExpectObject(j, "Attachment"); !st) return Err(st.error());
  for (auto st : {GetField(j, "id", a.id), GetField(j, "name", a.name), GetField(j, "mime", a.mime),
                  GetField(j, "size", a.size)})
    if (!st) return Err(st.error());
  return a;
}

Result<Todo> TodoFromJson(const Json& j) {
  Todo t;
  if (auto st = ExpectObject(j, "Todo"); !st) return Err(st.error());
  for (auto st : {GetField(j, "content", t.content), GetField(j, "status", t.status)})
    if (!st) return Err(st.error());
  return t;
}

Result<Usage> UsageFromJson(const Json& j) {
  Usage u;
  if (auto st = ExpectObject(j, "Usage"); !st) return Err(st.error());
  for (auto st :
       {GetField(j, "prompt_tokens", u.prompt_tokens),
        GetField(j, "completion_tokens", u.completion_tokens),
        GetField(j, "total_tokens", u.total_tokens),
        GetField(j, "cache_hit_tokens", u.cache_hit_tokens),
        GetField(j, "cache_miss_tokens", u.cache_miss_tokens), GetField(j, "requests", u.requests)})
    if (!st) return Err(st.error());
  return u;
}

Result<Summary> SummaryFromJson(const Json& j) {
  Summary x;
  if (auto st = ExpectObject(j, "Summary"); !st) return Err(st.error());
  for (auto st : {GetField(j, "covered_through", x.covered_through), GetField(j, "text", x.text),
                  getTime(j, "created", x.created)})
    if (!st) return Err(st.error());
  return x;
}

// The index of the last message the summary covers. Nothing is returned both when there is no
// summary and when its message is no longer in the list, so a caller cannot tell the two apart.
// The search runs from the end, so if an id occurred twice the later message would count.
std::optional<size_t> SummaryEnd(const Session& s) {
  if (s.summary.covered_through.empty()) return std::nullopt;
  for (size_t i = s.messages.size(); i-- > 0;)
    if (s.messages[i].id == s.summary.covered_through) return i;
  return std::nullopt;
}

Result<Message> MessageFromJson(const Json& j) {
  Message m;
  if (auto st = ExpectObject(j, "Message"); !st) return Err(st.error());
  // A tool call or attachment that fails to decode fails its message, and through getList in
  // SessionFromJson the whole session.
  for (auto st : {GetField(j, "id", m.id), GetField(j, "role", m.role),
                  GetField(j, "content", m.content), GetField(j, "reasoning", m.reasoning),
                  getList(j, "tool_calls", "[]ToolCall", ToolCallFromJson, m.tool_calls),
                  GetField(j, "tool_call_id", m.tool_call_id), GetField(j, "name", m.name),
                  getList(j, "attachments", "[]Attachment", AttachmentFromJson, m.attachments),
                  getTime(j, "created", m.created)})
    if (!st) return Err(st.error());
  return m;
}

Result<Session> SessionFromJson(const Json& j) {
  Session s;
  if (auto st = ExpectObject(j, "Session"); !st) return Err(st.error());
  for (auto st : {GetField(j, "id", s.id), GetField(j, "title", s.title),
                  GetField(j, "workspace", s.workspace), getTime(j, "created", s.created),
                  getTime(j, "updated", s.updated),
                  getList(j, "messages", "[]Message", MessageFromJson, s.messages),
                  getList(j, "todos", "[]Todo", TodoFromJson, s.todos),
                  GetField(j, "message_count", s.message_count), GetField(j, "preview", s.preview)})
    if (!st) return Err(st.error());
  // Missing or null leaves the zero record. The type is checked here so that the error names the
  // key.
  if (auto it = j.find("usage"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err(TypeError(*it, "usage", "Usage"));
    auto u = UsageFromJson(*it);
    if (!u) return Err(u.error());
    s.usage = *u;
  }
  if (auto it = j.find("summary"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err(TypeError(*it, "summary", "Summary"));
    auto x = SummaryFromJson(*it);
    if (!x) return Err(x.error());
    s.summary = std::move(*x);
  }
  return s;
}

std::string ID() { return NewID(); }

// Exactly 16 lower-case hexadecimal digits; upper case is refused. An id that passes holds no
// slash or dot, which matters because session ids are made into file names.
bool ValidID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Builds the record in memory only; nothing is written to disk here.
Session NewSession(const std::string& workspace) {
  Session s;
  s.id = ID();
  s.title = kNewSessionTitle;
  s.workspace = workspace;
  s.created = Now();
  // Copied and not read from the clock again, so that a new session has exactly equal times.
  s.updated = s.created;
  return s;
}

}  // namespace velk::store
