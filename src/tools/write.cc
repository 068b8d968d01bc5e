// write_file and edit_file: whole-file writes and exact-fragment replacement.
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "tools/tools.h"

namespace velk::tools {

namespace {

// Files the tools make in the workspace are readable by others, as editors make them.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

}  // namespace

Result<std::string> writeFile(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string path, content;
  if (auto st = GetField(*args, "path", path); !st) return Err(st.error());
  if (auto st = GetField(*args, "content", content); !st) return Err(st.error());

  auto abs = safePath(&rt, path, true);
  if (!abs) return Err(abs.error());
  if (auto st = fs::MkdirAll(path::Dir(*abs), kDirMode); !st) return Err(st.error());
  if (auto st = fs::WriteFile(*abs, content, kFileMode); !st) return Err(st.error());
  return Str("wrote ", content.size(), " bytes to ", path);
}

Result<std::string> editFile(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string path, old_text, new_text;
  bool replace_all = false;
  if (auto st = GetField(*args, "path", path); !st) return Err(st.error());
  if (auto st = GetField(*args, "old", old_text); !st) return Err(st.error());
  if (auto st = GetField(*args, "new", new_text); !st) return Err(st.error());
  if (auto st = GetField(*args, "replace_all", replace_all); !st) return Err(st.error());
  if (old_text.empty()) return Err(ErrorKind::kInvalid, "old text is required");

  auto abs = safePath(&rt, path, true);
  if (!abs) return Err(abs.error());
  auto data = fs::ReadFile(*abs);
  if (!data) return Err(data.error());

  std::vector<size_t> at;
  for (size_t p = data->find(old_text); p != std::string::npos;
       p = data->find(old_text, p + old_text.size()))
    at.push_back(p);
  if (at.empty()) return Err(ErrorKind::kNotFound, "old text was not found");
  if (at.size() > 1 && !replace_all)
    return Err(ErrorKind::kInvalid,
               Str("old text occurs ", at.size(),
                   " times; pass replace_all=true or provide a longer unique fragment"));

  std::string out;
  out.reserve(data->size() + at.size() * new_text.size());
  size_t prev = 0;
  for (size_t p : at) {
    out.append(*data, prev, p - prev);
    out += new_text;
    prev = p + old_text.size();
  }
  out.append(*data, prev);
  // Opening the existing file for writing keeps its permissions.
  if (auto st = fs::WriteFile(*abs, out, kFileMode); !st) return Err(st.error());
  return Str("edited ", path, " (", at.size(), " replacement(s))");
}

}  // namespace velk::tools
