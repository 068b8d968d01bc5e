#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/search.h"

using namespace velk;
using namespace velk::tools;

namespace {

// A scratch folder with helpers to fill it; removed afterwards.
class SearchTree : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "velk_search_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void put(const std::string& rel, const std::string& data) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  void link(const std::string& rel, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0);
  }
  Result<std::string> grep(const std::string& pattern, const std::string& where = "",
                           const std::string& include = "",
                           const Context& ctx = Context::Background()) {
    Runtime rt;
    rt.workspace = root_;
    return grepFiles(ctx, Dump(Json{{"pattern", pattern}, {"path", where}, {"include", include}}),
                     rt);
  }
  std::vector<std::string> glob(const std::string& pattern, const std::string& start = "") {
    return collectGlob(start.empty() ? root_ : root_ + "/" + start, GlobPattern(pattern));
  }
  Result<std::string> globTool(const std::string& pattern) {
    Runtime rt;
    rt.workspace = root_;
    return globFiles(Context::Background(), Dump(Json{{"pattern", pattern}}), rt);
  }

  std::string root_;
};

TEST(MatchGlob, Table) {
  struct {
    const char *pattern, *path;
    bool want;
  } cases[] = {
      {"**/*.go", "a/b.go", true},
      {"**/*.go", "a/b/c.go", true},
      {"**/*.go", "app.go", false},  // the pattern demands a "/"
      {"*.go", "app.go", true},
      {"*.go", "a/b.go", false},
      {"src/**/*.tsx", "src/a/b.tsx", true},
      {"src/**/*.tsx", "src/a/b/c.tsx", true},
      {"src/**/*.tsx", "src/b.tsx", false},
      {"**", "any/thing/at/all.txt", true},
      {"docs/**", "docs/a/b.md", true},
      {"docs/**", "docsx/a.md", false},
      {"**/a?.go", "x/a?.go", true},  // with "**", "?" is literal
      {"**/a?.go", "x/ab.go", false},
      {"**/[ab].c", "x/[ab].c", true},
      {"**/[ab].c", "x/a.c", false},
      {"**/*.c", "x/\xe9\xff.c", true},  // names that are not UTF-8
      {"**.go", "a/b.go", true},
      {"a?.go", "ab.go", true},  // without "**", "?" is one character but not "/"
      {"a?.go", "a/.go", false},
      {"?.txt", "\xc3\xa9.txt", true},
      {"[a-c].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[^a-c].txt", "d.txt", true},
      {"[^a-c].txt", "b.txt", false},
      {"*/b", "a/b", true},
      {"*/b", "a/c/b", false},
      {"*", "a/b", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyc/", false},
      {"*.GO", "a.go", false},  // case-sensitive
      {"[a-", "a", false},      // malformed patterns match nothing
      {"[]", "]", false},
      {"x[", "x[", false},
      {"[a]*[", "ab", false},
      {"", "", true},
      {"", "a", false},
      {"**", "a\nb", true},  // a line feed in a name is a character like any other
      {"a/**/c", "a/x\ny/c", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(matchGlob(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

TEST(IgnoreDir, ExactNamesOnly) {
  for (const char* n : {".git", ".idea", ".next", ".venv", ".vscode", "__pycache__", "build",
                        "dist", "node_modules", "target", "venv"})
    EXPECT_TRUE(ignoreDir(n)) << n;
  for (const char* n : {"Build", "git", "builds", "src", ""}) EXPECT_FALSE(ignoreDir(n)) << n;
}

TEST_F(SearchTree, WalkOrderLinksAndIgnoredFolders) {
  put("b/c.go", "");
  put("a.go", "");
  put("B.go", "");
  put("a/x.go", "");
  put("build", "");  // a file named like an ignored folder is still a file
  put("node_modules/m.go", "");
  put("src/node_modules/m.go", "");
  put(".git/HEAD", "");
  put("dist/d.go", "");
  link("to_b", "b");  // a link is an entry, never a folder to enter
  std::vector<std::string> seen;
  ASSERT_TRUE(walkTree(root_, "", [&](const WalkEntry& e) -> Status {
    seen.push_back(std::string(e.path) + (e.is_dir ? "/" : "") + (e.is_link ? "@" : ""));
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"B.go", "a/", "a/x.go", "a.go", "b/", "b/c.go", "build",
                                            "src/", "to_b@"}));

  // The starting folder is entered even when its name is ignored.
  EXPECT_EQ(glob("**", "node_modules"), std::vector<std::string>{"m.go"});
  // A visitor's error ends the walk and comes back.
  int visits = 0;
  auto st = walkTree(root_, "", [&](const WalkEntry&) -> Status {
    ++visits;
    return Err("enough");
  });
  EXPECT_EQ(st.error().message, "enough");
  EXPECT_EQ(visits, 1);
  // A missing start contributes nothing.
  EXPECT_TRUE(glob("**", "missing").empty());
}

TEST_F(SearchTree, GlobSortsAndStopsAt500) {
  put("b.go", "");
  put("a/z.go", "");
  put("a.go", "");
  put("A.go", "");
  EXPECT_EQ(glob("**"), (std::vector<std::string>{"A.go", "a.go", "a/z.go", "b.go"}));
  EXPECT_EQ(glob("*.go"), (std::vector<std::string>{"A.go", "a.go", "b.go"}));
  for (int i = 0; i < 600; ++i) put(Str("many/f", 1000 + i, ".txt"), "");
  auto found = glob("many/*.txt");
  ASSERT_EQ(found.size(), 500u);
  EXPECT_EQ(found.front(), "many/f1000.txt");
  EXPECT_EQ(found.back(), "many/f1499.txt");
}

TEST_F(SearchTree, GrepReportsLinesRelativeToTheRoot) {
  put("a.txt", "one\n  two needle \t\nthree\n");
  put("sub/b.txt", "needle\r\nx\r\nneedle again\r\n");  // Windows line ends: same numbers
  put("sub/c.md", "no\n");
  EXPECT_EQ(*grep("needle"),
            "a.txt:2:   two needle\nsub/b.txt:1: needle\nsub/b.txt:3: needle again\n");
  EXPECT_EQ(*grep("needle", "sub"), "sub/b.txt:1: needle\nsub/b.txt:3: needle again\n");
  EXPECT_EQ(*grep("again$", "sub/b.txt"), "sub/b.txt:3: needle again\n");
  EXPECT_EQ(*grep("absent"), "(no matches)");
  auto bad = grep("(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid regexp: missing ): (");
  auto missing = grep("x", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "stat " + root_ + "/nope: no such file or directory");
}

TEST_F(SearchTree, ToolArgumentsAndConfinement) {
  put("src/a.ts", "x\n");
  put("b.ts", "x\n");
  EXPECT_EQ(*globTool(" src\\*.ts "), "src/a.ts\n");  // backslashes read as "/"
  EXPECT_EQ(*globTool("**/*.ts"), "src/a.ts\n");
  EXPECT_EQ(*globTool("*.go"), "(no matches)");
  struct {
    Result<std::string> got;
    std::string want;
  } errors[] = {
      {globTool(" "), "pattern is required"},
      {grep(" \t"), "pattern is required"},
      {grep("x", "../elsewhere"), "path is outside the workspace: ../elsewhere"},
      {grep("x", "/etc"), "path is outside the workspace: /etc"},
      {grep("(", "../elsewhere"), "invalid regexp: missing ): ("},  // compiled first
  };
  for (auto& e : errors) {
    ASSERT_FALSE(e.got) << e.want;
    EXPECT_EQ(e.got.error().message, e.want);
  }
  Runtime none;
  for (const char* tool : {"glob", "grep"}) {
    auto r = (tool == std::string("glob") ? globFiles : grepFiles)(Context::Background(),
                                                                   R"({"pattern":"x"})", none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no workspace selected");
  }
  Runtime rt;
  rt.workspace = root_;
  EXPECT_FALSE(grepFiles(Context::Background(), R"({"pattern":5})", rt));
  EXPECT_FALSE(globFiles(Context::Background(), "not json", rt));
  // A workspace that has gone away has no files.
  Runtime gone;
  gone.workspace = root_ + "/removed";
  EXPECT_EQ(*globFiles(Context::Background(), R"({"pattern":"**"})", gone), "(no matches)");
  // The registry offers both under their names.
  Registry reg = New();
  ASSERT_NE(reg.Get("grep"), nullptr);
  EXPECT_EQ(*reg.Get("grep")->run(Context::Background(), R"({"pattern":"x","include":"*.ts"})", rt),
            "b.ts:1: x\n");
}

TEST_F(SearchTree, GrepIncludeFilterSeesPathsFromTheRoot) {
  put("top.ts", "hit\n");
  put("top.go", "hit\n");
  put("sub/deep.ts", "hit\n");
  EXPECT_EQ(*grep("hit", "", "*.ts"), "top.ts:1: hit\n");
  EXPECT_EQ(*grep("hit", "", "**/*.ts"), "sub/deep.ts:1: hit\n");
  EXPECT_EQ(*grep("hit", "sub", "*.ts"), "(no matches)");  // sub/deep.ts has a "/"
  EXPECT_EQ(*grep("hit", "top.go", "*.ts"), "(no matches)");
  EXPECT_EQ(*grep("hit", "top.go"), "top.go:1: hit\n");
}

TEST_F(SearchTree, GrepSkipsBinaryLargeAndSpecialFiles) {
  put("ok.txt", "hit\n");
  put("latin1.txt", "hit caf\xe9\n");
  put("big.txt", "hit\n" + std::string(2 * 1024 * 1024, 'x'));
  put("limit.txt", std::string(2 * 1024 * 1024 - 4, 'x') + "\nhit");  // exactly 2 MiB
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);              // would block a plain read
  put("build/hidden.txt", "hit\n");
  EXPECT_EQ(*grep("hit"), "limit.txt:2: hit\nok.txt:1: hit\n");
}

TEST_F(SearchTree, Links) {
  std::string outside = root_ + "_outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "hit\n";
  put("dir/real.txt", "hit\n");
  link("in.txt", "dir/real.txt");            // searched under the link's own path
  link("out.txt", outside + "/secret.txt");  // leads out of the workspace: passed over
  link("outdir", outside);                   // never entered
  link("todir", "dir");                      // a link to a folder is not entered
  EXPECT_EQ(*grep("hit"), "dir/real.txt:1: hit\nin.txt:1: hit\n");
  EXPECT_EQ(*grep("hit", "todir"), "(no matches)");
  auto r = grep("hit", "out.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path is outside the workspace: out.txt");
  EXPECT_EQ(*globTool("**"), "dir/real.txt\nin.txt\nout.txt\noutdir\ntodir\n");

  // A workspace reached through a link is searched all the same.
  std::string alias = root_ + "_alias";
  ASSERT_EQ(symlink(root_.c_str(), alias.c_str()), 0);
  Runtime rt;
  rt.workspace = alias;
  EXPECT_EQ(*grepFiles(Context::Background(), R"({"pattern":"hit"})", rt),
            "dir/real.txt:1: hit\nin.txt:1: hit\n");
  EXPECT_EQ(*globFiles(Context::Background(), R"({"pattern":"dir/*"})", rt), "dir/real.txt\n");
  unlink(alias.c_str());
  std::filesystem::remove_all(outside);
}

// The workspace is reached through a link and the model names a folder by its real
// path: answers and the include filter still see paths relative to the workspace.
TEST_F(SearchTree, GrepThroughTheRealPathOfALinkedWorkspace) {
  put("sub/a.go", "hit\n");
  put("sub/deep/b.go", "hit\n");
  put("top.go", "hit\n");
  link("sub/in", "deep");
  std::string alias = root_ + "_alias";
  ASSERT_EQ(symlink(root_.c_str(), alias.c_str()), 0);
  Runtime rt;
  rt.workspace = alias;
  auto grepIn = [&](const std::string& where, const std::string& include = "") {
    auto r = grepFiles(Context::Background(),
                       Dump(Json{{"pattern", "hit"}, {"path", where}, {"include", include}}), rt);
    return r ? *r : "error: " + r.error().message;
  };
  struct {
    std::string where, include, want;
  } cases[] = {
      {root_ + "/sub", "", "sub/a.go:1: hit\nsub/deep/b.go:1: hit\n"},
      {root_ + "/sub", "sub/*.go", "sub/a.go:1: hit\n"},
      {root_ + "/sub/deep/b.go", "", "sub/deep/b.go:1: hit\n"},
      {root_ + "/sub/in/b.go", "", "sub/in/b.go:1: hit\n"},  // the link keeps its name
      {root_, "*.go", "top.go:1: hit\n"},
      {alias + "/sub", "**/b.go", "sub/deep/b.go:1: hit\n"},
      {"sub", "sub/deep/*", "sub/deep/b.go:1: hit\n"},
  };
  for (auto& c : cases) EXPECT_EQ(grepIn(c.where, c.include), c.want) << c.where;
  unlink(alias.c_str());
}

// A file swapped for a link between listing its folder and opening it is not
// followed: the link leads out of the workspace.
TEST_F(SearchTree, GrepDoesNotFollowAFileSwappedForALink) {
  std::string outside = root_ + "_outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "hit secret\n";
  put("file", "hit inside\n");
  put("file.tmp", "hit inside\n");
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (root_ + "/link.tmp").c_str()), 0);
  std::atomic<bool> stop = false;
  // Swaps the entry between a file and a link as fast as it can; each rename leaves
  // the other form under its temporary name for the next round.
  std::thread swapper([&] {
    std::string f = root_ + "/file", ft = root_ + "/file.tmp", lt = root_ + "/link.tmp";
    while (!stop) {
      rename(lt.c_str(), f.c_str());  // file -> link; the file is gone
      put("file.tmp", "hit inside\n");
      symlink((outside + "/secret.txt").c_str(), lt.c_str());
      rename(ft.c_str(), f.c_str());  // link -> file
    }
  });
  Runtime rt;
  rt.workspace = root_;
  std::string leaked;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (leaked.empty() && std::chrono::steady_clock::now() < until) {
    auto r = grepFiles(Context::Background(), R"({"pattern":"secret"})", rt);
    if (r && *r != "(no matches)") leaked = *r;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, "");
  std::filesystem::remove_all(outside);
}

TEST_F(SearchTree, GrepStopsAt200Matches) {
  std::string lines;
  for (int i = 0; i < 199; ++i) lines += "m\n";
  put("a.txt", lines);
  auto r199 = grep("m");
  EXPECT_EQ(std::count(r199->begin(), r199->end(), '\n'), 199);
  EXPECT_FALSE(r199->ends_with("matches\n"));
  put("b.txt", "m\nm\nm\n");
  auto r200 = grep("m");
  EXPECT_TRUE(r200->ends_with("a.txt:199: m\nb.txt:1: m\n… truncated after 200 matches\n"))
      << *r200;
  EXPECT_EQ(std::count(r200->begin(), r200->end(), '\n'), 201);
}

TEST_F(SearchTree, GrepEndsWhenCancelled) {
  put("a.txt", "hit\n");
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto r = grep("hit", "", "", ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancelled(r.error()));
  EXPECT_EQ(r.error().message, "context canceled");
  // A single file is checked too.
  EXPECT_FALSE(grep("hit", "a.txt", "", ctx));
}

// The whole-file search must report exactly the lines that matching each line on its
// own reports, also for expressions that behave differently across line ends.
TEST(LineSearcher, AgreesWithMatchingLineByLine) {
  const char* patterns[] = {
      "foo",     "^foo",   "foo$",        "^$",        "x*",    "\\bfoo\\b", "o\\B",
      "a\\sb",   "[^a]b",  "(?s)a.b",     "\\n",       "a\\nb", "\\Afoo",    "foo\\z",
      "(?-m)^b", "\\Qa.b", "(?i)FOO",     "a|^b",      "\\C",   "\\s+$",     "^\\s*$",
      "b\\z|^a", "(?m)^b", "[[:space:]]", "\\D\\D\\D", "é",
  };
  const char* texts[] = {
      "foo\nbar foo\n\nafoo b\na\nb\r\nfoo  \t\n",
      "a\nb\na b\nfoo",
      "\n\n",
      "",
      "x",
      "a.b\r\nb\rfoo\r\n\r\n",
      "caf\xc3\xa9 foo\nb",
  };
  for (const char* p : patterns) {
    auto s = LineSearcher::Compile(p);
    ASSERT_TRUE(s) << p;
    RE2 re(p, RE2::Quiet);
    for (const char* t : texts) {
      std::string want;
      std::string plain = ReplaceAll(t, "\r\n", "\n");
      auto lines = Split(plain, "\n");
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!RE2::PartialMatch(lines[i], re)) continue;
        std::string l = lines[i];
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
        want += Str("f:", i + 1, ": ", l, "\n");
      }
      std::string data = t, got;
      (*s)->Search("f", data.data(), data.size(), 1000, got);
      EXPECT_EQ(got, want) << "pattern " << Quote(p) << " text " << Quote(t);
    }
  }
}

}  // namespace
