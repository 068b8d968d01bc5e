/*
 * Checks how a unified diff is split into files and hunks, and what applying one does to files on
 * disk. The parser is tested on its own; the other tests go through a fixture that makes a scratch
 * folder, puts files in it, hands the patch to the tool as JSON arguments and reads the files
 * back. Answers and file contents are compared as exact text, so a reworded error in the tool
 * needs the matching change here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "tools/patch.h"

using namespace velk;
using namespace velk::tools;

namespace {

// Reads in binary so that carriage returns survive the comparison. A file that can't be opened
// gives "", the same as an empty one.
std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ParseUnified, SectionsAndHunks) {
  auto files = parseUnified(
      "commit text before any header\n"
      "--- a/x.txt\n"
      "+++ b/x.txt\n"
      "@@ -3,4 +3,5 @@ func main() {\n"
      " ctx\n"
      "-old\n"
      "+new\n"
      "\\ No newline at end of file\n"
      "\n"
      "--- removed line that looks like a header\n"
      "@@ -0,0 +1 @@\n"
      "+only added: dropped\n"
      "@@ -x +1 @@\n"
      " unreadable start\n"
      "+++ a/y.txt\t2024-01-01 10:00\n"
      "@@ --7,2 +1 @@\n"
      "-gone\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-deleted file: ignored\n"
      "+++ \n"
      "@@ -1 @@\n"
      "-no name: ignored\n");
  // The /dev/null section and the one with an empty name open no file, and their hunks must not
  // fall to the file before them.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "x.txt");
  ASSERT_EQ(files[0].hunks.size(), 2u);
  EXPECT_EQ(files[0].hunks[0].oldStart, 3);
  // The header claims four old lines, but only the lines present count. The backslash marker, the
  // wholly empty line and the "---" line add nothing to either side.
  EXPECT_EQ(files[0].hunks[0].oldLines, (std::vector<std::string>{"ctx", "old"}));
  EXPECT_EQ(files[0].hunks[0].newLines, (std::vector<std::string>{"ctx", "new"}));
  // The add-only hunk has no old lines and is dropped, so index 1 is the "-x" hunk. Its start
  // can't be read as a number and becomes 0.
  EXPECT_EQ(files[0].hunks[1].oldStart, 0);
  EXPECT_EQ(files[0].hunks[1].oldLines, std::vector<std::string>{"unreadable start"});
  EXPECT_EQ(files[1].path, "a/y.txt\t2024-01-01 10:00");  // only "b/" is removed
  ASSERT_EQ(files[1].hunks.size(), 1u);
  // In "--7,2" the first dash marks the old side and the second is the sign, so the start is kept
  // as -7 and not rejected here.
  EXPECT_EQ(files[1].hunks[0].oldStart, -7);
}

// Applies patches through the tool to a scratch workspace.
class PatchFiles : public testing::Test {
 protected:
  // mkdtemp fills in the X's inside tmpl itself, so dir_ may be set only after the call.
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "velk_patch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links without following them, so folders that a test links to are
  // left for that test to remove.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary: it is flushed and closed at the end of the statement, before the
  // tool opens the file.
  void put(const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
  }
  std::string get(const std::string& name) { return readAll(dir_ + "/" + name); }
  // Goes through the JSON arguments rather than the parser, with a new Runtime for each call, so
  // nothing but the files carries over.
  Result<std::string> apply(const std::string& patch) {
    Runtime rt;
    rt.workspace = dir_;
    return applyPatch(Context::Background(), Dump(Json{{"patch", patch}}), rt);
  }
  std::string dir_;
};

// Line n holds the text "l" and n, so an error quoting "l10" also shows which line was compared.
std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += Str("l", i, "\n");
  return s;
}

TEST_F(PatchFiles, AppliesOrFailsWithExactErrors) {
  struct Case {
    const char* name;
    std::string before, patch;
    std::string want;    // the file afterwards (unchanged on failure)
    std::string answer;  // "patched ..." or the error text
  } cases[] = {
      {"two hunks, the first adds three lines", numbered(8),
       "+++ f\n@@ -2,1 +2,4 @@\n l2\n+a\n+b\n+c\n@@ -6,2 +9,2 @@\n l6\n-l7\n+seven\n",
       "l1\nl2\na\nb\nc\nl3\nl4\nl5\nl6\nseven\nl8\n", "patched f"},
      {"hunks out of order", numbered(6), "+++ f\n@@ -5 @@\n-l5\n+five\n@@ -2 @@\n-l2\n+two\n",
       "l1\ntwo\nl3\nl4\nfive\nl6\n", "patched f"},
      {"header says 10, lines stand at 12: nothing is searched", numbered(14),
       "+++ f\n@@ -10,1 +10,1 @@\n-l12\n+x\n", numbered(14), "f:10: expected \"l12\", got \"l10\""},
      {"mismatch quotes both texts", "a\tb \"q\"\n", "+++ f\n@@ -1 @@\n-a b \"q\\\"\n+x\n",
       "a\tb \"q\"\n", "f:1: expected \"a b \\\"q\\\\\\\"\", got \"a\\tb \\\"q\\\"\""},
      {"add-only hunk is dropped, the rest applied", numbered(3),
       "+++ f\n@@ -1,0 +2 @@\n+new\n@@ -3 @@\n-l3\n+three\n", "l1\nl2\nthree\n", "patched f"},
      {"a lost leading blank shifts the comparison", "a\n\nb\nc\n",
       "+++ f\n@@ -1,4 +1,4 @@\n a\n\n b\n-c\n+C\n", "a\n\nb\nc\n",
       "f:2: expected \"b\", got \"\""},
      {"start 0", "a\n", "+++ f\n@@ -0,1 @@\n-a\n", "a\n", "f: hunk start 0 is out of range"},
      {"start after the end", "a\n", "+++ f\n@@ -4 @@\n-a\n", "a\n",
       "f: hunk start 4 is out of range"},
      // After a hunk that added a line, a start at the top of the number range must not
      // overflow (found by the fuzzer; the sanitizer build reports the overflow).
      {"start at the largest number after a shift", "a\nx\n",
       "+++ f\n@@ -1 +1,2 @@\n-a\n+a\n+b\n@@ -9223372036854775807 +1 @@\n-x\n", "a\nx\n",
       "f: hunk start 9223372036854775807 is out of range"},
      {"start on the empty last line", "a\n", "+++ f\n@@ -2 @@\n-a\n", "a\n",
       "f:2: expected \"a\", got \"\""},
      {"old lines past the end", "a\nb\n", "+++ f\n@@ -2,3 @@\n-b\n-\n-c\n", "a\nb\n",
       "f: hunk extends past end of file"},
      {"the empty last line counts as a line", "a\nb\n", "+++ f\n@@ -3 @@\n-\n+c\n+\n", "a\nb\nc\n",
       "patched f"},
      {"Windows line ends are written back as line feeds", "a\r\nb\r\n",
       "+++ f\r\n@@ -2 @@\r\n-b\r\n+B\r\n", "a\nB\n", "patched f"},
      {"no final line feed in the patch", "a\nb\n", "+++ f\n@@ -1 @@\n-a\n+A", "A\nb\n",
       "patched f"},
      {"a file created from nothing", "", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y\n", "",
       "no file hunks found in patch"},
      {"only text", "a\n", "nothing to see\n", "a\n", "no file hunks found in patch"},
      {"blank", "a\n", " \n\t", "a\n", "patch is required"},
  };
  // The file is written anew for each case, so no case depends on the one before.
  for (auto& c : cases) {
    put("f", c.before);
    auto r = apply(c.patch);
    // Success and failure share one column, so a case that fails where it should succeed shows its
    // error text in the report.
    EXPECT_EQ(r ? *r : r.error().message, c.answer) << c.name;
    // Checked after failures too. In the largest-number case the first hunk fits and the second
    // does not, yet the file must keep its old text: one bad hunk stops the whole file from being
    // written.
    EXPECT_EQ(get("f"), c.want) << c.name;
  }
}

TEST_F(PatchFiles, SeveralFilesInPatchOrder) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  put("gone.txt", "g\n");
  // An unusual mode, so that a rewrite which created the file with default permissions would show
  // up below.
  ASSERT_EQ(chmod((dir_ + "/b.txt").c_str(), 0600), 0);
  auto r = apply(
      "+++ b/b.txt\n@@ -1 @@\n-b\n+B\n"
      "--- a/gone.txt\n+++ /dev/null\n@@ -1 @@\n-g\n"
      "+++ b/a.txt\n@@ -1 @@\n-a\n+A\n");
  ASSERT_TRUE(r) << r.error().message;
  // Names come in the order of the patch, not sorted, and the skipped deletion is not named.
  EXPECT_EQ(*r, "patched b.txt, a.txt");
  EXPECT_EQ(get("a.txt"), "A\n");
  EXPECT_EQ(get("b.txt"), "B\n");
  EXPECT_EQ(get("gone.txt"), "g\n");  // deletions are not carried out
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failure keeps what was written before it and leaves the rest alone.
  r = apply(
      "+++ a.txt\n@@ -1 @@\n-A\n+AA\n"
      "+++ b.txt\n@@ -1 @@\n-nope\n+x\n"
      "+++ gone.txt\n@@ -1 @@\n-g\n+G\n");
  ASSERT_FALSE(r);
  // The text found is "B", as the first patch left it on disk.
  EXPECT_EQ(r.error().message, "b.txt:1: expected \"nope\", got \"B\"");
  EXPECT_EQ(get("a.txt"), "AA\n");
  EXPECT_EQ(get("b.txt"), "B\n");
  EXPECT_EQ(get("gone.txt"), "g\n");

  // A missing file, and a name carrying a time stamp, fail as the platform says.
  r = apply("+++ b/x.txt\t2024-01-01\n@@ -1 @@\n-a\n");
  ASSERT_FALSE(r);
  // This error gives the full path on disk, while mismatch errors give the name as the patch has
  // it.
  EXPECT_EQ(r.error().message, "open " + dir_ + "/x.txt\t2024-01-01: no such file or directory");
}

// The second section must start from what the first one wrote. If it worked on the text from
// before the patch, "one" would be lost again.
TEST_F(PatchFiles, SameFileTwiceIsNamedTwice) {
  put("a.txt", "1\n2\n");
  auto r = apply("+++ a.txt\n@@ -1 @@\n-1\n+one\n+++ a.txt\n@@ -2 @@\n-2\n+two\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "patched a.txt, a.txt");
  EXPECT_EQ(get("a.txt"), "one\ntwo\n");
}

TEST_F(PatchFiles, StaysInsideTheWorkspace) {
  // A sibling whose name begins with the workspace's own path: a plain prefix comparison without a
  // separator would take it for a place inside.
  std::string outside = dir_ + "_outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/t.txt") << "a\n";
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/out").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/t.txt").c_str(), (dir_ + "/t.txt").c_str()), 0);
  // One name for each way out: a parent step, an absolute path, a linked folder and a linked file.
  // The error repeats the name as written, not the place it leads to.
  for (const char* name : {"../x.txt", "/etc/hosts", "out/t.txt", "t.txt"}) {
    auto r = apply(Str("+++ ", name, "\n@@ -1 @@\n-a\n+b\n"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, Str("path is outside the workspace: ", name));
  }
  EXPECT_EQ(readAll(outside + "/t.txt"), "a\n");
  std::filesystem::remove_all(outside);

  Runtime none;
  // In the raw string \n stays two characters, a JSON escape that becomes a line feed only when
  // the arguments are parsed.
  auto r = applyPatch(Context::Background(), R"({"patch":"+++ a\n@@ -1 @@\n-a\n"})", none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no workspace selected");
}

}  // namespace
