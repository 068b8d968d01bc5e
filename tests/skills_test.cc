/*
 * Checks how a fetched skill list is cached and how skills are turned into catalog text. The Cache
 * tests pair a FakeTolm, which serves or fails the list and counts requests, with a ManualClock
 * that moves only when told. Each Get can then be judged twice: by the ids it returns and by
 * whether it asked the service.
 */
#include "skills/skills.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_tolm.h"

using namespace velk;
using namespace velk::fakes;
using namespace std::chrono_literals;

namespace {

// A cache on a clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  // The function reads t through this, so moving t takes effect at once, and the clock must
  // outlive the cache.
  skills::Cache::Now fn() {
    return [this] { return t; };
  }
};

Json skillList(std::initializer_list<const char*> ids) {
  Json a = Json::array();
  for (const char* id : ids) a.push_back({{"id", id}, {"name", id}, {"description", "d"}});
  return a;
}

std::vector<std::string> ids(const std::vector<tolm::Skill>& s) {
  std::vector<std::string> out;
  for (const auto& k : s) out.push_back(k.id);
  return out;
}

}  // namespace

TEST(Cache, FreshForTenMinutes) {
  FakeTolm fake;
  fake.SetSkills(skillList({"pdf", "xlsx"}));
  ManualClock clock;
  skills::Cache cache(clock.fn());
  {
    auto client = tolm::New(fake.BaseURL(), "k");
    EXPECT_EQ(ids(cache.Get(Context::Background(), client)),
              (std::vector<std::string>{"pdf", "xlsx"}));
    // 599 s is still within ten minutes, so the changed list stays unseen and the request count
    // stays at 1.
    clock.t += 599s;
    fake.SetSkills(skillList({"new"}));
    EXPECT_EQ(ids(cache.Get(Context::Background(), client)),
              (std::vector<std::string>{"pdf", "xlsx"}));
    EXPECT_EQ(fake.Count("/v1/skills"), 1u);
    clock.t += 2s;  // 601 s after the fetch
    EXPECT_EQ(ids(cache.Get(Context::Background(), client)), (std::vector<std::string>{"new"}));
  }
  EXPECT_EQ(fake.Count("/v1/skills"), 2u);
}

TEST(Cache, FailuresKeepTheOldListAndAskAgain) {
  FakeTolm fake;
  fake.SetSkills(skillList({"pdf"}));
  ManualClock clock;
  skills::Cache cache(clock.fn());
  {
    auto client = tolm::New(fake.BaseURL(), "k");
    // Nothing cached yet and the service fails: an empty list, no error.
    fake.SetListReply("/skills", 503, "down");
    EXPECT_TRUE(cache.Get(Context::Background(), client).empty());
    fake.SetSkills(skillList({"pdf"}));
    EXPECT_EQ(ids(cache.Get(Context::Background(), client)), (std::vector<std::string>{"pdf"}));

    fake.SetListReply("/skills", 500, R"({"error":{"message":"boom"}})");
    clock.t += 700s;
    EXPECT_EQ(ids(cache.Get(Context::Background(), client)), (std::vector<std::string>{"pdf"}));
    EXPECT_EQ(ids(cache.Get(Context::Background(), client)), (std::vector<std::string>{"pdf"}));
    // Four requests: the first failure, the fetch that filled the cache, and one for each of the
    // two stale reads.
    EXPECT_EQ(fake.Count("/v1/skills"), 4u);  // a failure leaves the list stale

    // A cancelled caller gets the cached list too.
    Context gone = Context::WithCancel(Context::Background());
    gone.Cancel();
    EXPECT_EQ(ids(cache.Get(gone, client)), (std::vector<std::string>{"pdf"}));
  }
}

TEST(Cache, EmptyListIsNeverFresh) {
  FakeTolm fake;
  ManualClock clock;
  skills::Cache cache(clock.fn());
  {
    auto client = tolm::New(fake.BaseURL(), "k");
    // The clock stands still, yet each of the three reads asks again, because an empty result does
    // not count as cached.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.Get(Context::Background(), client).empty());
  }
  EXPECT_EQ(fake.Count("/v1/skills"), 3u);
}

TEST(Catalog, Lines) {
  std::string d220, d221;
  // é takes two bytes, so d220 is 220 characters in 440 bytes; that it passes uncut shows the
  // limit counts characters.
  for (int i = 0; i < 220; ++i) d220 += "é";
  d221 = d220 + "x";
  // The description is trimmed, and a blank one drops the colon too; the id is printed as it is,
  // spaces included.
  struct {
    std::vector<tolm::Skill> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"pdf", "PDF", ""}}, "- pdf"},
      {{{"pdf", "PDF", "  Read PDFs \n"}, {"xlsx", "Excel", " "}}, "- pdf: Read PDFs\n- xlsx"},
      {{{"a", "", d220}}, "- a: " + d220},
      {{{"a", "", d221}}, "- a: " + d220 + "…"},
      {{{" id ", "", "x"}}, "-  id : x"},
  };
  for (const auto& c : cases) EXPECT_EQ(skills::Catalog(c.in), c.want);
}
