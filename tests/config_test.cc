/*
 * Runs the settings code against real files: where they live, how they are read, repaired and
 * written, and which folders may become a workspace. The fixture points the environment at a fresh
 * folder under /tmp, and Load, Save and the folder lookups find their paths from there. Tests
 * either plant raw JSON and look at what Load makes of it, or call Save and compare the text of
 * the file, so key order and indentation are part of what is checked. The environment and the
 * working folder belong to the whole process, so tests that change HOME or the working folder put
 * them back.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"

using namespace velk;
using namespace velk::config;

namespace {

// Each test gets fresh home and data folders through the environment.
class ConfigTest : public testing::Test {
 protected:
  // The home folder is named but not created, and lies two levels deep, so a Save has to make its
  // parents. VELK_HOME is set with blanks around it because the lookup is expected to trim them.
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velk_config_XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home/nested";
    setenv("VELK_HOME", ("  " + home_ + " ").c_str(), 1);
    setenv("VELK_DATA_DIR", (dir_ + "/data").c_str(), 1);
    // LoadNormalises sets this variable and the caller's shell may too; left in place it would
    // override the default base URL that other tests expect.
    unsetenv("VELK_BASE_URL");
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Writes past Save, so the text may be broken or not normalised. A failed ASSERT here leaves
  // only this helper; the calling test goes on.
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(fs::MkdirAll(home_, 0700));
    ASSERT_TRUE(fs::WriteFile(home_ + "/config.json", text, 0600));
  }
  std::string dir_, home_;
};

TEST_F(ConfigTest, FoldersFromEnvironment) {
  EXPECT_EQ(Home(), home_);
  EXPECT_EQ(DataDir(), dir_ + "/data");
  // The lookup goes in steps: VELK's own variables first, then the XDG folders with "/velk" added,
  // and with those unset too, ".config/velk" under HOME.
  unsetenv("VELK_HOME");
  unsetenv("VELK_DATA_DIR");
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(Home(), "/x/conf/velk");
  EXPECT_EQ(DataDir(), "/x/cache/velk");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  if (!home.empty()) EXPECT_EQ(Home(), home + "/.config/velk");
}

TEST_F(ConfigTest, LoadDefaultsWithoutFile) {
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->model, "tolm/marmota");
  EXPECT_EQ(c->permission, "ask");
  EXPECT_EQ(c->thinking, "off");
  EXPECT_TRUE(c->show_reasoning);
  EXPECT_TRUE(c->mcp_servers.empty());
  EXPECT_EQ(c->base_url, VELK_DEFAULT_BASE_URL);
  // Loading without a file is no error, and it must not create one as a side effect.
  EXPECT_FALSE(fs::Exists(home_ + "/config.json"));
}

TEST_F(ConfigTest, LoadNormalises) {
  // Each field is repaired by its own rule. "AUTO" is not accepted and falls back to "ask", while
  // "  High " is trimmed and lowered to a valid level. An empty model gets the default, the
  // base_url in the file is ignored, and the unknown key does not fail the load.
  writeConfig(
      R"({"permission":"AUTO","thinking":"  High ","model":"","base_url":"https://elsewhere/v1",
    "unknown":1,"mcp_servers":{"fs":{"command":"x","args":["a"],"enabled":true}}})");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->permission, "ask");
  EXPECT_EQ(c->thinking, "high");
  EXPECT_EQ(c->model, "tolm/marmota");
  EXPECT_EQ(c->base_url, VELK_DEFAULT_BASE_URL);
  EXPECT_EQ(c->mcp_servers["fs"].args, std::vector<std::string>{"a"});
  setenv("VELK_BASE_URL", "http://127.0.0.1:9/v1", 1);
  // The variable is read on each Load, so the override works without touching the file.
  EXPECT_EQ(Load()->base_url, "http://127.0.0.1:9/v1");
}

TEST_F(ConfigTest, BadFilesAreErrors) {
  // In order: JSON cut short, a top level that is no object, a wrong type in a plain field, and a
  // wrong type inside a server entry. A wrong type is an error, unlike a wrong value, which falls
  // back to a default.
  for (const char* text :
       {"{", "[1]", R"({"show_reasoning":"yes"})", R"({"mcp_servers":{"a":{"args":"x"}}})"}) {
    writeConfig(text);
    auto c = Load();
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().message.starts_with("invalid config: ")) << c.error().message;
  }
}

TEST_F(ConfigTest, SaveFormat) {
  Config c = Default();
  c.base_url = "";
  c.permission = "weird";
  // Server b is added before a, and Z before A in the environment below, so the order checks
  // further down show that the file is sorted and does not follow insertion.
  c.mcp_servers["b"] = MCPServer{.url = "http://x", .enabled = false};
  c.mcp_servers["a"] =
      MCPServer{.command = "srv", .env = {{"Z", "1"}, {"A", "2"}}, .enabled = true};
  ASSERT_TRUE(Save(c));
  auto text = fs::ReadFile(home_ + "/config.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_NE(text->find("\n  \"api_key\": \"\",\n  \"base_url\": \"" VELK_DEFAULT_BASE_URL "\""),
            std::string::npos);
  // A list that was never set is written as null, and it is the last key of the file.
  EXPECT_NE(text->find("\"recent_workspaces\": null\n}"), std::string::npos);
  EXPECT_LT(text->find("\"a\": {"), text->find("\"b\": {"));
  EXPECT_LT(text->find("\"A\": \"2\""), text->find("\"Z\": \"1\""));
  // Fields left empty, here the command, its arguments and the environment, are not written, but a
  // false `enabled` is.
  EXPECT_NE(text->find("\"b\": {\n      \"url\": \"http://x\",\n      \"enabled\": false\n    }"),
            std::string::npos);
  // Save also normalises the caller's object, so memory and file agree afterwards.
  EXPECT_EQ(c.permission, "ask");
  struct stat st;
  ASSERT_EQ(stat((home_ + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file may be left beside the settings after a successful save.
  EXPECT_FALSE(fs::Exists(home_ + "/config.json.tmp"));
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mcp_servers, c.mcp_servers);
}

TEST_F(ConfigTest, ThinkingAndKeyHint) {
  struct {
    const char* in;
    const char* want;
  } levels[] = {{"low", "low"}, {" MAX ", "max"}, {"off", "off"}, {"", "off"}, {"extreme", "off"}};
  for (auto& l : levels) EXPECT_EQ(NormalizeThinking(l.in), l.want) << l.in;
  Config c;
  c.api_key = " 123456789 ";
  EXPECT_EQ(c.KeyHint(), "\u20266789");
  EXPECT_TRUE(c.Configured());
  c.api_key = "12345678";
  EXPECT_EQ(c.KeyHint(), "");
  c.api_key = "  ";
  EXPECT_FALSE(c.Configured());
}

TEST_F(ConfigTest, SetWorkspaceRecentList) {
  Config c;
  EXPECT_EQ(c.SetWorkspace("  ").error().message, "workspace path is required");
  ASSERT_TRUE(fs::WriteFile(dir_ + "/file", "x", 0600));
  EXPECT_EQ(c.SetWorkspace(dir_ + "/file").error().message, "workspace must be a directory");
  EXPECT_EQ(c.SetWorkspace(dir_ + "/missing").error().message,
            "stat " + dir_ + "/missing: no such file or directory");
  std::vector<std::string> made;
  // Nine folders go into a list that holds eight: w8 ends up in front, w0 drops out and w1 is the
  // oldest left.
  for (int i = 0; i < 9; ++i) {
    std::string w = dir_ + "/w" + std::to_string(i);
    ASSERT_TRUE(fs::MkdirAll(w, 0700));
    ASSERT_TRUE(c.SetWorkspace(w));
    made.push_back(w);
  }
  ASSERT_EQ(c.recent_workspaces->size(), 8u);
  EXPECT_EQ(c.recent_workspaces->front(), made[8]);
  EXPECT_EQ(c.recent_workspaces->back(), made[1]);
  // Choosing a listed folder again moves it to the front instead of adding it twice. The trailing
  // slash is cleaned off first, or it would count as a new path.
  ASSERT_TRUE(c.SetWorkspace(made[4] + "/"));
  EXPECT_EQ(c.workspace, made[4]);
  EXPECT_EQ(c.recent_workspaces->front(), made[4]);
  EXPECT_EQ(c.recent_workspaces->size(), 8u);
  // A relative path is stored absolute.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The result is kept and checked only after the working folder is restored, since a failing
  // ASSERT would leave the test at once.
  auto st = c.SetWorkspace("w0");
  EXPECT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(c.workspace, made[0]);
}

TEST_F(ConfigTest, CommandSandboxNormalisedAndWrittenOnlyWhenOn) {
  struct {
    const char* in;
    const char* want;
  } modes[] = {{"workspace", "workspace"},
               {" Workspace-Offline ", "workspace-offline"},
               {"off", "off"},
               {"", "off"},
               {"strict", "off"}};
  for (auto& m : modes) EXPECT_EQ(NormalizeSandbox(m.in), m.want) << m.in;

  writeConfig(R"({"command_sandbox":" WORKSPACE "})");
  EXPECT_EQ(Load()->command_sandbox, "workspace");
  writeConfig(R"({"command_sandbox":"everything"})");
  EXPECT_EQ(Load()->command_sandbox, "off");
  EXPECT_EQ(Default().command_sandbox, "off");

  Config c = Default();
  c.command_sandbox = "bogus";
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(c.command_sandbox, "off");
  // "off" is the default and is left out of the file, even when it came from an invalid value.
  EXPECT_EQ(fs::ReadFile(home_ + "/config.json")->find("command_sandbox"), std::string::npos);
  c.command_sandbox = "workspace-offline";
  ASSERT_TRUE(Save(c));
  auto text = fs::ReadFile(home_ + "/config.json");
  EXPECT_NE(text->find("\"permission\": \"ask\",\n  \"command_sandbox\": \"workspace-offline\",\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(Load()->command_sandbox, "workspace-offline");
}

TEST_F(ConfigTest, SandboxPolicyNormalisedAndWrittenOnlyWhenSet) {
  Config d = Default();
  EXPECT_EQ(d.sandbox_caches, "read-only");
  EXPECT_EQ(d.sandbox_max_processes, 512);
  EXPECT_EQ(d.sandbox_max_memory_mb, 4096);
  EXPECT_EQ(d.sandbox_max_tmp_mb, 1024);
  ASSERT_TRUE(Save(d));
  // The pattern ends in an underscore, so it finds the sandbox policy keys but would not match
  // "command_sandbox".
  EXPECT_EQ(fs::ReadFile(home_ + "/config.json")->find("sandbox_"), std::string::npos);

  // Numbers of zero or less count as not set and give the default: 0 becomes 512 and -5 becomes
  // 1024. Positive ones are kept within limits: 3 is raised to 8 and 9999999 cut to 1048576. Names
  // to pass on are trimmed, and empty or repeated ones dropped, so four entries leave two.
  struct {
    const char* file;
    const char* caches;
    int processes, memory, tmp;
    std::vector<std::string> pass;
  } cases[] = {
      {R"({"sandbox_caches":" Writable "})", "writable", 512, 4096, 1024, {}},
      {R"({"sandbox_caches":"overlay","sandbox_max_processes":0})",
       "read-only",
       512,
       4096,
       1024,
       {}},
      {R"({"sandbox_max_processes":3,"sandbox_max_memory_mb":9999999,"sandbox_max_tmp_mb":-5})",
       "read-only",
       8,
       1048576,
       1024,
       {}},
      {R"({"sandbox_pass_env":[" GITHUB_TOKEN ","","GITHUB_TOKEN","NPM_TOKEN"]})",
       "read-only",
       512,
       4096,
       1024,
       {"GITHUB_TOKEN", "NPM_TOKEN"}},
  };
  for (auto& c : cases) {
    writeConfig(c.file);
    auto got = Load();
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(got->sandbox_caches, c.caches) << c.file;
    EXPECT_EQ(got->sandbox_max_processes, c.processes) << c.file;
    EXPECT_EQ(got->sandbox_max_memory_mb, c.memory) << c.file;
    EXPECT_EQ(got->sandbox_max_tmp_mb, c.tmp) << c.file;
    EXPECT_EQ(got->sandbox_pass_env, c.pass) << c.file;
  }
  writeConfig(R"({"sandbox_max_processes":"many"})");
  EXPECT_FALSE(Load());

  Config c = Default();
  c.sandbox_caches = "writable";
  c.sandbox_max_processes = 20;
  c.sandbox_pass_env = {"GITHUB_TOKEN"};
  ASSERT_TRUE(Save(c));
  auto text = fs::ReadFile(home_ + "/config.json");
  // The list follows directly after the process limit, which shows that the memory and tmp limits,
  // still at their defaults, are not written.
  EXPECT_NE(text->find("  \"sandbox_caches\": \"writable\",\n  \"sandbox_max_processes\": 20,\n"
                       "  \"sandbox_pass_env\": [\n    \"GITHUB_TOKEN\"\n  ],\n"),
            std::string::npos)
      << *text;
  auto back = Load();
  ASSERT_TRUE(back);
  auto p = SandboxPolicy(*back);
  EXPECT_EQ(p.caches, sandbox::Caches::kWritable);
  EXPECT_EQ(p.caps.max_processes, 20);
  EXPECT_EQ(p.caps.max_memory_mb, 4096);
  EXPECT_EQ(p.pass_env, std::vector<std::string>{"GITHUB_TOKEN"});
}

TEST_F(ConfigTest, SystemFoldersAreNoWorkspace) {
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/links", 0700));
  ASSERT_EQ(symlink("/", (dir_ + "/links/root").c_str()), 0);
  // /proc/self leads to the folder of the process that looks it up, which is why the message
  // expected below ends in this test's own pid.
  ASSERT_EQ(symlink("/proc/self", (dir_ + "/links/proc").c_str()), 0);
  struct {
    std::string path;
    std::string want;  // "" when accepted
  } cases[] = {
      {"/", "workspace cannot be a system folder: /"},
      {"//", "workspace cannot be a system folder: /"},
      {"/proc", "workspace cannot be a system folder: /proc"},
      {"/proc/1/..", "workspace cannot be a system folder: /proc"},
      {"/sys/kernel", "workspace cannot be a system folder: /sys/kernel"},
      {"/dev", "workspace cannot be a system folder: /dev"},
      {"/etc", "workspace cannot be a system folder: /etc"},
      {"/usr/share", "workspace cannot be a system folder: /usr/share"},
      {"/run", "workspace cannot be a system folder: /run"},
      {"/tmp", "workspace cannot be a system folder: /tmp"},
      {"/var", "workspace cannot be a system folder: /var"},
      {"/var/lib", "workspace cannot be a system folder: /var/lib"},
      // Links are followed before the folder is judged.
      {dir_ + "/links/root", "workspace cannot be a system folder: " + dir_ + "/links/root (/)"},
      {dir_ + "/links/proc", "workspace cannot be a system folder: " + dir_ +
                                 "/links/proc (/proc/" + std::to_string(getpid()) + ")"},
      // Folders below /tmp belong to whoever made them.
      {dir_, ""},
  };
  // Each path is judged twice, through SetWorkspace and through CheckWorkspace, and both must
  // agree. CheckWorkspace is given the cleaned path, so "//" arrives as "/" and "/proc/1/.." as
  // "/proc".
  for (auto& c : cases) {
    Config cfg;
    auto st = cfg.SetWorkspace(c.path);
    auto check = CheckWorkspace(path::Clean(c.path));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message;
      EXPECT_TRUE(check) << c.path;
      continue;
    }
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalid);
    // A refusal must leave the workspace as it was.
    EXPECT_TRUE(cfg.workspace.empty()) << c.path;
    EXPECT_FALSE(check) << c.path;
  }
}

TEST_F(ConfigTest, VELKsOwnFoldersAreNoWorkspaceButTheHomeFolderIs) {
  ASSERT_TRUE(fs::MkdirAll(home_ + "/sub", 0700));
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/data/uploads", 0700));
  Config c;
  EXPECT_EQ(c.SetWorkspace(home_).error().message,
            "workspace cannot be in VELK's own folder: " + home_);
  EXPECT_EQ(c.SetWorkspace(home_ + "/sub").error().message,
            "workspace cannot be in VELK's own folder: " + home_ + "/sub");
  EXPECT_EQ(c.SetWorkspace(dir_ + "/data/uploads").error().message,
            "workspace cannot be in VELK's own folder: " + dir_ + "/data/uploads");
  // The folder that holds them is a workspace like any other (they stay hidden in it).
  EXPECT_TRUE(c.SetWorkspace(dir_));
  // So is the user's home folder, also where it lies in a system folder.
  const char* old = getenv("HOME");
  // The value is copied because setenv may invalidate the pointer from getenv; `old` then serves
  // only to tell an unset HOME from an empty one.
  std::string saved = old ? old : "";
  setenv("HOME", "/var/lib/dpkg", 1);
  // The exemption covers the home folder itself and not its parent: /var/lib is still refused.
  EXPECT_TRUE(CheckWorkspace("/var/lib/dpkg"));
  EXPECT_FALSE(CheckWorkspace("/var/lib"));
  setenv("HOME", "/", 1);  // a home folder that is the root makes nothing below it one
  EXPECT_FALSE(CheckWorkspace("/etc"));
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(ConfigTest, RefusedFoldersLeaveTheSavedSettings) {
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/proj", 0700));
  // Refused folders in a saved file do not fail the load. "/" as workspace gives way to the
  // default, and "/" and "/etc" are dropped from the recent list while the rest keeps its order.
  writeConfig(R"({"workspace": "/", "recent_workspaces": ["/", ")" + dir_ + R"(/proj", "/etc", ")" +
              dir_ + R"(/gone"]})");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // The default workspace is taken from the working folder, so this must come before Load.
  ASSERT_EQ(chdir((dir_ + "/proj").c_str()), 0);
  auto c = Load();
  EXPECT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->workspace, dir_ + "/proj");  // the default: the working folder
  // A folder gone since stays listed: it is not judged.
  EXPECT_EQ(*c->recent_workspaces, (std::vector<std::string>{dir_ + "/proj", dir_ + "/gone"}));

  // Started in "/", the default is the home folder.
  const char* old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", (dir_ + "/proj").c_str(), 1);
  // /proc is refused as a workspace like "/", so Default has to pass over the working folder and
  // take HOME.
  ASSERT_EQ(chdir("/proc"), 0);
  Config d = Default();
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(d.workspace, dir_ + "/proj");
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
