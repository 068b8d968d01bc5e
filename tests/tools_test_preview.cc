// Dry runs of the writing tools: the diff they show, the failures they foresee, and
// that they never write or leave the workspace whatever the arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "tools/patch.h"
#include "tools/preview.h"
#include "tools_test_util.h"

using namespace velk;
using namespace velk::tools;

namespace {

// Gives each test its own workspace, a second folder beyond it, and a Runtime that knows only the
// first.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() { rt.workspace = ws.path(); }

  // An empty optional means the tool has no preview, which counts as a failure here. The test then
  // goes on with a blank Preview instead of reading a missing value.
  Preview preview(std::string_view tool, const Json& args) {
    auto p = PreviewCall(tool, Dump(args), rt);
    EXPECT_TRUE(p.has_value());
    return p.value_or(Preview{});
  }
  // Gives "" for a missing file as well, so tests that care about the difference ask exists().
  std::string read(std::string_view rel) {
    std::ifstream f(ws / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(std::string_view rel) { return fs::Exists(ws / rel); }

  // Spelled in full because the using directives above make a plain "testing" ambiguous between
  // this namespace and GoogleTest's.
  velk::tools::testing::TempDir ws;
  velk::tools::testing::TempDir outside;
  Runtime rt;
};

TEST_F(PreviewTest, NewFileIsAllAddedLinesAndNothingIsCreated) {
  auto p = preview("write_file", {{"path", "new/deep/f.txt"}, {"content", "one\ntwo\n"}});
  EXPECT_EQ(p.error, "");
  EXPECT_FALSE(p.truncated);
  EXPECT_EQ(p.diff,
            "--- /dev/null\n+++ b/new/deep/f.txt\n"
            "@@ -0,0 +1,2 @@\n+one\n+two\n");
  // Looks for the topmost folder, so creating just the parents would be noticed too.
  EXPECT_FALSE(exists("new"));
}

TEST_F(PreviewTest, ReplacingAFileShowsContextAndSeparateHunks) {
  std::string old_text;
  for (int i = 1; i <= 30; ++i) old_text += Str("l", i, "\n");
  ws.write("a.txt", old_text);
  std::string new_text = ReplaceAll(old_text, "l2\n", "L2\n");
  new_text = ReplaceAll(new_text, "l25\n", "");
  new_text += "tail";  // no final line feed
  // The leading "./" in the path is gone from the diff's headers.
  auto p = preview("write_file", {{"path", "./a.txt"}, {"content", new_text}});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.diff,
            "--- a/a.txt\n+++ b/a.txt\n"
            "@@ -1,5 +1,5 @@\n l1\n-l2\n+L2\n l3\n l4\n l5\n"
            "@@ -22,9 +22,9 @@\n l22\n l23\n l24\n-l25\n l26\n l27\n l28\n l29\n l30\n"
            "+tail\n\\ No newline at end of file\n");
  EXPECT_EQ(read("a.txt"), old_text);
}

TEST_F(PreviewTest, EditShowsTheChangeOrTheToolsOwnError) {
  ws.write("e.txt", "alpha\nbeta\nbeta\ngamma\n");
  auto ok = preview("edit_file", {{"path", "e.txt"}, {"old", "alpha"}, {"new", "ALPHA"}});
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.diff,
            "--- a/e.txt\n+++ b/e.txt\n@@ -1,4 +1,4 @@\n-alpha\n+ALPHA\n beta\n beta\n gamma\n");
  // The old text includes its line feed, so both lines vanish whole and four lines become two.
  auto all = preview("edit_file",
                     {{"path", "e.txt"}, {"old", "beta\n"}, {"new", ""}, {"replace_all", true}});
  EXPECT_EQ(all.diff, "--- a/e.txt\n+++ b/e.txt\n@@ -1,4 +1,2 @@\n alpha\n-beta\n-beta\n gamma\n");

  // Each failure is the one the tool itself gives for the same call.
  ws.link(outside / "x.txt", "out-link.txt");
  // The target exists and holds the text to be replaced, so the refusals below can't come from a
  // missing file or a failed search.
  outside.write("x.txt", "secret\n");
  struct Case {
    Json args;
    const char* error;  // "" to take the tool's
  } cases[] = {
      {{{"path", "e.txt"}, {"old", "delta"}, {"new", "x"}}, "old text was not found"},
      {{{"path", "e.txt"}, {"old", "beta"}, {"new", "x"}},
       "old text occurs 2 times; pass replace_all=true or provide a longer unique fragment"},
      {{{"path", "e.txt"}, {"old", ""}, {"new", "x"}}, "old text is required"},
      {{{"path", "missing.txt"}, {"old", "a"}, {"new", "x"}}, ""},
      {{{"path", "../x.txt"}, {"old", "secret"}, {"new", "x"}},
       "path is outside the workspace: ../x.txt"},
      {{{"path", outside / "x.txt"}, {"old", "secret"}, {"new", "x"}}, ""},
      {{{"path", "out-link.txt"}, {"old", "secret"}, {"new", "x"}},
       "path is outside the workspace: out-link.txt"},
      {{{"path", 7}}, ""},
  };
  // Preview and tool get the same arguments on the same files. As each real call must fail, the
  // workspace stays the same for the next case.
  for (auto& c : cases) {
    SCOPED_TRACE(Dump(c.args));
    auto p = preview("edit_file", c.args);
    EXPECT_EQ(p.diff, "");
    auto real = editFile(Context::Background(), Dump(c.args), rt);
    ASSERT_FALSE(real);
    EXPECT_EQ(p.error, real.error().message);
    // Tests the first character: an empty string means that agreeing with the tool is enough.
    if (*c.error) EXPECT_EQ(p.error, c.error);
  }
  EXPECT_EQ(read("e.txt"), "alpha\nbeta\nbeta\ngamma\n");
  EXPECT_EQ(fs::ReadFile(outside / "x.txt").value_or(""), "secret\n");
}

TEST_F(PreviewTest, PatchThatFailsShowsWhatWouldBeWrittenBeforeIt) {
  ws.write("a.txt", "a1\na2\na3\n");
  ws.write("b.txt", "b1\nb2\n");
  std::string patch =
      "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n a1\n-a2\n+A2\n"
      "--- a/a.txt\n+++ b/a.txt\n@@ -3 +3 @@\n-a3\n+A3\n"
      "--- a/b.txt\n+++ b/b.txt\n@@ -2 +2 @@\n-bX\n+B2\n";
  // Diff and error are both filled in: the first two sections fit and the third does not. The two
  // edits of a.txt are shown as one diff against the file on disk.
  auto p = preview("apply_patch", {{"patch", patch}});
  // The second section of a.txt sees the first one's result, as the tool rereads it.
  EXPECT_EQ(p.diff, "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n a1\n-a2\n-a3\n+A2\n+A3\n");
  EXPECT_EQ(p.error, "b.txt:2: expected \"bX\", got \"b2\"");
  EXPECT_EQ(read("a.txt"), "a1\na2\na3\n");

  struct Case {
    std::string patch, error;
  } cases[] = {
      {"  \n", "patch is required"},
      {"--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1 @@\n+x\n", "no file hunks found in patch"},
      {"+++ b/../a.txt\n@@ -1 +1 @@\n-a\n+b\n", "path is outside the workspace: ../a.txt"},
      {"+++ b/a.txt\n@@ -9 +9 @@\n-a\n+b\n", "a.txt: hunk start 9 is out of range"},
  };
  // Each case fails in its first section, so no diff is left to show. In the third, "b/" is
  // removed first and "../a.txt" leads out; kept whole, the path would lead back to a.txt.
  for (auto& c : cases) {
    auto q = preview("apply_patch", {{"patch", c.patch}});
    EXPECT_EQ(q.error, c.error) << c.patch;
    EXPECT_EQ(q.diff, "");
  }
}

TEST_F(PreviewTest, BoundedWhateverTheSize) {
  // A file above the limit is not read: the preview says why instead.
  ws.write("big.txt", std::string(kPreviewFileBytes + 1, 'x'));
  auto big = preview("edit_file", {{"path", "big.txt"}, {"old", "x"}, {"new", "y"}});
  EXPECT_EQ(big.error, Str("big.txt is too large to preview (", kPreviewFileBytes + 1,
                           " bytes; the limit is ", kPreviewFileBytes, ")"));
  // The flag is set even though there is no diff at all, so an empty diff here does not read as
  // "no change".
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.diff, "");
  // The limit applies to the new content in the arguments as well as to files on disk.
  auto huge = preview("write_file",
                      {{"path", "h.txt"}, {"content", std::string(kPreviewFileBytes + 1, 'y')}});
  EXPECT_TRUE(huge.truncated);
  EXPECT_NE(huge.error, "");

  // Many lines: cut at the line limit.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += Str(i, "\n");
  auto lines = preview("write_file", {{"path", "m.txt"}, {"content", many}});
  EXPECT_TRUE(lines.truncated);
  EXPECT_EQ(lines.error, "");
  // The count covers the whole text, so the two file headers and the hunk header use up part of
  // the limit.
  EXPECT_EQ(std::count(lines.diff.begin(), lines.diff.end(), '\n'), kPreviewLines);

  // One long line of multi-byte characters: cut at the byte limit, on a character.
  std::string wide;
  // The character takes two bytes in UTF-8, so this is twice the byte limit on a single line,
  // which the line limit would not cut.
  for (size_t i = 0; i < kPreviewBytes; ++i) wide += "é";
  auto bytes = preview("write_file", {{"path", "w.txt"}, {"content", wide}});
  EXPECT_TRUE(bytes.truncated);
  EXPECT_LE(bytes.diff.size(), kPreviewBytes + 1);
  // A cut between the two bytes of a character would make the text invalid.
  EXPECT_TRUE(ValidUTF8(bytes.diff));

  // Every line different on both sides: the edit search gives up, the diff is still
  // right (all removed, all added) and cut.
  std::string a, b;
  for (int i = 0; i < 3000; ++i) a += Str("a", i, "\n"), b += Str("b", i, "\n");
  ws.write("d.txt", a);
  auto diff = preview("write_file", {{"path", "d.txt"}, {"content", b}});
  EXPECT_TRUE(diff.truncated);
  // The hunk header still gives the full 3000 lines of both sides, although the body below it is
  // cut.
  EXPECT_TRUE(diff.diff.starts_with("--- a/d.txt\n+++ b/d.txt\n@@ -1,3000 +1,3000 @@\n-a0\n-a1\n"));
  EXPECT_FALSE(exists("h.txt") || exists("m.txt") || exists("w.txt"));

  // Hunks that go back up a large file make the applier pass over it again and
  // again: past a budget the preview gives up instead.
  std::string xs;
  // This makes 1 MiB of two-byte lines. It has to stay within kPreviewFileBytes, or the size error
  // would come before the one wanted here.
  for (int i = 0; i < 512 * 1024; ++i) xs += "x\n";
  ws.write("x.txt", xs);
  std::string up = "+++ b/x.txt\n";
  // Starts run from 100 down to 1, each above the last. All lines not yet reached are still "x",
  // so every hunk would fit and the budget is the only reason to fail.
  for (int k = 100; k >= 1; --k) up += Str("@@ -", k, " +", k, " @@\n-x\n+y\n");
  auto back = preview("apply_patch", {{"patch", up}});
  EXPECT_EQ(back.error, "the patch is too long to preview");
  EXPECT_TRUE(back.truncated);
}

TEST_F(PreviewTest, SpecialFilesAreNotWaitedOn) {
  // Opening a pipe for reading normally blocks until someone writes to it, so a preview that
  // simply opened the path could hang the test here.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0644), 0);
  auto p = preview("write_file", {{"path", "pipe"}, {"content", "x"}});
  EXPECT_EQ(p.error, Str("open ", ws / "pipe", ": not a regular file"));
}

TEST_F(PreviewTest, OnlyTheWritingToolsHaveOne) {
  // Other tools give an empty optional, which a caller can tell apart from a Preview that holds an
  // error.
  for (const char* tool : {"run_command", "read_file", "mcp__s__t", "update_todos"})
    EXPECT_FALSE(PreviewCall(tool, "{}", rt).has_value()) << tool;
}

TEST(UnifiedDiff, EqualTextsGiveNothingAndAnEmptyNewFileOnlyHeaders) {
  std::string out;
  EXPECT_TRUE(UnifiedDiff("x", "same\n", "same\n", false, out));
  EXPECT_EQ(out, "");
  // Both texts are equal again; the flag for a new file alone makes the headers appear, with no
  // hunk since there are no lines.
  EXPECT_TRUE(UnifiedDiff("x", "", "", true, out));
  EXPECT_EQ(out, "--- /dev/null\n+++ b/x\n");
}

}  // namespace
