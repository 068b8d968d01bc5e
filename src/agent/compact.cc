// Compaction: when a conversation outgrows the history budget, the model summarises
// its early part, and the summary is sent in place of those messages from then on, so
// the model keeps the user's goals and the decisions made instead of forgetting them.
#include "agent/compact.h"

#include "agent/agent.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

namespace velk::agent {

namespace {

constexpr const char* kSummaryInstructions =
    "You summarise the earlier part of a coding session between a user and VELK, a coding "
    "agent working in the user's workspace, so that the work can go on without it. Write a "
    "concise summary in Markdown with these sections, leaving out a section that has "
    "nothing:\n"
    "## Goals\nWhat the user asked for and wants, in their own terms, including constraints "
    "and preferences they stated.\n"
    "## Decisions\nWhat was decided and why.\n"
    "## Files\nFiles read, created or changed, with their paths and what changed.\n"
    "## Tried and failed\nApproaches, commands and errors that did not work.\n"
    "## Open\nTodos and next steps not yet done.\n"
    "Keep exact names, paths, commands and error texts. Do not invent anything; do not "
    "address the user.";

// What one message contributes to the text the model summarises; the text of a long
// message or tool result is cut, the summary needs its gist.
std::string transcriptEntry(const store::Message& m) {
  if (m.role == "user") return Str("### User\n", cutForModel(m.content, 8000, "message"), "\n");
  if (m.role == "assistant") {
    std::string out = Str("### Assistant\n", cutForModel(m.content, 8000, "answer"), "\n");
    for (const auto& c : m.tool_calls)
      out += Str("[called ", c.name, " with ", cutForModel(c.arguments, 1000, "arguments"), "]\n");
    return out;
  }
  if (m.role == "tool")
    return Str("### Result of ", m.name, "\n", cutForModel(m.content, 2000, "result"), "\n");
  return "";
}

// Bytes the summarising request may carry: the budget less room for the instructions.
constexpr size_t kTranscriptBytes = kHistoryBudget - 8000;

}  // namespace

size_t historyBytes(const store::Session& s, const std::string& prompt) {
  size_t first = 0;
  size_t total = prompt.size();
  if (auto end = store::SummaryEnd(s)) {
    first = *end + 1;
    total += summaryBlock(s.summary).size();
  }
  for (size_t i = first; i < s.messages.size(); ++i)
    total += s.messages[i].role == "tool" ? std::min(s.messages[i].content.size(), kToolResultShare)
                                          : s.messages[i].content.size();
  return total;
}

std::optional<size_t> compactionEnd(const store::Session& s, const std::string& prompt, bool all) {
  const auto& msgs = s.messages;
  size_t first = 0;
  if (auto end = store::SummaryEnd(s)) first = *end + 1;
  if (first >= msgs.size()) return std::nullopt;
  if (all) return msgs.size() - 1;
  if (historyBytes(s, prompt) <= kCompactAt) return std::nullopt;
  // The newest turns that fit in the part kept whole stay; everything before them is
  // summarised. When the newest turn alone is larger, only the earlier turns are.
  size_t kept = 0, split = 0, newest_user = 0;
  for (size_t i = msgs.size(); i-- > first + 1;) {
    kept += msgs[i].role == "tool" ? std::min(msgs[i].content.size(), kToolResultShare)
                                   : msgs[i].content.size();
    if (msgs[i].role != "user") continue;
    if (newest_user == 0) newest_user = i;
    if (kept > kCompactKeep) break;
    split = i;
  }
  if (split == 0) split = newest_user;
  if (split <= first) return std::nullopt;
  return split - 1;
}

std::vector<tolm::Message> summaryMessages(const store::Session& s, size_t end) {
  size_t first = 0;
  std::string head;
  if (auto prev = store::SummaryEnd(s)) {
    first = *prev + 1;
    head =
        Str("Summary of the conversation before this part:\n", TrimSpace(s.summary.text), "\n\n");
  }
  std::vector<std::string> entries;
  size_t total = head.size();
  for (size_t i = first; i <= end && i < s.messages.size(); ++i) {
    entries.push_back(transcriptEntry(s.messages[i]));
    total += entries.back().size();
  }
  // Too long even with every entry cut: the middle goes, the start (the user's goal)
  // and the most recent work stay.
  size_t left_out = 0;
  while (total > kTranscriptBytes && entries.size() > 2) {
    size_t mid = entries.size() / 2;
    total -= entries[mid].size();
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(mid));
    ++left_out;
  }
  std::string text = head + "Conversation to summarise:\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (left_out > 0 && i == entries.size() / 2)
      text += Str("[… ", left_out, " messages left out …]\n");
    text += entries[i];
  }
  std::vector<tolm::Message> out(2);
  out[0].role = "system";
  out[0].content = kSummaryInstructions;
  out[1].role = "user";
  out[1].content = cutForModel(text, kTranscriptBytes, "conversation");
  return out;
}

Result<Agent::Compaction> Agent::compact(const Context& ctx, store::Session& s,
                                         const std::string& prompt, size_t end) {
  Compaction c;
  c.bytes_before = historyBytes(s, prompt);
  tolm::ChatRequest req;
  req.model = Config().model;
  req.messages = summaryMessages(s, end);
  std::string text;
  tolm::Usage usage;
  auto onDelta = [&](const tolm::StreamDelta& d) -> Status {
    text += d.content;
    if (d.usage) usage = *d.usage;
    return {};
  };
  auto st = Client().Stream(ctx, std::move(req), onDelta);
  if (!st) {
    if (ctx.Done()) return Err(ctx.Err().error());
    return Err(Wrap("summary request failed", st.error()));
  }
  addUsage(s.usage, usage);
  if (TrimSpace(text).empty())
    return Err(ErrorKind::kInvalid, "summary request failed: the model returned an empty summary");
  s.summary.covered_through = s.messages[end].id;
  s.summary.text = TrimSpace(text);
  s.summary.created = Now();
  c.covered_through = s.summary.covered_through;
  c.bytes_after = historyBytes(s, prompt);
  return c;
}

Result<Agent::Compaction> Agent::Compact(const Context& ctx, const std::string& session_id) {
  // No turn starts while the summary is made; the request ends with ctx.
  auto hold = registry_.Register(session_id, ctx, /*listed=*/false);
  if (!hold) {
    if (hold.error().kind == ErrorKind::kExists)
      return Err(ErrorKind::kExists, "session is already running");
    return Err(hold.error());
  }
  auto out = [&]() -> Result<Compaction> {
    auto s = store_->Load(session_id);
    if (!s) return Err(ErrorKind::kNotFound, "session not found");
    const std::string prompt = systemPrompt(*s, Config(), {});
    auto end = compactionEnd(*s, prompt, true);
    if (!end) return Err(ErrorKind::kInvalid, "nothing to compact");
    auto c = compact((*hold)->Ctx(), *s, prompt, *end);
    if (!c) return c;
    if (auto st = save((*hold)->Ctx(), *s); !st) return Err(st.error());
    return c;
  }();
  registry_.Unregister(*hold, "finished");
  return out;
}

Result<std::optional<OJson>> Agent::compactIfDue(const Context& ctx, store::Session& s,
                                                 const std::string& prompt, bool& failed) {
  if (!compaction_) return std::nullopt;
  auto end = compactionEnd(s, prompt, false);
  if (!end) return std::nullopt;
  store::Session before = s;
  auto c = compact(ctx, s, prompt, *end);
  if (!c) {
    if (ctx.Done()) return Err(ctx.Err().error());
    // The turn goes on; the oldest messages are dropped from the request instead.
    s = std::move(before);
    failed = true;
    log::Print(Str("session ", s.id,
                   ": compaction failed, dropping old messages instead: ", c.error().message));
    return std::nullopt;
  }
  OJson j = OJson::object();
  j["bytes_after"] = static_cast<int64_t>(c->bytes_after);
  j["bytes_before"] = static_cast<int64_t>(c->bytes_before);
  j["covered_through"] = c->covered_through;
  j["session_id"] = s.id;
  return j;
}

}  // namespace velk::agent
