// The system prompt and the message list of each model request.
#include "agent/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "base/beneath.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "skills/skills.h"
#include "tools/tools.h"

namespace velk::agent {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

constexpr const char* kOperatingRules =
    "Operating rules:\n"
    "- Inspect the real files before editing. Read a file before changing it.\n"
    "- Use the provided tools for file work, search and commands. Never claim a tool ran "
    "unless it did.\n"
    "- Prefer targeted edits. Keep changes minimal and consistent with the existing code.\n"
    "- Run relevant tests, typecheck or build commands after changing code when possible.\n"
    "- Do not invent file contents, APIs or command output. If something fails, report the "
    "exact failure.\n"
    "- Answer in the user's language. Be concise; use markdown for structure and code.\n"
    "- Web search, page reading and TOLM skill loading are available as server-side tools "
    "when needed.\n"
    "- For MCP tools, use the mcp__server__tool names exactly as provided.\n"
    "- Keep the todo list current for multi-step work with update_todos.\n\n";

// One more rule while run_command is confined, so the model does not retry what the
// sandbox refuses.
std::string sandboxRule(const std::string& mode) {
  const char* files =
      "- run_command is sandboxed: commands can create, change or delete files only inside "
      "the workspace, the package managers' cache folders and /tmp, which is private to each "
      "command and emptied when it ends; everything else is read-only (\"Read-only file "
      "system\" or \"Permission denied\"), so do not retry such writes. Commands see only "
      "their own processes and end with the call, background processes included.";
  if (mode == "workspace")
    return Str(files,
               " Network access goes only through an HTTP proxy that the proxy environment "
               "variables name (curl, git, npm and pip use it); other connections fail, and "
               "addresses of this machine or its local link are refused.\n");
  if (mode == "workspace-offline")
    return Str(files,
               " There is no network access: only the command's own loopback interface "
               "exists, so every outside connection fails.\n");
  return "";
}

std::string today() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The trimmed text of one instruction file, or "" when it is to be skipped.
std::string instructionFile(const std::string& file) {
  auto info = fs::Stat(file);
  if (!info || info->IsDir() || info->size > kMaxInstructionBytes) return "";
  auto data = fs::ReadFileLimit(file, kMaxInstructionBytes);
  if (!data) return "";
  return TrimSpace(*data);
}

// The trimmed text of the instruction file rel of the workspace, or "" when there is
// none or it is to be skipped. The repository is not trusted: the file is confined as
// the reading tools confine paths (reached from the workspace's descriptor, never out
// of it nor into VELK's own folders), only a regular file is read, its opening never
// blocks, and it must fit the limit. A file that is there but skipped is logged.
std::string projectInstructionFile(const std::string& workspace, const std::string& rel) {
  std::string shown = path::Join(workspace, rel);
  auto skip = [&](std::string_view why) {
    log::Print(Str("instructions: skipped ", shown, ": ", why));
    return std::string();
  };
  auto r = tools::Reach(workspace, rel, "open");
  if (!r) {
    if (r.error().kind == ErrorKind::kNotFound) return "";
    return skip(r.error().message);
  }
  if (!r->loc.exists) return "";
  auto st = fs::StatAt(r->loc.dir.get(), r->loc.name);
  if (!st) return st.error() == ENOENT ? "" : skip(SysError("stat", shown, st.error()).message);
  if (!S_ISREG(st->st_mode)) return skip("not a regular file");
  if (st->st_size > kMaxInstructionBytes)
    return skip(Str("larger than ", kMaxInstructionBytes, " bytes"));
  auto fd = fs::OpenRegularAt(r->loc, O_RDONLY, shown);
  if (!fd) return skip(fd.error().message);
  auto data = fs::ReadAllFd(fd->get(), kMaxInstructionBytes, shown);
  if (!data) {
    if (data.error().kind == ErrorKind::kTooLarge)
      return skip(Str("larger than ", kMaxInstructionBytes, " bytes"));
    return skip(data.error().message);
  }
  return TrimSpace(*data);
}

tolm::Message convert(const store::Message& m) {
  tolm::Message out;
  out.role = m.role;
  out.content = m.content;
  if (m.role == "user") {
    if (!m.attachments.empty()) out.images = attachmentImages(m.attachments);
  } else if (m.role == "assistant") {
    out.tool_calls.reserve(m.tool_calls.size());
    for (const auto& c : m.tool_calls)
      out.tool_calls.push_back(tolm::ToolCall{c.id, "function", {c.name, c.arguments}});
  } else {
    out.tool_call_id = m.tool_call_id;
    out.name = m.name;
  }
  return out;
}

bool knownRole(const std::string& role) {
  return role == "user" || role == "assistant" || role == "tool";
}

}  // namespace

std::string systemPrompt(const store::Session& s, const config::Config& cfg,
                         const std::vector<tolm::Skill>& skills) {
  std::string p =
      "You are VELK, a precise, pragmatic coding agent running inside the user's "
      "workspace.\n";
  p += Str("Today is ", today(), ". Host: linux/", kArch, ".\n");
  p += Str("Workspace: ", cfg.workspace, "\n\n");
  p += kOperatingRules;
  if (std::string rule = sandboxRule(cfg.command_sandbox); !rule.empty()) {
    p.pop_back();  // the rule joins the list, before its closing blank line
    p += rule + "\n";
  }
  if (std::string custom = TrimSpace(cfg.custom_instructions); !custom.empty())
    p += Str("User custom instructions (follow unless they conflict with safety):\n", custom,
             "\n\n");
  if (std::string catalog = skills::Catalog(skills); !catalog.empty())
    p += Str("TOLM skills available through the read_skill server tool:\n", catalog,
             "\nLoad a skill before doing work that clearly matches it.\n\n");
  if (std::string inst = workspaceInstructions(cfg.workspace); !inst.empty())
    p += Str("Project instructions (AGENTS.md):\n", inst, "\n");
  if (!s.todos.empty()) {
    p += "\nCurrent todo list:\n";
    for (const auto& t : s.todos) p += Str("- [", t.status, "] ", t.content, "\n");
  }
  return p;
}

std::string workspaceInstructions(const std::string& workspace) {
  std::vector<std::pair<std::string, std::string>> files;  // heading, text
  // Without a workspace there is no project to read; a relative name would pick up
  // whatever folder the process happens to run in.
  if (!workspace.empty()) {
    for (const char* rel : {"AGENTS.md", ".velk/AGENTS.md"})
      files.emplace_back(path::Join(workspace, rel), projectInstructionFile(workspace, rel));
  }
  std::string home = path::Join(config::Home(), "AGENTS.md");
  files.emplace_back(home, instructionFile(home));
  std::string out;
  for (const auto& [f, text] : files) {
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += Str("# ", f, "\n", text);
  }
  return out;
}

std::string summaryBlock(const store::Summary& summary) {
  return Str(
      "\n\nSummary of the earlier conversation (the messages before this point were "
      "summarised to save space):\n",
      TrimSpace(summary.text), "\n");
}

std::string cutForModel(std::string_view text, size_t limit, std::string_view what) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the first byte of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return Str(text.substr(0, cut), "\n… ", what, " truncated for the model: ", text.size(),
             " bytes");
}

std::vector<tolm::Message> apiMessages(const store::Session& s, const std::string& prompt) {
  const auto& msgs = s.messages;
  tolm::Message system;
  system.role = "system";
  system.content = prompt;
  // A summary stands in for every message up to the one it covers.
  size_t first = 0;
  if (auto end = store::SummaryEnd(s)) {
    first = *end + 1;
    system.content += summaryBlock(s.summary);
  }
  std::vector<tolm::Message> out;
  auto add = [&](size_t i, std::string content) {
    if (!knownRole(msgs[i].role)) return;
    tolm::Message m = convert(msgs[i]);
    m.content = std::move(content);
    out.push_back(std::move(m));
  };

  size_t total = system.content.size();
  for (size_t i = first; i < msgs.size(); ++i) total += msgs[i].content.size();
  if (total <= kHistoryBudget) {
    out.reserve(msgs.size() - first + 1);
    out.push_back(std::move(system));
    for (size_t i = first; i < msgs.size(); ++i) add(i, msgs[i].content);
    return out;
  }

  // Over the budget: no single tool result may take more than its share, and the
  // oldest messages go, in whole messages, until the rest fits.
  std::vector<std::string> content(msgs.size());
  for (size_t i = first; i < msgs.size(); ++i)
    content[i] = msgs[i].role == "tool" ? cutForModel(msgs[i].content, kToolResultShare, "result")
                                        : msgs[i].content;
  size_t start = first;
  total = system.content.size();
  for (size_t i = msgs.size(); i-- > first;) {
    total += content[i].size();
    if (total > kHistoryBudget) {
      start = i + 1;
      break;
    }
  }
  // A cut history opens with the user's words, never with an answer or a tool result
  // whose call was dropped.
  if (start > first)
    while (start < msgs.size() && msgs[start].role != "user") ++start;

  size_t newest_user = msgs.size();
  for (size_t i = msgs.size(); i-- > first;)
    if (msgs[i].role == "user") {
      newest_user = i;
      break;
    }
  out.push_back(std::move(system));
  if (newest_user == msgs.size() || start <= newest_user) {
    for (size_t i = start; i < msgs.size(); ++i) add(i, std::move(content[i]));
    return out;
  }

  // The current turn alone is over the budget. The user's request stays (cut if it
  // alone is too long), then as many of the turn's newest messages as fit, opening
  // with an assistant message so that every tool result follows its call.
  size_t room = kHistoryBudget > out[0].content.size() ? kHistoryBudget - out[0].content.size() : 0;
  // Room for the note too; a prompt that fills the budget by itself still leaves the
  // start of the request.
  constexpr size_t kNote = 64, kLeast = 1024;
  std::string request = cutForModel(msgs[newest_user].content,
                                    room > kLeast + kNote ? room - kNote : kLeast, "message");
  room = room > request.size() ? room - request.size() : 0;
  size_t tail = msgs.size();
  size_t used = 0;
  while (tail > newest_user + 1 && used + content[tail - 1].size() <= room)
    used += content[--tail].size();
  while (tail < msgs.size() && msgs[tail].role != "assistant") ++tail;
  add(newest_user, std::move(request));
  for (size_t i = tail; i < msgs.size(); ++i) add(i, std::move(content[i]));
  return out;
}

std::vector<std::string> attachmentImages(const std::vector<store::Attachment>& attachments) {
  std::vector<std::string> out;
  for (const auto& a : attachments) {
    if (!store::ValidID(a.id)) continue;
    auto data = fs::ReadFileLimit(path::Join(config::UploadsDir(), a.id), kMaxImageBytes);
    if (!data || data->empty()) continue;
    std::string mime = ToLower(TrimSpace(a.mime));
    if (!mime.starts_with("image/")) mime = "image/png";
    out.push_back(Str("data:", mime, ";base64,", base64(*data)));
  }
  return out;
}

std::string thinkingEffort(std::string_view level) {
  std::string l = ToLower(TrimSpace(level));
  if (l == "low" || l == "medium" || l == "high" || l == "max") return l;
  return "";
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace velk::agent
