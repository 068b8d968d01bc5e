// Search over every session: titles and the text of user and assistant messages,
// compared after Unicode lower-casing.
//
// The searchable text of each session is kept lower-cased in memory, keyed by the
// version of its file (inode, size, modification time), so a repeated search reads
// only the files that changed since. The cache has a fixed budget; sessions beyond
// it are read from disk at every search. Its lock is held only to look entries up and
// to put them in, never while a file is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "store/store.h"

namespace velk::store {

namespace {

constexpr size_t kCacheBudget = 256u << 20;
// Characters of a snippet before the match, and in all.
constexpr size_t kSnippetLead = 40;
constexpr size_t kSnippetRunes = 160;
// Raw text around the match that the snippet is made from.
constexpr size_t kWindowBefore = 400;
constexpr size_t kWindowAfter = 1200;

struct Stamp {
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// Lower-cases s onto out; invalid bytes are kept as they are. With map, map[j] is the
// offset in s of the character that gave out's byte j.
void fold(std::string_view s, std::string& out, std::vector<uint32_t>* map = nullptr) {
  if (!map) {
    // The common case, text that is mostly ASCII, a run at a time.
    out.reserve(out.size() + s.size());
    for (size_t i = 0; i < s.size();) {
      size_t run = i;
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
      size_t at = out.size();
      out.append(s, i, run - i);
      for (char* p = out.data() + at; p != out.data() + out.size(); ++p)
        if (*p >= 'A' && *p <= 'Z') *p += 32;
      i = run;
      if (i >= s.size()) break;
      size_t start = i;
      char32_t r = DecodeRune(s, i);
      if (r == 0xFFFD && i - start == 1)
        out += s[start];
      else
        AppendRune(out, ToLowerRune(r));
    }
    return;
  }
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    size_t before = out.size();
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
    } else {
      char32_t r = DecodeRune(s, i);
      if (r == 0xFFFD && i - start == 1)
        out += s[start];
      else
        AppendRune(out, ToLowerRune(r));
    }
    map->insert(map->end(), out.size() - before, static_cast<uint32_t>(start));
  }
}

// The searchable texts of a session file: the title and each user and assistant
// message's content, read without building the whole record.
struct Texts {
  std::string title;
  struct Msg {
    std::string id, role, content;
  };
  std::vector<Msg> messages;
};

// A reader of just enough JSON to pick the searchable texts out of a session file:
// strings are found by their quotes and decoded only when they are kept, everything
// else is stepped over. Much faster than building the record, which the search would
// throw away. Text it cannot follow is read the lenient way the store loads
// sessions instead.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool session(Texts& out) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!rawString(key) || !eat(':')) return false;
      if (key == "title" && peek('"')) {
        std::string_view v;
        if (!rawString(v)) return false;
        out.title = unescape(v);
      } else if (key == "messages" && peek('[')) {
        if (!messages(out)) return false;
      } else if (!skip(1)) {
        return false;
      }
      if (eat(',')) continue;
      return eat('}');
    }
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool messages(Texts& out) {
    eat('[');
    if (eat(']')) return true;
    for (;;) {
      if (!peek('{')) {
        if (!skip(2)) return false;
      } else if (!message(out.messages.emplace_back())) {
        return false;
      }
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool message(Texts::Msg& m) {
    eat('{');
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!rawString(key) || !eat(':')) return false;
      std::string* into = key == "id"        ? &m.id
                          : key == "role"    ? &m.role
                          : key == "content" ? &m.content
                                             : nullptr;
      // The text of a tool message is never searched: not even decoded when its role
      // came first, as it does in the files the store writes.
      if (into == &m.content && !m.role.empty() && m.role != "user" && m.role != "assistant")
        into = nullptr;
      if (into && peek('"')) {
        std::string_view v;
        if (!rawString(v)) return false;
        *into = unescape(v);
      } else if (!skip(3)) {
        return false;
      }
      if (eat(',')) continue;
      return eat('}');
    }
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // The body of the string at the cursor, still escaped. A quote ends it unless an odd
  // number of backslashes stands before it.
  bool rawString(std::string_view& out) {
    if (!eat('"')) return false;
    size_t start = i_;
    for (;;) {
      auto* q = static_cast<const char*>(memchr(s_.data() + i_, '"', s_.size() - i_));
      if (!q) return false;
      size_t at = static_cast<size_t>(q - s_.data());
      size_t slashes = 0;
      while (at - slashes > start && s_[at - slashes - 1] == '\\') ++slashes;
      i_ = at + 1;
      if (slashes % 2 == 0) {
        out = s_.substr(start, at - start);
        return true;
      }
    }
  }

  // Steps over one value of any kind.
  bool skip(int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    std::string_view ignored;
    if (c == '"') return rawString(ignored);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      if (eat(close)) return true;
      for (;;) {
        if (c == '{' && (!rawString(ignored) || !eat(':'))) return false;
        if (!skip(depth + 1)) return false;
        if (eat(',')) continue;
        return eat(close);
      }
    }
    size_t start = i_;
    while (i_ < s_.size() && !std::strchr(",}] \n\r\t", s_[i_])) ++i_;
    return i_ > start;
  }

  static unsigned hex4(std::string_view s) {
    unsigned v = 0;
    for (char c : s) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return 0xFFFFFFFF;
    }
    return v;
  }

  static std::string unescape(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        out += raw[i];
        continue;
      }
      char e = raw[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = i + 4 < raw.size() ? hex4(raw.substr(i + 1, 4)) : 0xFFFFFFFF;
          if (cp == 0xFFFFFFFF) {
            out += "\uFFFD";
            break;
          }
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < raw.size() && raw[i + 1] == '\\' &&
              raw[i + 2] == 'u') {
            unsigned lo = hex4(raw.substr(i + 3, 4));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          out += e;  // \" \\ \/
      }
    }
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Result<Texts> extract(std::string_view text) {
  Texts t;
  if (!Scanner(text).session(t)) {
    // Text it cannot follow is read the lenient way the store loads sessions.
    auto j = ParseJson(text);
    if (!j) return Err(j.error());
    auto s = SessionFromJson(*j);
    if (!s) return Err(s.error());
    t = Texts{s->title, {}};
    for (auto& m : s->messages) t.messages.push_back({m.id, m.role, std::move(m.content)});
  }
  std::erase_if(t.messages, [](const Texts::Msg& m) {
    return (m.role != "user" && m.role != "assistant") || m.content.empty();
  });
  return t;
}

// Reads the session file at path with the version it was read in.
Result<std::pair<Stamp, std::string>> readVersion(const std::string& path) {
  auto fd = fs::OpenRegular(path, O_RDONLY);
  if (!fd) return Err(fd.error());
  struct stat st;
  std::string data;
  int err = 0;
  if (::fstat(*fd, &st) != 0) {
    err = errno;
  } else {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(*fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  ::close(*fd);
  if (err) return Err(SysError("read", path, err));
  Stamp stamp{st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  // A file that changed while it was read is taken as new next time.
  if (static_cast<int64_t>(data.size()) != stamp.size) stamp = Stamp{};
  return std::make_pair(stamp, std::move(data));
}

std::optional<Stamp> statVersion(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return std::nullopt;
  return Stamp{st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// One line of Markdown without its block markers (heading, quote, list item, fence).
std::string_view stripBlock(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return {};
  line.remove_prefix(i);
  if (line.starts_with("```") || line.starts_with("~~~")) return {};
  // A rule or a table's separator line carries no text.
  if (line.find_first_not_of("-*_=|: \t") == std::string_view::npos) return {};
  while (line.starts_with(">")) {
    line.remove_prefix(1);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
  }
  size_t h = line.find_first_not_of('#');
  if (h > 0 && h <= 6 && h < line.size() && line[h] == ' ') line.remove_prefix(h + 1);
  if (line.size() > 1 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ')
    line.remove_prefix(2);
  size_t d = 0;
  while (d < line.size() && d < 9 && line[d] >= '0' && line[d] <= '9') ++d;
  if (d > 0 && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') && line[d + 1] == ' ')
    line.remove_prefix(d + 2);
  if (line.starts_with("[ ] ") || line.starts_with("[x] ") || line.starts_with("[X] "))
    line.remove_prefix(4);
  return line;
}

// The inline markers of one line removed: code ticks, strong and emphasis marks,
// strike-through, link and image syntax (their text kept), table bars.
void stripInline(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '`') continue;
    if ((c == '*' || c == '_' || c == '~') && i + 1 < s.size() && s[i + 1] == c) {
      ++i;
      continue;
    }
    if (c == '*' || c == '_') {
      // A single mark is emphasis only where it opens or closes a word.
      bool before = i > 0 && isWordChar(s[i - 1]);
      bool after = i + 1 < s.size() && isWordChar(s[i + 1]);
      if (before != after) continue;
    }
    if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') continue;
    if (c == '[') {
      size_t close = s.find("](", i);
      size_t end = close == std::string_view::npos ? close : s.find(')', close);
      if (end != std::string_view::npos &&
          s.substr(i, close - i).find('\n') == std::string_view::npos) {
        stripInline(s.substr(i + 1, close - i - 1), out);
        i = end;
        continue;
      }
    }
    if (c == '|') c = ' ';
    out += c;
  }
}

// Plain text of Markdown source: markers removed, all white space runs as one blank.
std::string plainText(std::string_view md) {
  std::string stripped;
  for (size_t pos = 0; pos <= md.size();) {
    size_t nl = md.find('\n', pos);
    if (nl == std::string_view::npos) nl = md.size();
    stripInline(stripBlock(md.substr(pos, nl - pos)), stripped);
    stripped += ' ';
    pos = nl + 1;
  }
  std::string out;
  bool space = true;  // drops leading blanks
  for (size_t i = 0; i < stripped.size();) {
    size_t start = i;
    char32_t r = DecodeRune(stripped, i);
    if (IsUnicodeSpace(r)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(stripped, start, i - start);
  }
  return out;
}

// Where the folded query first occurs in text, as a byte range of text; nothing when
// it does not.
std::optional<std::pair<size_t, size_t>> findIn(std::string_view text, std::string_view query) {
  std::string folded;
  std::vector<uint32_t> map;
  fold(text, folded, &map);
  size_t at = folded.find(query);
  if (at == std::string::npos) return std::nullopt;
  size_t end_at = at + query.size();
  size_t end = end_at < map.size() ? map[end_at] : text.size();
  return std::make_pair(static_cast<size_t>(map[at]), end);
}

size_t runeStart(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return std::min(i, s.size());
}

// The snippet of text around the first occurrence of the folded query.
std::string snippet(std::string_view text, std::string_view query) {
  auto hit = findIn(text, query);
  size_t from = 0, to = text.size();
  if (hit) {
    from = runeStart(text, hit->first > kWindowBefore ? hit->first - kWindowBefore : 0);
    to = runeStart(text, std::min(text.size(), hit->second + kWindowAfter));
  } else {
    to = runeStart(text, std::min(text.size(), kWindowAfter));
  }
  std::string plain = plainText(text.substr(from, to - from));
  // The match again, now in the plain text (a query that holds Markdown marks may not
  // be found there: the snippet then starts at the window).
  size_t lead_bytes = 0;
  if (auto at = findIn(plain, query)) lead_bytes = at->first;
  std::string_view before(plain.data(), lead_bytes);
  size_t before_runes = RuneCount(before);
  size_t skip = before_runes > kSnippetLead ? before_runes - kSnippetLead : 0;
  std::string_view rest = plain;
  for (size_t i = 0, n = 0; n < skip; ++n) {
    DecodeRune(plain, i);
    rest = std::string_view(plain).substr(i);
  }
  std::string out;
  if (skip > 0 || from > 0) out = "…";
  std::string_view body = FirstRunes(rest, kSnippetRunes);
  out.append(body);
  if (body.size() < rest.size() || to < text.size()) out += "…";
  return out;
}

}  // namespace

class SearchCache {
 public:
  // The lower-cased searchable texts of one session version: the title first, then
  // each message, each ended by a NUL byte (which a query never holds), and where
  // each text starts with the message it belongs to ("" for the title).
  struct Entry {
    Stamp stamp;
    std::string folded;
    std::vector<std::pair<size_t, std::string>> starts;
  };

  std::shared_ptr<const Entry> get(const std::string& id, const Stamp& stamp) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !(it->second->stamp == stamp)) return nullptr;
    return it->second;
  }
  void put(const std::string& id, std::shared_ptr<const Entry> e) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      bytes_ -= it->second->folded.size();
      entries_.erase(it);
    }
    if (e->stamp == Stamp{} || bytes_ + e->folded.size() > kCacheBudget) return;
    bytes_ += e->folded.size();
    entries_.emplace(id, std::move(e));
  }
  // Forgets sessions that are gone.
  void keepOnly(const std::unordered_set<std::string>& ids) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (ids.contains(it->first)) {
        ++it;
      } else {
        bytes_ -= it->second->folded.size();
        it = entries_.erase(it);
      }
    }
  }

  static std::shared_ptr<const Entry> build(const Stamp& stamp, const Texts& t) {
    auto e = std::make_shared<Entry>();
    e->stamp = stamp;
    e->starts.emplace_back(0, "");
    fold(t.title, e->folded);
    e->folded += '\0';
    for (const auto& m : t.messages) {
      e->starts.emplace_back(e->folded.size(), m.id);
      fold(m.content, e->folded);
      e->folded += '\0';
    }
    return e;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  size_t bytes_ = 0;
};

Result<std::vector<SearchHit>> Manager::Search(std::string_view query, size_t limit) {
  {
    // Made on first use; the pointer never changes afterwards.
    std::lock_guard lock(index_mu_);
    if (!search_) search_ = std::make_shared<SearchCache>();
  }
  std::string q;
  fold(query, q);
  auto all = listAll();
  if (!all) return Err(all.error());
  std::sort(all->begin(), all->end(),
            [](const auto& a, const auto& b) { return listOrder(*a, *b); });

  int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Err(SysError("open", dir_, errno));
  struct Found {
    std::shared_ptr<const Session> entry;
    std::string message_id;
  };
  std::vector<Found> found;
  for (const auto& s : *all) {
    if (found.size() >= limit) break;
    auto stamp = statVersion(dir_fd, s->id + ".json");
    if (!stamp) continue;
    auto e = search_->get(s->id, *stamp);
    if (!e) {
      auto file = readVersion(path::Join(dir_, s->id + ".json"));
      if (!file) continue;
      auto texts = extract(file->second);
      if (!texts) continue;
      e = SearchCache::build(file->first, *texts);
      search_->put(s->id, e);
    }
    size_t at = e->folded.find(q);
    if (at == std::string::npos) continue;
    auto it = std::upper_bound(e->starts.begin(), e->starts.end(), at,
                               [](size_t v, const auto& p) { return v < p.first; });
    found.push_back({s, std::prev(it)->second});
  }
  ::close(dir_fd);
  if (found.size() < limit) {
    std::unordered_set<std::string> ids;
    for (const auto& s : *all) ids.insert(s->id);
    search_->keepOnly(ids);
  }

  // Snippets come from the original text, read again for the sessions found only.
  std::vector<SearchHit> hits;
  for (auto& f : found) {
    SearchHit h{*f.entry, f.message_id, ""};
    auto file = readVersion(path::Join(dir_, f.entry->id + ".json"));
    auto texts = file ? extract(file->second) : Result<Texts>(Err(file.error()));
    if (texts) {
      if (f.message_id.empty()) {
        h.snippet = snippet(texts->title, q);
      } else {
        for (const auto& m : texts->messages)
          if (m.id == f.message_id) {
            h.snippet = snippet(m.content, q);
            break;
          }
      }
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace velk::store
