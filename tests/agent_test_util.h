// Shared set-up of the agent tests: a temporary home, data folder and workspace,
// pointed to by VELK_HOME and VELK_DATA_DIR for the length of a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tools_test_util.h"

namespace velk::agent::testing {

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("VELK_HOME", home_);
    save("VELK_DATA_DIR", data_);
    home = dir / "home";
    data = dir / "data";
    workspace = dir / "ws";
    dir.mkdir("home");
    dir.mkdir("data/uploads");
    dir.mkdir("ws");
    setenv("VELK_HOME", home.c_str(), 1);
    setenv("VELK_DATA_DIR", data.c_str(), 1);
  }
  void TearDown() override {
    restore("VELK_HOME", home_);
    restore("VELK_DATA_DIR", data_);
  }

  tools::testing::TempDir dir;
  std::string home, data, workspace;

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> home_, data_;
};

}  // namespace velk::agent::testing
