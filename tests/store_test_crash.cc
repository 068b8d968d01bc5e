// What the store lists after the process ended between writing a session file and
// writing its index record: the index record then holds the save before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/fs.h"
#include "base/path.h"
#include "store/store.h"

using namespace velk;
using namespace velk::store;

namespace {

TEST(StoreCrash, IndexRecordOlderThanItsSessionIsRebuilt) {
  std::string tmpl = testing::TempDir() + "velk_store_crash_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string data = tmpl;
  auto m = Manager::New(data);
  ASSERT_TRUE(m) << m.error().message;
  Session s = NewSession("/w");
  ASSERT_TRUE((*m)->Save(s));
  std::string file = path::Join((*m)->Dir(), s.id + ".json");
  std::string meta = path::Join((*m)->Dir(), s.id + ".meta.json");
  auto old_meta = fs::ReadFile(meta);
  ASSERT_TRUE(old_meta);

  // The next save reaches the session file; the process ends before the index record.
  Message hello;
  hello.id = ID();
  hello.role = "user";
  hello.content = "hello there";
  s.messages.push_back(hello);
  ASSERT_TRUE((*m)->Save(s));
  std::string saved = *fs::ReadFile(file);
  ASSERT_TRUE(fs::WriteFile(meta, *old_meta, 0600));
  // The stale record carries its own, earlier write time, as it would on disk.
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  timespec times[2] = {{st.st_atim.tv_sec - 5, 0}, {st.st_mtim.tv_sec - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);

  // A fresh process lists the session as it was last saved and repairs the record.
  auto fresh = Manager::New(data);
  ASSERT_TRUE(fresh);
  auto list = (*fresh)->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "hello there");
  EXPECT_EQ((*list)[0].message_count, 1);
  EXPECT_EQ((*list)[0].preview, "hello there");
  auto repaired = fs::ReadFile(meta);
  ASSERT_TRUE(repaired);
  EXPECT_NE(repaired->find("\"title\":\"hello there\""), std::string::npos) << *repaired;

  // An index record written after its session (the normal case) is taken as it is.
  auto again = Manager::New(data);
  ASSERT_TRUE(again);
  std::string file_now = *fs::ReadFile(file);
  ASSERT_TRUE((*again)->List());
  EXPECT_EQ(*fs::ReadFile(file), file_now) << "a fresh index record caused a rewrite";
  std::filesystem::remove_all(data);
}

// A process killed at any moment of a save leaves an index record that agrees with
// the session file, or none: saves close together land in the same tick of the file
// system's clock, so the record's time alone cannot tell a stale one from a fresh one.
TEST(StoreCrash, KilledWhileSavingLeavesNoStaleIndexRecord) {
  std::string tmpl = testing::TempDir() + "velk_store_kill_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string data = tmpl;
  std::mt19937 rng(std::random_device{}());
  Session s = NewSession("/w");
  {
    auto m = Manager::New(data);
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Save(s));
  }
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves as fast as it can: each one adds a message and renames the session.
      auto m = Manager::New(data);
      if (!m) ::_exit(2);
      auto loaded = (*m)->Load(s.id);
      if (!loaded) ::_exit(3);
      Session mine = *loaded;
      for (int n = 0;; ++n) {
        Message msg;
        msg.id = ID();
        msg.role = "user";
        msg.content = "message " + std::to_string(n);
        mine.messages.push_back(msg);
        mine.title = "title " + std::to_string(n % 7);
        if (!(*m)->Save(mine)) ::_exit(4);
      }
    }
    ::usleep(2000 + rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself: " << status;

    auto m = Manager::New(data);
    ASSERT_TRUE(m);
    auto list = (*m)->List();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    auto whole = (*m)->Load(s.id);
    ASSERT_TRUE(whole);
    EXPECT_EQ((*list)[0].title, whole->title) << "round " << round;
    EXPECT_EQ((*list)[0].message_count, static_cast<int64_t>(whole->messages.size()))
        << "round " << round;
    if (HasFailure()) break;
  }
  std::filesystem::remove_all(data);
}

}  // namespace
