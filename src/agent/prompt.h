// What the model reads before each request: the system prompt, the conversation
// converted to the model's messages within a size budget, uploaded images as data
// URLs, and the reasoning effort of the configured thinking level.
//
// Plain functions of their inputs (plus the files they read); safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "store/store.h"
#include "tolm/types.h"

namespace velk::agent {

// Bytes of the system prompt and the message contents sent with one request.
inline constexpr size_t kHistoryBudget = 150000;
// Bytes one tool result may take in a request that is over the budget: a larger one
// is cut there (the stored message keeps it whole).
inline constexpr size_t kToolResultShare = kHistoryBudget / 4;
// Largest uploaded image attached to a request.
inline constexpr int64_t kMaxImageBytes = 12 << 20;
// Largest instruction file (AGENTS.md) read into the prompt.
inline constexpr int64_t kMaxInstructionBytes = 32768;

// The system prompt of a turn: identity, date and host, workspace, operating rules,
// the user's custom instructions, the skill catalogue, the project's instruction
// files and the session's todo list. Empty sections are left out.
std::string systemPrompt(const store::Session& s, const config::Config& cfg,
                         const std::vector<tolm::Skill>& skills);
// The AGENTS.md files of the workspace, of its .velk folder and of the home folder,
// each under a "# <path>" heading; unreadable, oversized and blank files are skipped.
std::string workspaceInstructions(const std::string& workspace);
// The system message (with the session's summary, when it has one, after the prompt),
// then the messages after the summary. A history over the budget has every tool result
// cut to its share and keeps the newest messages that fit, starting at a user message;
// the newest user message is never dropped (it is cut when it alone is too long), and
// when its turn alone is over the budget the turn's newest messages that fit follow
// it, starting at an assistant message.
std::vector<tolm::Message> apiMessages(const store::Session& s, const std::string& prompt);
// The text a summary adds to the system message.
std::string summaryBlock(const store::Summary& summary);
// text when it has at most limit bytes, else its first limit bytes (never a split
// character) and the note "… <what> truncated for the model: N bytes".
std::string cutForModel(std::string_view text, size_t limit, std::string_view what);
// Data URLs of the uploaded images (uploads/<id> in the data folder); attachments
// with an invalid id or a missing, empty or oversized file are left out.
std::vector<std::string> attachmentImages(const std::vector<store::Attachment>& attachments);
// "low", "medium", "high" or "max" (trimmed, lowered), else "" (no reasoning effort).
std::string thinkingEffort(std::string_view level);

// Standard Base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace velk::agent
