#include "tools/patch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace velk::tools {

namespace {

// Text with "\r\n" turned into "\n" (a copy only when there is a '\r').
std::string_view plainNewlines(std::string_view text, std::string& storage) {
  if (text.find('\r') == std::string_view::npos) return text;
  storage = ReplaceAll(text, "\r\n", "\n");
  return storage;
}

template <typename F>
void forEachLine(std::string_view text, F&& f) {
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    f(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// A decimal integer with an optional sign, as a whole; 0 for anything else.
int64_t parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The old start of "@@ -12,5 +12,7 @@ context": the first field of the text between
// the two "@@", without its "-" and count.
int64_t oldStartOf(std::string_view header) {
  std::string inner = TrimSpace(header);
  if (size_t at = inner.find("@@"); at != std::string::npos) inner.resize(at);
  inner = TrimSpace(inner);
  std::string_view field = inner;
  for (size_t i = 0; i < inner.size();) {
    size_t at = i;
    if (IsUnicodeSpace(DecodeRune(inner, i))) {
      field = field.substr(0, at);
      break;
    }
  }
  if (!field.empty() && field[0] == '-') field.remove_prefix(1);
  return parseInt(field.substr(0, field.find(',')));
}

}  // namespace

std::vector<filePatch> parseUnified(std::string_view patch) {
  std::string storage;
  std::vector<filePatch> files;
  bool in_file = false;  // whether files.back() is the current section
  hunk current;
  bool in_hunk = false;
  auto close = [&] {
    if (in_hunk && in_file && !current.oldLines.empty())
      files.back().hunks.push_back(std::move(current));
    current = hunk{};
    in_hunk = false;
  };
  forEachLine(plainNewlines(patch, storage), [&](std::string_view line) {
    if (line.starts_with("+++ ")) {
      close();
      std::string name = TrimSpace(line.substr(4));
      if (name.starts_with("b/")) name.erase(0, 2);
      in_file = !name.empty() && name != "/dev/null";
      if (in_file) files.push_back(filePatch{std::move(name), {}});
    } else if (line.starts_with("--- ")) {
      // The old name is not used.
    } else if (line.starts_with("@@ ")) {
      close();
      if (in_file) {
        in_hunk = true;
        current.oldStart = oldStartOf(line.substr(2));
      }
    } else if (in_hunk && !line.empty()) {
      std::string_view rest = line.substr(1);
      if (line[0] == ' ') {
        current.oldLines.emplace_back(rest);
        current.newLines.emplace_back(rest);
      } else if (line[0] == '-') {
        current.oldLines.emplace_back(rest);
      } else if (line[0] == '+') {
        current.newLines.emplace_back(rest);
      }
    }
  });
  close();
  return files;
}

namespace {

// A text being patched, read as lines split at '\n' (a final '\n' leaves an empty last
// line). The lines already settled are in `out`, each followed by '\n'; the others are
// text_[pos_:], where pos_ past the end means none are left. Hunks in ascending order
// (the usual case) only move the cursor forward, so a long patch stays linear and
// allocates one buffer.
class PatchedText {
 public:
  PatchedText(std::string_view text, size_t reserve) : text_(text) {
    total_ = 1;
    for (const char* p = text.data();
         (p = static_cast<const char*>(memchr(p, '\n', text.data() + text.size() - p))); ++p)
      ++total_;
    out_.reserve(reserve);
  }

  size_t lines() const { return total_; }

  // Prepares to replace old lines from index on (index + old <= lines()).
  void seek(size_t index) {
    if (index < done_) restart();
    size_t p = pos_;
    for (size_t k = done_; k < index; ++k) p = lineEnd(p) + 1;
    out_.append(text_.substr(pos_, p - pos_));
    done_ = index;
    pos_ = p;
  }
  // The line at the cursor, and moving past it.
  std::string_view line() const { return text_.substr(pos_, lineEnd(pos_) - pos_); }
  void skipLine() { pos_ = lineEnd(pos_) + 1; }
  void add(std::string_view line) {
    out_.append(line);
    out_ += '\n';
  }
  void replaced(size_t old_count, size_t new_count) {
    done_ += new_count;
    total_ = total_ - old_count + new_count;
  }

  std::string finish() {
    if (pos_ <= text_.size()) {
      out_.append(text_.substr(pos_));
    } else if (!out_.empty()) {
      out_.pop_back();  // the last line takes no '\n' after it
    }
    return std::move(out_);
  }

 private:
  size_t lineEnd(size_t p) const {
    auto* nl = static_cast<const char*>(memchr(text_.data() + p, '\n', text_.size() - p));
    return nl ? nl - text_.data() : text_.size();
  }
  // A hunk above the settled lines: continue from the whole text so far.
  void restart() {
    size_t cap = out_.capacity();
    held_ = finish();
    text_ = held_;
    out_ = std::string();
    out_.reserve(cap);
    pos_ = done_ = 0;
  }

  std::string_view text_;
  std::string held_;  // the text after a restart
  std::string out_;
  size_t pos_ = 0, done_ = 0, total_ = 0;
};

}  // namespace

Result<std::string> applyHunks(const filePatch& fp, std::string_view content) {
  std::string storage;
  content = plainNewlines(content, storage);
  size_t added = 0;
  for (const hunk& h : fp.hunks)
    for (const std::string& l : h.newLines) added += l.size() + 1;
  PatchedText text(content, content.size() + added + 1);
  int64_t offset = 0;
  for (const hunk& h : fp.hunks) {
    // A start near the limits of the number type is out of range, not an overflow.
    int64_t start = 0;
    const bool wrapped = __builtin_add_overflow(h.oldStart, offset, &start);
    const int64_t index = wrapped || start < 1 ? -1 : start - 1;
    if (index < 0 || index > static_cast<int64_t>(text.lines()))
      return Err(ErrorKind::kInvalid,
                 Str(fp.path, ": hunk start ", h.oldStart, " is out of range"));
    if (static_cast<size_t>(index) + h.oldLines.size() > text.lines())
      return Err(ErrorKind::kInvalid, fp.path + ": hunk extends past end of file");
    text.seek(static_cast<size_t>(index));
    for (size_t m = 0; m < h.oldLines.size(); ++m, text.skipLine()) {
      std::string_view got = text.line();
      if (got != h.oldLines[m])
        return Err(ErrorKind::kInvalid,
                   Str(fp.path, ":", start + static_cast<int64_t>(m), ": expected ",
                       Quote(Clip(h.oldLines[m])), ", got ", Quote(Clip(got))));
    }
    for (const std::string& l : h.newLines) text.add(l);
    text.replaced(h.oldLines.size(), h.newLines.size());
    offset += static_cast<int64_t>(h.newLines.size()) - static_cast<int64_t>(h.oldLines.size());
  }
  return text.finish();
}

Result<std::string> applyUnified(Runtime& rt, std::string_view patch) {
  std::vector<std::string> patched;
  for (const filePatch& fp : parseUnified(patch)) {
    if (fp.hunks.empty()) continue;
    auto r = reach(&rt, fp.path, true, "open");
    if (!r) return Err(r.error());
    auto fd = fs::OpenRegularAt(r->loc, O_RDONLY, r->abs);
    if (!fd) return Err(fd.error());
    auto content = readForEdit(fd->get(), r->abs);
    if (!content) return Err(content.error());
    auto changed = applyHunks(fp, *content);
    if (!changed) return Err(changed.error());
    // The new content replaces the file whole and keeps its permissions.
    struct stat st_read;
    std::optional<mode_t> mode;
    if (::fstat(fd->get(), &st_read) == 0) mode = st_read.st_mode & 07777;
    if (auto st = trackBefore(rt, r->loc); !st) return Err(st.error());
    auto st = replaceFile(*r, *changed, mode);
    trackAfter(rt, r->loc, st ? &*changed : nullptr);
    if (!st) return Err(st.error());
    patched.push_back(fp.path);
  }
  if (patched.empty()) return Err(ErrorKind::kInvalid, "no file hunks found in patch");
  return "patched " + Join(patched, ", ");
}

Result<std::string> applyPatch(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string patch;
  if (auto st = GetField(*args, "patch", patch); !st) return Err(st.error());
  if (TrimSpace(patch).empty()) return Err(ErrorKind::kInvalid, "patch is required");
  return applyUnified(rt, patch);
}

}  // namespace velk::tools
