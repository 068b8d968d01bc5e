/*
 * Keeps the last skill list the service gave, asks for a new one when it is stale, and turns such
 * a list into the text of the catalogue.
 */
#include "skills/skills.h"

#include "base/text.h"

namespace velk::skills {

std::vector<tolm::Skill> Cache::Get(const Context& ctx, const tolm::Client& client) {
  {
    std::lock_guard lock(mu_);
    if (!skills_.empty() && fetched_ && now_() - *fetched_ < kFreshFor) return skills_;
  }
  Context limited = Context::WithTimeout(ctx, kFetchTimeout);
  auto fresh = client.Skills(limited);
  std::lock_guard lock(mu_);
  if (fresh) {
    skills_ = std::move(*fresh);
    fetched_ = now_();
  }
  return skills_;
}

std::string Catalog(const std::vector<tolm::Skill>& skills) {
  std::string out;
  for (const auto& s : skills) {
    std::string desc = TrimSpace(s.description);
    // Counted in code points: 220 stay whole, 221 become the first 220 plus the ellipsis.
    if (RuneCount(desc) > kMaxDescriptionRunes)
      desc = std::string(FirstRunes(desc, kMaxDescriptionRunes)) + "…";
    out += "- " + s.id;
    if (!desc.empty()) out += ": " + desc;
    out += "\n";
  }
  return TrimSpace(out);
}

}  // namespace velk::skills
