// The skill cache (one per agent) and the catalogue text that shows the service's
// skills to the model.
//
// Cache::Get may be called from any number of threads at once. Its lock guards the
// list and the fetch time only; it is never held while the service is asked, so two
// callers that find the cache stale both ask and the last to finish wins.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "tolm/client.h"
#include "tolm/types.h"

namespace velk::skills {

// How long a fetched list is used before the service is asked again.
inline constexpr std::chrono::seconds kFreshFor{600};
// The time limit of one fetch.
inline constexpr std::chrono::seconds kFetchTimeout{15};
// Longest description in the catalogue, in code points, before "…".
inline constexpr size_t kMaxDescriptionRunes = 220;

class Cache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `now` is the clock; tests pass their own.
  explicit Cache(Now now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // The service's skills: the cached list while it is fresh (less than 600 s old
  // and not empty), else a new listing. A failed listing answers the last list
  // (maybe old, maybe empty) and leaves the fetch time, so the next call asks
  // again. Never fails; returns a copy.
  std::vector<tolm::Skill> Get(const Context& ctx, const tolm::Client& client);

 private:
  Now now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> fetched_;
  std::vector<tolm::Skill> skills_;
};

// One line per skill, "- <id>: <description>" or "- <id>" when the description is
// empty; descriptions trimmed and cut to 220 code points plus "…". The whole text
// is trimmed; empty for no skills.
std::string Catalog(const std::vector<tolm::Skill>& skills);

}  // namespace velk::skills
