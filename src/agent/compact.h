// Compaction of long conversations: when to summarise, what the summarising request
// carries, and the event a run emits when it happened. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent/prompt.h"
#include "base/json.h"
#include "store/store.h"
#include "tolm/types.h"

namespace velk::agent {

// A run compacts when the next request would carry more than this...
inline constexpr size_t kCompactAt = kHistoryBudget * 8 / 10;
// ...keeping the newest turns that fit in this whole.
inline constexpr size_t kCompactKeep = kHistoryBudget / 2;

// The bytes the next request counts against the budget before any message is dropped:
// the prompt, the summary, and the messages after it with each tool result at most
// its share.
size_t historyBytes(const store::Session& s, const std::string& prompt);
// The index of the last message a compaction should cover, or nothing when none is
// due (below kCompactAt, or nothing before the newest turn). With all, every message
// after the current summary is covered (nothing when there is none).
std::optional<size_t> compactionEnd(const store::Session& s, const std::string& prompt, bool all);
// The summarising request: fixed instructions, then the earlier summary and the
// messages after it through end, each cut to its gist, the middle left out when the
// whole is still over the budget.
std::vector<tolm::Message> summaryMessages(const store::Session& s, size_t end);

// Adds one request's usage to the session's totals.
void addUsage(store::Usage& total, const tolm::Usage& u);

}  // namespace velk::agent
