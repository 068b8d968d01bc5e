// Streaming chat completions: the answer is read line by line as it arrives and
// each "data:" chunk is decoded and handed on before the next line is read.
#include <cstring>
#include <optional>

#include "base/text.h"
#include "tolm/client.h"

namespace velk::tolm {

namespace {

// Splits a body into lines ("\n", one "\r" before it dropped; the last line may
// end at the end of the body). Only the current line is held: the buffer starts at
// kLineBufferStart and grows up to kMaxLineBytes, the longest line it can hold
// together with its line feed.
class LineReader {
 public:
  explicit LineReader(http::Response& resp) : resp_(resp), buf_(kLineBufferStart) {}

  // The next line (valid until the next call), nullopt at the end of the body.
  Result<std::optional<std::string_view>> Next() {
    for (;;) {
      if (const char* nl =
              static_cast<const char*>(std::memchr(buf_.data() + scan_, '\n', end_ - scan_))) {
        size_t at = nl - buf_.data();
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = scan_ = at + 1;
        return dropCR(line);
      }
      scan_ = end_;
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        std::string_view line(buf_.data() + start_, end_ - start_);
        start_ = scan_ = end_;
        return dropCR(line);
      }
      if (auto st = fill(); !st) return std::unexpected(st.error());
    }
  }

 private:
  static std::string_view dropCR(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  // Reads more of the body behind the pending partial line.
  Status fill() {
    size_t pending = end_ - start_;
    if (pending >= kMaxLineBytes) return Err(ErrorKind::kTooLarge, "token too long");
    if (start_ > 0 && (end_ == buf_.size() || start_ >= buf_.size() / 2)) {
      std::memmove(buf_.data(), buf_.data() + start_, pending);
      scan_ -= start_;
      start_ = 0;
      end_ = pending;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
    auto n = resp_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return Err(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
    return {};
  }

  http::Response& resp_;
  std::vector<char> buf_;
  size_t start_ = 0, scan_ = 0, end_ = 0;
  bool eof_ = false;
};

bool asciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// TrimSpace without copying: Unicode white space at both ends.
std::string_view trimView(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = s.front();
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    size_t i = 0;
    char32_t r = DecodeRune(s, i);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    unsigned char c = s.back();
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t i = start;
    char32_t r = DecodeRune(s, i);
    if (i != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Reads an object (or null) member `key` of j into out through GetField's rules.
Status object(const Json& j, const char* what) { return ExpectObject(j, what); }

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

Status decodeToolCall(const Json& j, ToolCallDelta& d) {
  if (auto st = object(j, "tool call"); !st) return st;
  if (auto st = GetField(j, "index", d.index); !st) return st;
  if (auto st = GetField(j, "id", d.id); !st) return st;
  if (auto st = GetField(j, "type", d.type); !st) return st;
  if (const Json* f = member(j, "function")) {
    if (auto st = object(*f, "function"); !st) return st;
    if (auto st = GetField(*f, "name", d.name); !st) return st;
    if (auto st = GetField(*f, "arguments", d.arguments); !st) return st;
  }
  return {};
}

// Merges one choice into the delta.
Status decodeChoice(const Json& c, StreamDelta& d) {
  if (auto st = object(c, "choice"); !st) return st;
  if (const Json* delta = member(c, "delta")) {
    if (auto st = object(*delta, "delta"); !st) return st;
    std::string content, reasoning_content, reasoning;
    if (auto st = GetField(*delta, "content", content); !st) return st;
    if (auto st = GetField(*delta, "reasoning_content", reasoning_content); !st) return st;
    if (auto st = GetField(*delta, "reasoning", reasoning); !st) return st;
    d.content += content;
    d.reasoning += reasoning_content;
    d.reasoning += reasoning;
    if (const Json* calls = member(*delta, "tool_calls")) {
      if (!calls->is_array()) return Err(ErrorKind::kInvalid, "tool_calls");
      for (const auto& tc : *calls) {
        ToolCallDelta t;
        if (auto st = decodeToolCall(tc, t); !st) return st;
        d.tool_calls.push_back(std::move(t));
      }
    }
  }
  std::string finish;
  if (auto st = GetField(c, "finish_reason", finish); !st) return st;
  if (!finish.empty()) d.finish_reason = std::move(finish);
  return {};
}

Status decodeUsage(const Json& j, Usage& u) {
  if (auto st = object(j, "usage"); !st) return st;
  for (auto [key, field] : {std::pair{"prompt_tokens", &u.prompt_tokens},
                            {"completion_tokens", &u.completion_tokens},
                            {"total_tokens", &u.total_tokens},
                            {"prompt_cache_hit_tokens", &u.cache_hit_tokens},
                            {"prompt_cache_miss_tokens", &u.cache_miss_tokens}}) {
    if (auto st = GetField(j, key, *field); !st) return st;
  }
  return {};
}

// One decoded "data:" payload: the merged delta, or the chunk's error message.
struct Chunk {
  StreamDelta delta;
  std::optional<std::string> error;
};

// Decodes a payload; nullopt when it is not JSON of the chunk's shape.
std::optional<Chunk> decodeChunk(std::string_view payload) {
  auto parsed = ParseJson(payload);
  if (!parsed || !object(*parsed, "chunk")) return std::nullopt;
  const Json& j = *parsed;
  Chunk c;
  if (const Json* choices = member(j, "choices")) {
    if (!choices->is_array()) return std::nullopt;
    for (const auto& ch : *choices)
      if (!decodeChoice(ch, c.delta)) return std::nullopt;
  }
  if (const Json* usage = member(j, "usage")) {
    Usage u;
    if (!decodeUsage(*usage, u)) return std::nullopt;
    c.delta.usage = u;
  }
  if (const Json* err = member(j, "error")) {
    std::string message, type;
    if (!object(*err, "error") || !GetField(*err, "message", message) ||
        !GetField(*err, "type", type))
      return std::nullopt;
    c.error = std::move(message);
  }
  return c;
}

}  // namespace

Status Client::Stream(const Context& ctx, ChatRequest req, const StreamCallback& fn) const {
  req.stream = true;
  if (!req.stream_options) req.stream_options = OJson{{"include_usage", true}};
  OJson body = ToJson(req);
  auto resp = request(ctx, "POST", "/chat/completions", &body);
  if (!resp) return Err(resp.error());
  // The response closes its transfer on every way out of this function.
  if ((*resp)->status() < 200 || (*resp)->status() >= 300) return Err(apiError(**resp));

  LineReader lines(**resp);
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      // The caller stopping the stream is not a failure; a deadline is.
      if (IsCancelled(next.error())) return {};
      return Err(next.error());
    }
    if (!*next) return {};
    std::string_view line = trimView(**next);
    if (!line.starts_with("data:")) continue;
    std::string_view payload = trimView(line.substr(5));
    if (payload == "[DONE]") return {};
    auto chunk = decodeChunk(payload);
    if (!chunk) continue;
    if (chunk->error) return Err(*chunk->error);
    if (auto st = fn(chunk->delta); !st) return st;
  }
}

}  // namespace velk::tolm
