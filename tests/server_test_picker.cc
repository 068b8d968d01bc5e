// The folder dialog: found on PATH in order, its answer read, cancel and kill.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "server/endpoints.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

// Runs the folder picker against shell scripts that stand in for the dialog programs, in a
// temporary folder that becomes the whole PATH. No dialog installed on the machine can then be
// found, and each test decides which ones exist. The scripts name /bin/sh and /bin/sleep in full
// because PATH no longer leads to them.
class PickerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk_picker_XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    // PATH must come back first, since the shell needs it to find rm.
    setenv("PATH", old_path_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  void program(const std::string& name, const std::string& body) {
    ASSERT_TRUE(fs::WriteFile(dir_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }
  std::string dir_, old_path_;
};

TEST_F(PickerTest, NoneFound) {
  auto r = server::pickFolder(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no graphical folder picker found \u2014 type the path instead");
}

TEST_F(PickerTest, FirstFoundAnswersWithItsArguments) {
  program("kdialog", "echo \"  /from/kdialog $* \"");
  program("qarma", "echo /from/qarma");
  auto r = server::pickFolder(Context::Background());
  ASSERT_TRUE(r);
  // The blanks the script prints around its answer are trimmed.
  EXPECT_EQ(*r, "/from/kdialog --getexistingdirectory . --title Choose a workspace for VELK");
  program("zenity", "exit 1");  // Cancel in the first dialog: later ones are not tried
  r = server::pickFolder(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "folder picker was cancelled");
}

TEST_F(PickerTest, EndingTheRequestKillsTheDialog) {
  // With exec the sleep replaces the shell, so killing the dialog's process ends the sleep too.
  program("zenity", "exec /bin/sleep 30");
  auto ctx = Context::WithCancel(Context::Background());
  std::thread([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  }).detach();
  auto t0 = std::chrono::steady_clock::now();
  auto r = server::pickFolder(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "folder picker was cancelled");
  // Well below the 30 seconds the script would sleep if left alone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
