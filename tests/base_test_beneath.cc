// Paths resolved below an open folder: where each kind of link leads, what counts as
// leading out, and that a place once reached stays the place written to when a
// folder on its way is swapped for a link afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/beneath.h"
#include "base/fs.h"
#include "base/path.h"
#include "tools_test_util.h"

using namespace velk;
using velk::tools::testing::TempDir;

namespace {

// The workspace w beside a folder outside, with links of every kind.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("w/a.txt", "a");
    t_.write("w/sub/f.txt", "f");
    t_.write("outside/secret.txt", "s");
    t_.link("sub", "w/in");
    t_.link(t_ / "w/sub", "w/abs_in");
    t_.link("../w/sub", "w/back");
    t_.link(t_ / "wlink/sub", "w/abs_via_wlink");
    t_.link("..", "w/sub/up");
    t_.link("../..", "w/sub/upup");
    t_.link("../outside", "w/out");
    t_.link(t_ / "outside", "w/abs_out");
    t_.link("../outside/secret.txt", "w/esc.txt");
    t_.link("missing", "w/dangling");
    t_.link("loop", "w/loop");
    t_.link("w", "wlink");
  }
  void TearDown() override { fs::UseOpenat2(true); }
  fs::Root root(const std::string& rel = "w") {
    auto r = fs::Root::Open(t_ / rel);
    EXPECT_TRUE(r) << rel;
    return std::move(*r);
  }

  TempDir t_;
};

TEST_F(Beneath, WalkJudgesEveryKindOfLink) {
  struct Case {
    std::string rel;
    bool follow;
    int err;                   // 0: resolves
    std::string want;          // rel of the place, "+" then missing folders when it does not exist
    std::string content = "";  // of the file reached, when it is one
  };
  const Case cases[] = {
      {"a.txt", true, 0, "a.txt", "a"},
      {"sub/f.txt", true, 0, "sub/f.txt", "f"},
      {"in/f.txt", true, 0, "in/f.txt", "f"},
      {"abs_in/f.txt", true, 0, "abs_in/f.txt", "f"},
      {"back/f.txt", true, 0, "back/f.txt", "f"},
      {"abs_via_wlink/f.txt", true, 0, "abs_via_wlink/f.txt", "f"},
      {"sub/up/a.txt", true, 0, "sub/up/a.txt", "a"},
      {"../w/a.txt", true, 0, "../w/a.txt", "a"},
      {"in", true, 0, "sub"},  // a last link followed is named by where it leads
      {"in", false, 0, "in"},
      {".", true, 0, "."},
      {"new/dir/f.txt", true, 0, "new/dir/f.txt+new,dir"},
      {"dangling", true, 0, "missing+"},
      {"abs_out", false, 0, "abs_out"},
      {"out", true, EXDEV, ""},
      {"out/secret.txt", true, EXDEV, ""},
      {"out/new/f.txt", true, EXDEV, ""},
      {"abs_out/secret.txt", true, EXDEV, ""},
      {"esc.txt", true, EXDEV, ""},
      {"sub/upup/outside", true, EXDEV, ""},
      {"../x", true, EXDEV, ""},
      {"loop", true, ELOOP, ""},
      {"a.txt/x", true, ENOTDIR, ""},
  };
  for (bool kernel : {true, false}) {
    fs::UseOpenat2(kernel);
    for (const char* ws : {"w", "wlink"}) {
      fs::Root r = root(ws);
      EXPECT_EQ(r.real(), t_ / "w");
      for (const auto& c : cases) {
        std::string what = std::string(ws) + ": " + c.rel + (c.follow ? "" : " (link kept)") +
                           (kernel ? "" : " (by hand)");
        auto loc = r.Walk(c.rel, c.follow);
        if (c.err) {
          ASSERT_FALSE(loc) << what << " reached " << loc->rel;
          EXPECT_EQ(loc.error(), c.err) << what;
          continue;
        }
        ASSERT_TRUE(loc) << what << ": errno " << loc.error();
        std::string got = loc->rel;
        if (!loc->exists) {
          got += "+";
          for (size_t i = 0; i < loc->missing.size(); ++i) got += (i ? "," : "") + loc->missing[i];
        }
        EXPECT_EQ(got, c.want) << what;
        if (!c.content.empty()) {
          auto fd = fs::OpenRegularAt(*loc, O_RDONLY, c.rel);
          ASSERT_TRUE(fd) << what << ": " << fd.error().message;
          EXPECT_EQ(fs::ReadAllFd(fd->get(), -1, c.rel).value_or("<error>"), c.content) << what;
        }
      }
    }
  }
}

TEST_F(Beneath, RelOfNamesTheRootEveryWay) {
  fs::Root r = root("wlink");
  struct {
    std::string abs;
    std::optional<std::string> want;
  } cases[] = {
      {t_ / "w", "."},
      {t_ / "w/a.txt", "a.txt"},
      {t_ / "wlink/sub/x", "sub/x"},
      {t_ / "outside/secret.txt", std::nullopt},
      {t_ / "wx/a.txt", std::nullopt},
      {t_.path(), std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(r.RelOf(c.abs), c.want) << c.abs;
}

// A place reached once is where the writing goes, whatever happens to the names on
// its way afterwards: the folder swapped for a link to outside is never written into.
TEST_F(Beneath, APlaceReachedStaysWhenItsFolderIsSwappedForALink) {
  for (bool kernel : {true, false}) {
    fs::UseOpenat2(kernel);
    fs::Root r = root();
    auto loc = r.Walk("sub/new.txt", true);
    ASSERT_TRUE(loc);
    auto deep = r.Walk("sub/d/e/f.txt", true);
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->missing, (std::vector<std::string>{"d", "e"}));

    ASSERT_EQ(::rename((t_ / "w/sub").c_str(), (t_ / "moved").c_str()), 0);
    t_.link(t_ / "outside", "w/sub");
    ASSERT_TRUE(fs::ReplaceAt(loc->dir.get(), loc->name, fs::TempName(loc->name, "t"), "new", 0644,
                              std::nullopt, false, "sub/new.txt"));
    EXPECT_EQ(fs::ReadFile(t_ / "moved/new.txt").value_or("<none>"), "new");
    EXPECT_FALSE(fs::Exists(t_ / "outside/new.txt"));

    // Folders made later are made below the folder reached, never through a link put
    // where one of them is to be made.
    t_.link(t_ / "outside", "moved/d");
    auto made = fs::MakeMissingAt(*deep, 0755, [&](size_t i) { return std::to_string(i); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "mkdir 0: not a directory");
    EXPECT_FALSE(fs::Exists(t_ / "outside/e"));

    ASSERT_EQ(::unlink((t_ / "w/sub").c_str()), 0);
    ASSERT_EQ(::unlink((t_ / "moved/d").c_str()), 0);
    ASSERT_EQ(::unlink((t_ / "moved/new.txt").c_str()), 0);
    ASSERT_EQ(::rename((t_ / "moved").c_str(), (t_ / "w/sub").c_str()), 0);
  }
}

// Replacing keeps nothing of what stood in the file's place: a link there is replaced,
// not written through, and a failure leaves the old file whole and no temporary file.
TEST_F(Beneath, ReplaceAtNeverWritesThroughALink) {
  fs::Root r = root();
  auto loc = r.Walk("esc.txt", false);
  ASSERT_TRUE(loc);
  ASSERT_TRUE(fs::ReplaceAt(loc->dir.get(), loc->name, fs::TempName(loc->name, "t"), "mine", 0644,
                            0600, true, "esc.txt"));
  EXPECT_EQ(fs::ReadFile(t_ / "outside/secret.txt").value_or(""), "s");
  auto st = fs::Lstat(t_ / "w/esc.txt");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->mode & 07777, 0600u);

  auto sub = r.Walk("sub", true);
  ASSERT_TRUE(sub);
  auto failed = fs::ReplaceAt(sub->dir.get(), sub->name, fs::TempName(sub->name, "t"), "x", 0644,
                              std::nullopt, false, "sub");
  ASSERT_FALSE(failed);
  EXPECT_EQ(fs::ReadFile(t_ / "w/sub/f.txt").value_or(""), "f");
  auto names = fs::ReadDir(t_ / "w");
  ASSERT_TRUE(names);
  for (const auto& e : *names) EXPECT_FALSE(e.name.starts_with(".sub.")) << e.name;
}

}  // namespace
