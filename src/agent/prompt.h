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
// The system message, then the newest messages whose contents fit the budget
// together with the prompt, starting at a user message.
std::vector<tolm::Message> apiMessages(const store::Session& s, const std::string& prompt);
// Data URLs of the uploaded images (uploads/<id> in the data folder); attachments
// with an invalid id or a missing, empty or oversized file are left out.
std::vector<std::string> attachmentImages(const std::vector<store::Attachment>& attachments);
// "low", "medium", "high" or "max" (trimmed, lowered), else "" (no reasoning effort).
std::string thinkingEffort(std::string_view level);

// Standard Base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace velk::agent
