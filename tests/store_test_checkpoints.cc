// The checkpoint store: what a turn records before and after its changes, what
// survives a new process (a restart, a torn last record), regenerations, dropping
// turns and removing a session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/path.h"
#include "base/sha256.h"
#include "store/checkpoints.h"
#include "store/store.h"
#include "tools_test_util.h"

using namespace velk;
using namespace velk::store;
using velk::tools::testing::TempDir;

namespace {

class CheckpointStore : public testing::Test {
 protected:
  std::string cpDir() const { return tmp_ / "data/checkpoints"; }
  std::string ws(std::string_view rel) const { return tmp_ / ("ws/" + std::string(rel)); }
  std::string root() const { return tmp_ / "ws"; }
  std::string objects() const { return path::Join(cpDir(), sid_ + "/objects"); }
  size_t objectCount() const {
    auto e = fs::ReadDir(objects());
    return e ? e->size() : 0;
  }
  // A file change as a tool makes it: before, write, after.
  void change(Checkpoints& cp, const std::string& mid, const std::string& rel,
              const std::string& data, std::vector<std::string> dirs = {}) {
    ASSERT_TRUE(cp.Before(sid_, mid, root(), rel, ws(rel), dirs));
    tmp_.write("ws/" + rel, data);
    ASSERT_TRUE(cp.After(sid_, mid, root(), rel, ws(rel), &data));
  }

  TempDir tmp_;
  std::string sid_ = ID(), m1_ = ID(), m2_ = ID();
};

TEST_F(CheckpointStore, RecordsFirstBeforeStateAndLastAfterStateDurably) {
  tmp_.write("ws/b.txt", "one\n");
  ASSERT_EQ(::chmod(ws("b.txt").c_str(), 0640), 0);
  {
    Checkpoints cp(cpDir());
    change(cp, m1_, "b.txt", "two\n");
    change(cp, m1_, "b.txt", "three\n");  // the turn's first state stays
    change(cp, m1_, "new/a.txt", "alpha", {"new"});
    change(cp, m2_, "b.txt", "four\n");
  }
  // A new process reads the same records from the disk.
  Checkpoints cp(cpDir());
  auto list = cp.List(sid_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const Checkpoint& t1 = (*list)[0];
  EXPECT_EQ(t1.message_id, m1_);
  EXPECT_EQ(t1.dirs, (std::vector<CheckpointDir>{{root(), "new"}}));
  EXPECT_EQ(t1.files[0].root, root());
  ASSERT_EQ(t1.files.size(), 2u);
  EXPECT_EQ(t1.files[0].path, "b.txt");
  EXPECT_TRUE(t1.files[0].before.exists);
  EXPECT_EQ(t1.files[0].before.mode, 0640u);
  EXPECT_EQ(t1.files[0].before.hash, Sha256Hex("one\n"));
  ASSERT_TRUE(t1.files[0].after);
  EXPECT_EQ(t1.files[0].after->hash, Sha256Hex("three\n"));
  EXPECT_EQ(t1.files[1].path, "new/a.txt");
  EXPECT_FALSE(t1.files[1].before.exists);
  EXPECT_EQ((*list)[1].files[0].before.hash, Sha256Hex("three\n"));

  auto one = cp.Contents(sid_, t1.files[0].before.hash);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "one\n");
  EXPECT_EQ(objectCount(), 2u);  // "one" and "three"; a new file has no contents

  // Contents that no longer match their name are refused, never restored.
  ASSERT_TRUE(fs::WriteFile(path::Join(objects(), t1.files[0].before.hash), "oNe\n", 0600));
  auto damaged = cp.Contents(sid_, t1.files[0].before.hash);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message.starts_with("checkpoint is damaged: "));
  EXPECT_FALSE(cp.Contents(sid_, "../../x"));
}

TEST_F(CheckpointStore, LargeFilesAreRecordedWithoutContents) {
  tmp_.write("ws/big.bin", std::string(kCheckpointMaxBytes + 1, 'x'));
  tmp_.write("ws/edge.bin", std::string(kCheckpointMaxBytes, 'y'));
  Checkpoints cp(cpDir());
  ASSERT_TRUE(cp.Before(sid_, m1_, root(), "big.bin", ws("big.bin"), {}));
  ASSERT_TRUE(cp.Before(sid_, m1_, root(), "edge.bin", ws("edge.bin"), {}));
  auto list = cp.List(sid_);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].files[0].before.too_large);
  EXPECT_TRUE((*list)[0].files[0].before.hash.empty());
  EXPECT_FALSE((*list)[0].files[1].before.too_large);
  EXPECT_EQ(objectCount(), 1u);
}

TEST_F(CheckpointStore, TornLastRecordIsSkippedAndLaterRecordsStillRead) {
  tmp_.write("ws/a.txt", "a");
  {
    Checkpoints cp(cpDir());
    change(cp, m1_, "a.txt", "b");
  }
  std::string index = path::Join(cpDir(), sid_ + "/index.jsonl");
  std::string text = *fs::ReadFile(index);
  ASSERT_TRUE(fs::WriteFile(index, text + R"({"k":"b","m":")" + m2_ + R"(","p":"x.t)", 0600));
  {
    Checkpoints cp(cpDir());
    change(cp, m2_, "a.txt", "c");
  }
  Checkpoints cp(cpDir());
  auto list = cp.List(sid_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  ASSERT_EQ((*list)[1].files.size(), 1u);
  EXPECT_EQ((*list)[1].files[0].path, "a.txt");
  EXPECT_EQ((*list)[1].files[0].before.hash, Sha256Hex("b"));
}

TEST_F(CheckpointStore, RekeyKeepsTheFirstRunsStatesAndDropCollectsContents) {
  tmp_.write("ws/a.txt", "first");
  tmp_.write("ws/b.txt", "bee");
  Checkpoints cp(cpDir());
  change(cp, m1_, "a.txt", "second");
  // A regeneration: the new run's message takes over the turn; its own first change
  // of a.txt records nothing new, its change of b.txt is added.
  ASSERT_TRUE(cp.Rekey(sid_, m1_, m2_));
  change(cp, m2_, "a.txt", "third");
  change(cp, m2_, "b.txt", "bee2");
  std::string m3 = ID();
  change(cp, m3, "a.txt", "fourth");
  for (int pass = 0; pass < 2; ++pass) {
    Checkpoints fresh(cpDir());
    auto list = (pass == 0 ? cp : fresh).List(sid_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].message_id, m2_);
    ASSERT_EQ((*list)[0].files.size(), 2u);
    EXPECT_EQ((*list)[0].files[0].before.hash, Sha256Hex("first"));
    EXPECT_EQ((*list)[0].files[0].after->hash, Sha256Hex("third"));
  }
  EXPECT_EQ(objectCount(), 3u);  // first, bee, third

  ASSERT_TRUE(cp.Drop(sid_, {m2_}));
  EXPECT_EQ(objectCount(), 1u);  // only m3's "third" is still referred to
  Checkpoints fresh(cpDir());
  auto list = fresh.List(sid_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].message_id, m3);
  EXPECT_TRUE(fresh.Contents(sid_, Sha256Hex("third")));
}

// A rewind keeps the records of the files it could not put back: only those stay,
// in every turn that has them, and a turn left without files goes whole.
TEST_F(CheckpointStore, DropFilesKeepsOnlyWhatIsHeldOn) {
  tmp_.write("ws/a.txt", "a");
  tmp_.write("ws/b.txt", "b");
  Checkpoints cp(cpDir());
  change(cp, m1_, "a.txt", "a1");
  change(cp, m1_, "b.txt", "b1");
  change(cp, m1_, "new/c.txt", "c", {"new"});
  change(cp, m2_, "a.txt", "a2");
  std::string m3 = ID();
  change(cp, m3, "b.txt", "b3");
  ASSERT_TRUE(
      cp.DropFiles(sid_, {m1_, m2_}, [](const CheckpointFile& f) { return f.path == "b.txt"; }));
  for (int pass = 0; pass < 2; ++pass) {
    Checkpoints fresh(cpDir());
    auto list = (pass == 0 ? cp : fresh).List(sid_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u) << "pass " << pass;
    EXPECT_EQ((*list)[0].message_id, m1_);
    ASSERT_EQ((*list)[0].files.size(), 1u);
    EXPECT_EQ((*list)[0].files[0].path, "b.txt");
    EXPECT_EQ((*list)[0].files[0].before.hash, Sha256Hex("b"));
    EXPECT_EQ((*list)[0].dirs.size(), 1u);  // the turn stays whole apart from its files
    EXPECT_EQ((*list)[1].message_id, m3);   // not asked about: untouched
  }
  EXPECT_FALSE(cp.Contents(sid_, Sha256Hex("a")));
  EXPECT_TRUE(cp.Contents(sid_, Sha256Hex("b")));
}

// The temporary files a rewind noted are removed by the next rewind of the session
// or at start; nothing else is: not a file without the temporary name's form, not
// a folder of that name, nothing through a link that leads out.
TEST_F(CheckpointStore, LeftoversOfAKilledRewindAreCleanedUp) {
  const std::string t1 = ".a.txt.rewind-0123456789abcdef", t2 = ".b.rewind-fedcba9876543210";
  tmp_.write("ws/a.txt", "a");
  tmp_.write("ws/" + t1, "half");
  tmp_.write("ws/sub/" + t2, "half");
  tmp_.write("ws/keep.txt", "mine");
  tmp_.mkdir("ws/.d.rewind-0000000000000000");
  tmp_.write("outside/" + t1, "not ours");
  tmp_.link(tmp_ / "outside", "ws/out");
  {
    Checkpoints cp(cpDir());
    change(cp, m1_, "a.txt", "a1");
    ASSERT_TRUE(cp.NoteTemps(
        sid_, root(), {t1, "sub/" + t2, "keep.txt", ".d.rewind-0000000000000000", "out/" + t1}));
  }
  auto store = Manager::New(tmp_ / "data");  // start: every session's note is swept
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::Exists(ws(t1)));
  EXPECT_FALSE(fs::Exists(ws("sub/" + t2)));
  EXPECT_EQ(fs::ReadFile(ws("keep.txt")).value_or(""), "mine");
  EXPECT_TRUE(fs::Exists(ws(".d.rewind-0000000000000000")));
  EXPECT_EQ(fs::ReadFile(tmp_ / ("outside/" + t1)).value_or(""), "not ours");
  EXPECT_FALSE(fs::Exists(path::Join(cpDir(), sid_ + "/restoring")));

  // The same through the session's own clean-up, which a rewind runs first.
  tmp_.write("ws/" + t1, "half");
  Checkpoints& cp = (*store)->CheckpointStore();
  ASSERT_TRUE(cp.NoteTemps(sid_, root(), {t1}));
  cp.CleanLeftovers(sid_);
  EXPECT_FALSE(fs::Exists(ws(t1)));
}

TEST_F(CheckpointStore, DeletingTheSessionRemovesItsCheckpoints) {
  auto store = Manager::New(tmp_ / "data");
  ASSERT_TRUE(store);
  Session s = NewSession(tmp_ / "ws");
  sid_ = s.id;
  ASSERT_TRUE((*store)->Save(s));
  tmp_.write("ws/a.txt", "a");
  change((*store)->CheckpointStore(), m1_, "a.txt", "b");
  ASSERT_TRUE(fs::Exists(objects()));
  ASSERT_TRUE((*store)->Delete(s.id));
  EXPECT_FALSE(fs::Exists(path::Join(cpDir(), s.id)));
  // A turn cancelled by the deletion cannot bring them back.
  EXPECT_FALSE((*store)->CheckpointStore().Before(s.id, m2_, root(), "a.txt", ws("a.txt"), {}));
  EXPECT_FALSE(fs::Exists(path::Join(cpDir(), s.id)));
  EXPECT_FALSE((*store)->CheckpointStore().List("../../etc"));
}

TEST_F(CheckpointStore, UnchangedComparesStatThenContents) {
  tmp_.write("ws/f.txt", "hello");
  auto after = ReadFileState(ws("f.txt"), true);
  ASSERT_TRUE(after);
  EXPECT_TRUE(Unchanged(ws("f.txt"), *after));
  // Rewritten with the same bytes: stat differs, contents decide.
  tmp_.write("ws/f.txt", "hello");
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws("f.txt").c_str(), times, 0), 0);
  EXPECT_TRUE(Unchanged(ws("f.txt"), *after));
  tmp_.write("ws/f.txt", "hellO");
  EXPECT_FALSE(Unchanged(ws("f.txt"), *after));
  tmp_.write("ws/f.txt", "hello");
  ASSERT_EQ(::chmod(ws("f.txt").c_str(), 0600), 0);
  EXPECT_FALSE(Unchanged(ws("f.txt"), *after));
  ASSERT_EQ(::unlink(ws("f.txt").c_str()), 0);
  EXPECT_FALSE(Unchanged(ws("f.txt"), *after));
  tmp_.write("ws/g.txt", "hello");
  tmp_.link(ws("g.txt"), "ws/f.txt");
  EXPECT_FALSE(Unchanged(ws("f.txt"), *after));
  FileState gone;
  EXPECT_FALSE(Unchanged(ws("f.txt"), gone));
  EXPECT_TRUE(Unchanged(ws("none.txt"), gone));
}

}  // namespace
