#include "tools/patch.h"

#include <charconv>

#include "base/fs.h"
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

Result<std::string> applyHunks(const filePatch& fp, std::string_view content) {
  std::string storage;
  content = plainNewlines(content, storage);
  // The text so far is `done` followed by src[cur:]. Hunks in ascending order (the usual
  // case) only ever move lines from src to done, so a long patch stays linear.
  std::vector<std::string_view> src, done;
  forEachLine(content, [&](std::string_view l) { src.push_back(l); });
  size_t cur = 0;
  int64_t offset = 0;
  for (const hunk& h : fp.hunks) {
    const int64_t start = h.oldStart + offset;
    const int64_t index = start - 1;
    const size_t total = done.size() + (src.size() - cur);
    if (index < 0 || index > static_cast<int64_t>(total))
      return Err(ErrorKind::kInvalid,
                 Str(fp.path, ": hunk start ", h.oldStart, " is out of range"));
    if (static_cast<size_t>(index) + h.oldLines.size() > total)
      return Err(ErrorKind::kInvalid, fp.path + ": hunk extends past end of file");
    if (static_cast<size_t>(index) < done.size()) {
      // A hunk above an earlier one: start again from the whole text so far.
      done.insert(done.end(), src.begin() + cur, src.end());
      src.swap(done);
      done.clear();
      cur = 0;
    }
    const size_t skip = index - done.size();
    for (size_t m = 0; m < h.oldLines.size(); ++m) {
      std::string_view got = src[cur + skip + m];
      if (got != h.oldLines[m])
        return Err(ErrorKind::kInvalid,
                   Str(fp.path, ":", start + static_cast<int64_t>(m), ": expected ",
                       Quote(h.oldLines[m]), ", got ", Quote(got)));
    }
    done.insert(done.end(), src.begin() + cur, src.begin() + cur + skip);
    done.insert(done.end(), h.newLines.begin(), h.newLines.end());
    cur += skip + h.oldLines.size();
    offset += static_cast<int64_t>(h.newLines.size()) - static_cast<int64_t>(h.oldLines.size());
  }
  done.insert(done.end(), src.begin() + cur, src.end());
  size_t bytes = done.size();
  for (std::string_view l : done) bytes += l.size();
  std::string out;
  out.reserve(bytes);
  for (size_t i = 0; i < done.size(); ++i) {
    if (i) out += '\n';
    out.append(done[i]);
  }
  return out;
}

Result<std::string> applyUnified(std::string_view patch, const ConfinePath& confine) {
  std::vector<std::string> patched;
  for (const filePatch& fp : parseUnified(patch)) {
    if (fp.hunks.empty()) continue;
    auto path = confine(fp.path);
    if (!path) return Err(path.error());
    auto content = fs::ReadFile(*path);
    if (!content) return Err(content.error());
    auto changed = applyHunks(fp, *content);
    if (!changed) return Err(changed.error());
    // Rewriting in place keeps the file's permissions and links to it.
    if (auto st = fs::WriteFile(*path, *changed, 0644); !st) return Err(st.error());
    patched.push_back(fp.path);
  }
  if (patched.empty()) return Err(ErrorKind::kInvalid, "no file hunks found in patch");
  return "patched " + Join(patched, ", ");
}

}  // namespace velk::tools
