// Dry runs of the writing tools and the unified diff they are shown as.
#include "tools/preview.h"

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "tools/patch.h"

namespace velk::tools {

namespace {

constexpr size_t kContext = 3;
// Beyond this many differing lines (or this much work) the middle of a diff is shown
// as removed and re-added rather than searched for the shortest edit.
constexpr int64_t kMaxEdits = 1000;
constexpr int64_t kMaxWork = 20'000'000;
// Hunks a patch preview places at most.
constexpr size_t kPreviewHunks = 10'000;

// Lines with their '\n' (the last one may lack it), so that a missing final line feed
// is a difference like any other.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

enum class Op : char { kEqual, kDelete, kInsert };

// The shortest edit script from a to b (Myers), as one op per line, or nothing when it
// would take more than kMaxEdits edits or kMaxWork steps.
std::optional<std::vector<Op>> shortestEdit(std::span<const std::string_view> a,
                                            std::span<const std::string_view> b) {
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  const int64_t max_d = std::min<int64_t>(n + m, kMaxEdits);
  const int64_t off = max_d + 1;
  std::vector<int32_t> v(2 * off + 1, 0);
  // trace[d] holds v[-d..d] as it was before step d: about max_d squared numbers.
  std::vector<std::vector<int32_t>> trace;
  int64_t work = 0;
  for (int64_t d = 0; d <= max_d; ++d) {
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1]
                                                                           : v[off + k - 1] + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y, ++work;
      v[off + k] = static_cast<int32_t>(x);
      if (++work > kMaxWork) return std::nullopt;
      if (x >= n && y >= m) {
        // Walk back through the saved rows to recover the path.
        std::vector<Op> ops;
        for (int64_t dd = d; dd > 0; --dd) {
          const auto& row = trace[dd];
          auto pv = [&](int64_t kk) -> int64_t { return row[kk + dd]; };
          int64_t kk = x - y;
          bool down = kk == -dd || (kk != dd && pv(kk - 1) < pv(kk + 1));
          int64_t pk = down ? kk + 1 : kk - 1;
          int64_t px = pv(pk), py = px - pk;
          while (x > px && y > py) ops.push_back(Op::kEqual), --x, --y;
          ops.push_back(down ? Op::kInsert : Op::kDelete);
          x = px, y = py;
        }
        while (x > 0 && y > 0) ops.push_back(Op::kEqual), --x, --y;
        std::reverse(ops.begin(), ops.end());
        return ops;
      }
    }
  }
  return std::nullopt;
}

// The edit script of two whole texts: common lines at both ends are matched first,
// so a small change in a large file costs little.
std::vector<Op> editScript(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre &&
         a[a.size() - 1 - suf] == b[b.size() - 1 - suf])
    ++suf;
  auto ma = std::span(a).subspan(pre, a.size() - pre - suf);
  auto mb = std::span(b).subspan(pre, b.size() - pre - suf);
  std::vector<Op> ops(pre, Op::kEqual);
  if (auto mid = shortestEdit(ma, mb)) {
    ops.insert(ops.end(), mid->begin(), mid->end());
  } else {
    ops.insert(ops.end(), ma.size(), Op::kDelete);
    ops.insert(ops.end(), mb.size(), Op::kInsert);
  }
  ops.insert(ops.end(), suf, Op::kEqual);
  return ops;
}

// Appends diff lines to out while the limits allow.
class DiffWriter {
 public:
  explicit DiffWriter(std::string& out) : out_(out) {
    for (char c : out) lines_ += c == '\n';
  }
  bool full() const { return cut_; }
  void raw(std::string_view text) {
    if (cut_) return;
    if (lines_ >= kPreviewLines) {
      cut_ = true;
    } else if (out_.size() + text.size() > kPreviewBytes) {
      cut_ = true;
      // What fits of it is kept, cut at a character boundary.
      size_t keep = kPreviewBytes > out_.size() ? kPreviewBytes - out_.size() : 0;
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
      if (keep > 0) {
        out_.append(text.substr(0, keep));
        if (out_.back() != '\n') out_ += '\n';
      }
    } else {
      out_.append(text);
      for (char c : text) lines_ += c == '\n';
    }
  }
  // One line of the diff: its marker and the text line (with or without its '\n').
  void line(char marker, std::string_view l) {
    std::string s(1, marker);
    if (!l.empty() && l.back() == '\n') {
      s.append(l);
    } else {
      s.append(l);
      s += "\n\\ No newline at end of file\n";
    }
    raw(s);
  }

 private:
  std::string& out_;
  size_t lines_ = 0;
  bool cut_ = false;
};

std::string range(size_t start, size_t count) {
  // A range without lines names the line before it, as diff(1) writes it.
  if (count == 0) return Str(start == 0 ? 0 : start - 1, ",0");
  if (count == 1) return Str(start);
  return Str(start, ",", count);
}

Preview fail(std::string error) {
  Preview p;
  p.error = std::move(error);
  return p;
}

Error tooLarge(const std::string& name, int64_t size) {
  return Error{ErrorKind::kTooLarge, Str(name, " is too large to preview (", size,
                                         " bytes; the limit is ", kPreviewFileBytes, ")")};
}

// The name a confined path is shown under: relative to the workspace.
std::string shownName(const Runtime& rt, const std::string& abs, std::string_view given) {
  auto rel = WorkspaceRel(rt.workspace, abs);
  return rel ? *rel : std::string(given);
}

// The path confined for writing as the tools confine it; VELK's own folders are
// refused like the tools refuse them, so no dry run shows what they hold.
Result<std::string> confined(const Runtime& rt, std::string_view path) {
  auto abs = safePath(&rt, path, true);
  if (!abs) return abs;
  if (auto r = reach(&rt, path, true, "open"); !r && isOwnFolderError(r.error()))
    return Err(r.error());
  return abs;
}

// The current content of a confined path; nothing when it does not exist yet. A file
// larger than the preview limit is not read.
Result<std::optional<std::string>> currentContent(const std::string& abs, const std::string& name) {
  auto info = fs::Stat(abs);
  if (!info) {
    if (info.error().kind == ErrorKind::kNotFound) return std::optional<std::string>();
    return Err(info.error());
  }
  if (info->IsRegular() && info->size > kPreviewFileBytes) return Err(tooLarge(name, info->size));
  auto data = fs::ReadFileLimit(abs, kPreviewFileBytes);
  if (!data) {
    if (data.error().kind == ErrorKind::kTooLarge) return Err(tooLarge(name, info->size));
    return Err(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Preview finish(Preview p, bool cut) {
  p.truncated = p.truncated || cut;
  return p;
}

Preview previewWrite(std::string_view raw, const Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return fail(args.error().message);
  std::string path, content;
  if (auto st = GetField(*args, "path", path); !st) return fail(st.error().message);
  if (auto st = GetField(*args, "content", content); !st) return fail(st.error().message);
  auto abs = confined(rt, path);
  if (!abs) return fail(abs.error().message);
  std::string name = shownName(rt, *abs, path);
  if (static_cast<int64_t>(content.size()) > kPreviewFileBytes) {
    Preview p = fail(tooLarge(name, static_cast<int64_t>(content.size())).message);
    p.truncated = true;
    return p;
  }
  auto old = currentContent(*abs, name);
  if (!old) {
    Preview p = fail(old.error().message);
    p.truncated = old.error().kind == ErrorKind::kTooLarge;
    return p;
  }
  Preview p;
  bool whole = UnifiedDiff(name, old->value_or(""), content, !old->has_value(), p.diff);
  return finish(std::move(p), !whole);
}

Preview previewEdit(std::string_view raw, const Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return fail(args.error().message);
  std::string path, old_text, new_text;
  bool replace_all = false;
  for (auto st : {GetField(*args, "path", path), GetField(*args, "old", old_text),
                  GetField(*args, "new", new_text), GetField(*args, "replace_all", replace_all)})
    if (!st) return fail(st.error().message);
  if (old_text.empty()) return fail("old text is required");
  auto abs = confined(rt, path);
  if (!abs) return fail(abs.error().message);
  std::string name = shownName(rt, *abs, path);
  auto old = currentContent(*abs, name);
  if (!old) {
    Preview p = fail(old.error().message);
    p.truncated = old.error().kind == ErrorKind::kTooLarge;
    return p;
  }
  // A missing file fails the edit with the platform's error, as the tool reads it.
  if (!old->has_value()) {
    auto err = fs::ReadFile(*abs);
    return fail(err ? "old text was not found" : err.error().message);
  }
  size_t count = 0;
  auto changed = EditText(**old, old_text, new_text, replace_all, &count);
  if (!changed) return fail(changed.error().message);
  Preview p;
  bool whole = UnifiedDiff(name, **old, *changed, false, p.diff);
  return finish(std::move(p), !whole);
}

Preview previewPatch(std::string_view raw, const Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return fail(args.error().message);
  std::string patch;
  if (auto st = GetField(*args, "patch", patch); !st) return fail(st.error().message);
  if (TrimSpace(patch).empty()) return fail("patch is required");

  // Files as the call would leave them, in the order they are first patched; later
  // sections of the same file see the earlier ones' result, as the tool rereads it.
  struct File {
    std::string name, before, after;
  };
  std::vector<File> files;
  std::map<std::string, size_t> index;
  int64_t read_total = 0;
  // Text copied and hunks placed so far: a patch of many sections or many hunks that
  // go back and forth is refused rather than worked through.
  int64_t work = 0;
  size_t hunks = 0;
  Preview p;
  for (const filePatch& fp : parseUnified(patch)) {
    if (fp.hunks.empty()) continue;
    hunks += fp.hunks.size();
    if (hunks > kPreviewHunks || work > 4 * kPreviewTotalBytes) {
      p.error = "the patch is too long to preview";
      p.truncated = true;
      break;
    }
    auto abs = confined(rt, fp.path);
    if (!abs) {
      p.error = abs.error().message;
      break;
    }
    auto it = index.find(*abs);
    if (it == index.end()) {
      std::string name = shownName(rt, *abs, fp.path);
      auto content = currentContent(*abs, name);
      if (content && !content->has_value()) {
        auto missing = fs::ReadFile(*abs);  // the tool's own error for a missing file
        content = missing ? Result<std::optional<std::string>>(std::optional(std::move(*missing)))
                          : Err(missing.error());
      }
      if (content && (read_total += static_cast<int64_t>((*content)->size())) > kPreviewTotalBytes)
        content = Err(ErrorKind::kTooLarge, "the patch touches too much text to preview");
      if (!content) {
        p.error = content.error().message;
        p.truncated = content.error().kind == ErrorKind::kTooLarge;
        break;
      }
      it = index.emplace(*abs, files.size()).first;
      files.push_back({name, **content, **content});
    }
    // Each hunk above the one before it makes the applier go through the text again.
    int64_t passes = 1;
    for (size_t h = 1; h < fp.hunks.size(); ++h)
      passes += fp.hunks[h].oldStart < fp.hunks[h - 1].oldStart;
    work += static_cast<int64_t>(files[it->second].after.size()) * passes;
    if (work > 4 * kPreviewTotalBytes) {
      p.error = "the patch is too long to preview";
      p.truncated = true;
      break;
    }
    auto changed = applyHunks(fp, files[it->second].after);
    if (!changed) {
      p.error = changed.error().message;
      break;
    }
    files[it->second].after = std::move(*changed);
  }
  if (files.empty() && p.error.empty()) p.error = "no file hunks found in patch";
  bool whole = true;
  for (const File& f : files)
    if (whole) whole = UnifiedDiff(f.name, f.before, f.after, false, p.diff);
  return finish(std::move(p), !whole);
}

}  // namespace

bool UnifiedDiff(std::string_view name, std::string_view old_text, std::string_view new_text,
                 bool is_new, std::string& out) {
  if (!is_new && old_text == new_text) return true;
  auto a = splitLines(old_text), b = splitLines(new_text);
  std::vector<Op> ops = editScript(a, b);
  DiffWriter w(out);
  w.raw(Str(is_new ? std::string("--- /dev/null") : Str("--- a/", name), "\n+++ b/", name, "\n"));
  // Hunks: runs of changes with up to three equal lines around them; changes closer
  // than twice that share a hunk.
  size_t i = 0;
  size_t ai = 0, bi = 0;  // line index in a and b at ops[i]
  while (i < ops.size() && !w.full()) {
    if (ops[i] == Op::kEqual) {
      ++i, ++ai, ++bi;
      continue;
    }
    size_t lead = 0;
    while (lead < kContext && lead < i && ops[i - lead - 1] == Op::kEqual) ++lead;
    size_t start = i - lead, a0 = ai - lead, b0 = bi - lead;
    size_t end = i;  // one past the last op of the hunk
    size_t last_change = i;
    for (size_t j = i; j < ops.size(); ++j) {
      if (ops[j] != Op::kEqual) {
        last_change = j;
      } else if (j - last_change > 2 * kContext) {
        break;
      }
    }
    end = std::min(ops.size(), last_change + 1 + kContext);
    size_t na = 0, nb = 0;
    for (size_t j = start; j < end; ++j) {
      na += ops[j] != Op::kInsert;
      nb += ops[j] != Op::kDelete;
    }
    w.raw(Str("@@ -", range(a0 + 1, na), " +", range(b0 + 1, nb), " @@\n"));
    size_t x = a0, y = b0;
    for (size_t j = start; j < end && !w.full(); ++j) {
      switch (ops[j]) {
        case Op::kEqual:
          w.line(' ', a[x++]), ++y;
          break;
        case Op::kDelete:
          w.line('-', a[x++]);
          break;
        case Op::kInsert:
          w.line('+', b[y++]);
          break;
      }
    }
    i = end, ai = x, bi = y;
  }
  return !w.full();
}

Result<std::string> EditText(std::string_view data, std::string_view old_text,
                             std::string_view new_text, bool replace_all, size_t* count) {
  if (old_text.empty()) return Err(ErrorKind::kInvalid, "old text is required");
  std::vector<size_t> at;
  for (size_t p = data.find(old_text); p != std::string_view::npos;
       p = data.find(old_text, p + old_text.size()))
    at.push_back(p);
  if (at.empty()) return Err(ErrorKind::kNotFound, "old text was not found");
  if (at.size() > 1 && !replace_all)
    return Err(ErrorKind::kInvalid,
               Str("old text occurs ", at.size(),
                   " times; pass replace_all=true or provide a longer unique fragment"));
  // Many replacements by a longer text can multiply the size; the result obeys the
  // same limit as the file read.
  uint64_t size = data.size() - at.size() * old_text.size() + at.size() * new_text.size();
  if (new_text.size() > static_cast<size_t>(kMaxEditBytes) ||
      size > static_cast<uint64_t>(kMaxEditBytes))
    return Err(ErrorKind::kTooLarge,
               Str("edited file would be too large (", size, " bytes, max 64 MB)"));
  std::string out;
  out.reserve(size);
  size_t prev = 0;
  for (size_t p : at) {
    out.append(data, prev, p - prev);
    out += new_text;
    prev = p + old_text.size();
  }
  out.append(data, prev);
  if (count) *count = at.size();
  return out;
}

std::optional<Preview> PreviewCall(std::string_view tool, std::string_view args,
                                   const Runtime& rt) {
  if (args.empty()) args = "{}";
  if (tool == "write_file") return previewWrite(args, rt);
  if (tool == "edit_file") return previewEdit(args, rt);
  if (tool == "apply_patch") return previewPatch(args, rt);
  return std::nullopt;
}

}  // namespace velk::tools
