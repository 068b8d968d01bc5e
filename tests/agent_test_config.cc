// The agent's configuration: updates under one lock, none lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/agent.h"

namespace velk::agent {
namespace {

TEST(AgentConfig, UpdatesAreAtomicAndNoneIsLost) {
  auto a = Agent::New(config::Default(), nullptr, nullptr);
  // The callback changes the config it is given and then fails, so the change must not reach the
  // agent: Config() still reports the default model.
  auto bad = a->UpdateConfig([](config::Config& c) -> Status {
    c.model = "half-done";
    return Err("save failed");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "save failed");
  EXPECT_EQ(a->Config().model, config::Default().model);

  a->SetConfig([] {
    auto c = config::Default();
    c.custom_instructions = "";
    return c;
  }());
  // Four threads append one character fifty times each, 200 in all. If reading and writing were
  // not one step, some appends would be overwritten and the text would end up shorter.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        ASSERT_TRUE(a->UpdateConfig([](config::Config& c) -> Status {
          c.custom_instructions += "x";
          return {};
        }));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(a->Config().custom_instructions.size(), 200u);
}

}  // namespace
}  // namespace velk::agent
