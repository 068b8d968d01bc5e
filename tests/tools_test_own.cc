// VELK's own folders (its settings and its data) inside the workspace: the tools
// never reach them, whatever path leads there, and walks and listings leave them out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "tools/patch.h"
#include "tools/preview.h"
#include "tools/search.h"
#include "tools/tools.h"
#include "tools_test_util.h"

namespace velk::tools {
namespace {

using testing::TempDir;

// The workspace is a user's home folder that holds VELK's settings in .config/velk
// and its data in .cache/velk, as it does when nothing points them elsewhere.
class OwnFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    save("VELK_HOME", home_env_);
    save("VELK_DATA_DIR", data_env_);
    ws_.write(".config/velk/config.json", "{\"api_key\": \"sk-SECRET\"}\n");
    ws_.write(".config/velk/AGENTS.md", "user rules\n");
    ws_.write(".cache/velk/sessions/s1.json", "{\"title\": \"sk-SECRET\"}\n");
    ws_.write(".cache/velk/velk.log", "sk-SECRET\n");
    ws_.write(".config/other/settings.json", "{\"theme\": \"dark\"}\n");
    ws_.write("src/main.go", "package main\n");
    ws_.link(".config/velk", "settings");              // relative link to the folder
    ws_.link(ws_ / ".cache/velk", "data");             // absolute link to the folder
    ws_.link(".config/velk/config.json", "cfg.json");  // link to a file in it
    setenv("VELK_HOME", (ws_ / ".config/velk").c_str(), 1);
    setenv("VELK_DATA_DIR", (ws_ / ".cache/velk").c_str(), 1);
    rt_.workspace = ws_.path();
  }
  void TearDown() override {
    restore("VELK_HOME", home_env_);
    restore("VELK_DATA_DIR", data_env_);
  }
  Result<std::string> call(RunFunc f, const Json& args) {
    return f(Context::Background(), Dump(args), rt_);
  }
  std::string config() { return fs::ReadFile(ws_ / ".config/velk/config.json").value_or(""); }

  TempDir ws_;
  Runtime rt_;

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
  std::optional<std::string> home_env_, data_env_;
};

// Spellings of paths into the settings folder and the data folder.
std::vector<std::string> spellings(const TempDir& ws) {
  return {
      ".config/velk/config.json",    "./.config/../.config/velk/config.json",
      ".config//velk/./config.json", ws / ".config/velk/config.json",
      "settings/config.json",        "cfg.json",
      "src/../settings/config.json", ".cache/velk/sessions/s1.json",
      "data/sessions/s1.json",       "data/velk.log",
  };
}

TEST_F(OwnFolders, EveryFileToolRefusesEverySpelling) {
  const std::string before = config();
  for (const std::string& p : spellings(ws_)) {
    const std::string want = "path is in VELK's own folder: " + p;
    auto read = call(readFile, {{"path", p}});
    ASSERT_FALSE(read) << p;
    EXPECT_EQ(read.error().message, want);
    EXPECT_TRUE(isOwnFolderError(read.error()));
    auto write = call(writeFile, {{"path", p}, {"content", "{}"}});
    ASSERT_FALSE(write) << p;
    EXPECT_EQ(write.error().message, want);
    auto edit = call(editFile, {{"path", p}, {"old", "sk-SECRET"}, {"new", "x"}});
    ASSERT_FALSE(edit) << p;
    EXPECT_EQ(edit.error().message, want);
    auto patch = call(applyPatch, {{"patch", "--- a/" + p + "\n+++ b/" + p +
                                                 "\n@@ -1 +1 @@\n-{\"api_key\": \"sk-SECRET\"}\n"
                                                 "+{}\n"}});
    ASSERT_FALSE(patch) << p;
    EXPECT_NE(patch.error().message.find("VELK's own folder"), std::string::npos)
        << patch.error().message;
    auto grep = call(grepFiles, {{"pattern", "SECRET"}, {"path", p}});
    ASSERT_FALSE(grep) << p;
    EXPECT_EQ(grep.error().message, want);
    auto preview = PreviewCall("write_file", Dump(Json{{"path", p}, {"content", "{}"}}), rt_);
    ASSERT_TRUE(preview) << p;
    EXPECT_EQ(preview->error, want);
    EXPECT_EQ(preview->diff.find("SECRET"), std::string::npos);
  }
  // A new file in the folder is refused as well, and nothing there was changed.
  auto made = call(writeFile, {{"path", ".config/velk/new/mcp.json"}, {"content", "{}"}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "path is in VELK's own folder: .config/velk/new/mcp.json");
  EXPECT_FALSE(fs::Exists(ws_ / ".config/velk/new"));
  EXPECT_EQ(config(), before);
}

TEST_F(OwnFolders, TheFoldersThemselvesAreRefused) {
  for (std::string p :
       {".config/velk", ".config/velk/", "settings", "data", ".cache/velk/sessions"}) {
    auto list = call(listDir, {{"path", p}});
    ASSERT_FALSE(list) << p;
    EXPECT_EQ(list.error().message, "path is in VELK's own folder: " + p);
    auto grep = call(grepFiles, {{"pattern", "SECRET"}, {"path", p}});
    ASSERT_FALSE(grep) << p;
    EXPECT_EQ(grep.error().message, "path is in VELK's own folder: " + p);
    auto run = call(runCommand, {{"command", "cat config.json"}, {"cwd", p}});
    ASSERT_FALSE(run) << p;
    EXPECT_EQ(run.error().message, "path is in VELK's own folder: " + p);
  }
}

TEST_F(OwnFolders, ListingsAndWalksLeaveThemOut) {
  ws_.write("notes.txt", "sk-SECRET is the word\n");
  auto list = call(listDir, {{"path", ".config"}});
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_NE(list->find("other"), std::string::npos);
  EXPECT_EQ(list->find("velk"), std::string::npos) << *list;
  // The links themselves are entries of the workspace and stay listed as links.
  auto top = call(listDir, {{"path", "."}});
  ASSERT_TRUE(top);
  EXPECT_NE(top->find("  settings\n"), std::string::npos) << *top;
  EXPECT_NE(top->find("  .config\n"), std::string::npos) << *top;

  auto glob = call(globFiles, {{"pattern", "**.json"}});
  ASSERT_TRUE(glob);
  EXPECT_EQ(*glob, ".config/other/settings.json\ncfg.json\n");  // the link is an entry
  auto grep = call(grepFiles, {{"pattern", "SECRET"}});
  ASSERT_TRUE(grep);
  EXPECT_EQ(*grep, "notes.txt:1: sk-SECRET is the word\n");
  auto grep_in = call(grepFiles, {{"pattern", "."}, {"path", ".config"}});
  ASSERT_TRUE(grep_in);
  EXPECT_EQ(*grep_in, ".config/other/settings.json:1: {\"theme\": \"dark\"}\n");
}

TEST_F(OwnFolders, JudgedByIdentityNotByName) {
  // VELK_HOME named through a link, and a second name for the workspace: both lead to
  // the same folders, and so are refused alike.
  ws_.link(ws_ / ".config/velk", "home-link");
  setenv("VELK_HOME", (ws_ / "home-link").c_str(), 1);
  TempDir outside;
  std::string alias = outside / "alias";
  ASSERT_EQ(::symlink(ws_.path().c_str(), alias.c_str()), 0);
  for (std::string p : {std::string(".config/velk/config.json"),
                        alias + "/.config/velk/config.json", alias + "/settings/config.json"}) {
    auto read = call(readFile, {{"path", p}});
    ASSERT_FALSE(read) << p;
    EXPECT_EQ(read.error().message, "path is in VELK's own folder: " + p);
  }
  // A workspace that lies inside VELK's folder reaches nothing there.
  rt_.workspace = ws_ / ".config/velk";
  auto read = call(readFile, {{"path", "config.json"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "path is in VELK's own folder: config.json");
  auto glob = call(globFiles, {{"pattern", "*"}});
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().message, "path is in VELK's own folder: .");
}

TEST_F(OwnFolders, ASameNamedFolderElsewhereIsAnOrdinaryFolder) {
  // Only the folders VELK uses are its own: with them pointed elsewhere, the
  // workspace's .config/velk is a project folder like any other.
  TempDir elsewhere;
  setenv("VELK_HOME", (elsewhere / "home").c_str(), 1);
  setenv("VELK_DATA_DIR", (elsewhere / "data").c_str(), 1);
  elsewhere.mkdir("home");
  auto read = call(readFile, {{"path", "settings/config.json"}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "1: {\"api_key\": \"sk-SECRET\"}\n2: \n");
}

}  // namespace
}  // namespace velk::tools
