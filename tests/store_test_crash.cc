// What the store lists after the process ended between writing a session file and
// writing its index record: the index record then holds the save before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
