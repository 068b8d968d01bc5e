// read_file, list_dir, write_file and edit_file: answers and error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/patch.h"
#include "tools/tools.h"
#include "tools_test_util.h"

namespace velk::tools {
namespace {

using testing::TempDir;

// Each test gets its own fixture, so files made by one test are never seen by another. Tests lay
// out files through `dir_`, run a tool through `raw` or `call`, then check both the answer text
// and what is left on disk.
class FileTools : public ::testing::Test {
 protected:
  // The mode checks rely on this mask: with 022, a file created with 0666 ends up as 0644 and a
  // folder created with 0777 as 0755, whatever umask the test run was started with.
  void SetUp() override {
    ::umask(022);
    rt_.workspace = dir_.path();
  }
  // Hands the argument text over unparsed, so tests can send broken JSON or values of the wrong
  // type; `call` serializes a `Json` value first and goes the same way.
  Result<std::string> raw(RunFunc f, std::string_view args) {
    return f(Context::Background(), args, rt_);
  }
  Result<std::string> call(RunFunc f, const Json& args) { return raw(f, Dump(args)); }
  std::string content(std::string_view rel) { return fs::ReadFile(dir_ / rel).value_or("<none>"); }
  // Keeps the permission bits and drops the file type bits. The stat result is dereferenced
  // unchecked, so the file must exist.
  mode_t mode(std::string_view rel) { return fs::Stat(dir_ / rel)->mode & 07777; }

  TempDir dir_;
  Runtime rt_;
};

// Builds the lines read_file should give for big.txt, both ends included: `numbered(1, 2)` is "1:
// line1\n2: line2\n".
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + ": line" + std::to_string(i) + "\n";
  return s;
}

// Text after the last newline counts as a line even when it is empty, so "a\nb\nc\n" has 4 lines,
// big.txt has 3001 and an empty file has 1.
TEST_F(FileTools, ReadFileWindows) {
  dir_.write("abc.txt", "a\nb\nc\n");
  std::string big;
  for (int i = 1; i <= 3000; ++i) big += "line" + std::to_string(i) + "\n";
  dir_.write("big.txt", big);
  dir_.write("crlf.txt", "a\r\nb\r\n");
  dir_.write("cr.txt", "a\rb\r\r\nc");
  dir_.write("empty.txt", "");
  // Offsets count from 1, and 0 or a negative one acts as 1. A limit that is absent gives
  // everything here only because the files are short: -1 on big.txt falls back to 400 lines,
  // leaving 3001 - 400 = 2601, and 5000 is cut to 2000, leaving 1001. An offset one past the last
  // line (5 of 4) gives an empty answer, not an error. Just one "\r" before "\n" is dropped, so
  // "b\r\r\n" keeps a "\r".
  struct {
    Json args;
    std::string want;
  } cases[] = {
      {{{"path", "abc.txt"}}, "1: a\n2: b\n3: c\n4: \n"},
      {{{"path", "abc.txt"}, {"offset", 0}}, "1: a\n2: b\n3: c\n4: \n"},
      {{{"path", "abc.txt"}, {"offset", -2}, {"limit", 2}},
       "1: a\n2: b\n\n[2 more lines; use offset=3]\n"},
      {{{"path", "abc.txt"}, {"offset", 4}}, "4: \n"},
      {{{"path", "abc.txt"}, {"offset", 5}}, ""},
      {{{"path", "big.txt"}, {"offset", 1}, {"limit", 10}},
       numbered(1, 10) + "\n[2991 more lines; use offset=11]\n"},
      {{{"path", "big.txt"}, {"limit", -1}},
       numbered(1, 400) + "\n[2601 more lines; use offset=401]\n"},
      {{{"path", "big.txt"}, {"offset", 2990}, {"limit", 5000}}, numbered(2990, 3000) + "3001: \n"},
      {{{"path", "big.txt"}, {"limit", 5000}},
       numbered(1, 2000) + "\n[1001 more lines; use offset=2001]\n"},
      {{{"path", "crlf.txt"}}, "1: a\n2: b\n3: \n"},
      {{{"path", "cr.txt"}}, "1: a\rb\r\n2: c\n"},
      {{{"path", "empty.txt"}}, "1: \n"},
      {{{"path", dir_ / "abc.txt"}, {"limit", 1}}, "1: a\n\n[3 more lines; use offset=2]\n"},
  };
  for (auto& c : cases) {
    auto got = call(readFile, c.args);
    ASSERT_TRUE(got) << c.args << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.args;
  }
}

TEST_F(FileTools, ReadFileErrors) {
  dir_.write("abc.txt", "a\nb\nc\n");
  // The length is passed explicitly because the data holds NUL bytes, at which a plain C string
  // would end.
  dir_.write("bin.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  dir_.write("latin1.txt", "caf\xe9\n");
  dir_.mkdir("sub");
  // The arguments are raw text because several cases are not valid calls at all. Offset 6 is the
  // first one refused for a file of 4 lines, since 5 still gives an empty answer. For text that
  // does not parse, the expected message is taken from `ParseJson` itself, so the test pins that
  // the parser's error is passed on and not its wording.
  struct {
    std::string args, want;
  } cases[] = {
      {R"({"path": "abc.txt", "offset": 6})", "offset 6 is beyond end of file (4 lines)"},
      {R"({"path": "bin.png"})", "file is not valid UTF-8 text"},
      {R"({"path": "latin1.txt"})", "file is not valid UTF-8 text"},
      {R"({"path": "sub"})", "path is a directory"},
      {R"({"path": "."})", "path is a directory"},
      {R"({"path": "missing.txt"})",
       "stat " + (dir_ / "missing.txt") + ": no such file or directory"},
      {R"({"path": "../x"})", "path is outside the workspace: ../x"},
      {R"({"path": 1})", "cannot unmarshal number into \"path\" of type string"},
      {R"({"path": "abc.txt", "limit": 1.5})",
       "cannot unmarshal number into \"limit\" of type int64"},
      {R"("abc.txt")", "cannot unmarshal string into arguments"},
      {"not json", ParseJson("not json").error().message},
  };
  for (auto& c : cases) {
    auto got = raw(readFile, c.args);
    ASSERT_FALSE(got) << c.args << " gave " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.args;
  }
}

// 4096 lines of 1024 bytes make exactly 4194304 bytes, the largest size accepted; one more byte is
// refused. Reading from offset 4097 picks just the empty line after the last newline, which keeps
// the answer short.
TEST_F(FileTools, ReadFileSizeLimit) {
  std::string line(1023, 'x');
  line += '\n';
  std::string four_mib;
  for (int i = 0; i < 4096; ++i) four_mib += line;
  dir_.write("max.txt", four_mib);
  dir_.write("over.txt", four_mib + "y");
  auto got = call(readFile, Json{{"path", "max.txt"}, {"offset", 4097}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "4097: \n");
  EXPECT_EQ(call(readFile, Json{{"path", "over.txt"}}).error().message,
            "file is too large (4194305 bytes, max 4 MB)");
}

// Entries come in byte order, so "Z" sorts before "a".
TEST_F(FileTools, ListDir) {
  dir_.write("b.txt", "hello");
  dir_.write("Z", "");
  dir_.mkdir("a/inner");
  dir_.link(dir_ / "a", "l");
  // Folder sizes depend on the file system, so they are measured rather than written down. `Lstat`
  // gives the size of the link itself, not of the folder it leads to.
  auto size = [&](const char* rel) { return fs::Lstat(dir_ / rel)->size; };
  char want[256];
  std::snprintf(want, sizeof want,
                "file  %10d  Z\ndir   %10lld  a\nfile           5  b.txt\nlink  %10lld  l\n", 0,
                static_cast<long long>(size("a")), static_cast<long long>(size("l")));
  // Unlike read_file, list_dir does not fail on missing, broken or wrongly typed arguments: it
  // lists the workspace root. Spaces around the path are ignored too, so " . " gives the same
  // listing.
  for (std::string args : {"{}", "", "not json", R"({"path": 5})", R"({"path": " . "})"}) {
    auto got = raw(listDir, args);
    ASSERT_TRUE(got) << args << ": " << got.error().message;
    EXPECT_EQ(*got, want) << args;
  }
  EXPECT_EQ(*call(listDir, Json{{"path", "a/inner"}}), "(empty directory)");
  // A link to a folder inside the workspace is followed, so listing "l" shows the contents of "a".
  EXPECT_EQ(*call(listDir, Json{{"path", "l"}}), *call(listDir, Json{{"path", "a"}}));

  struct {
    std::string path, want;
  } errors[] = {
      {"b.txt", "open " + (dir_ / "b.txt") + ": not a directory"},
      {"missing", "open " + (dir_ / "missing") + ": no such file or directory"},
      {"..", "path is outside the workspace: .."},
  };
  for (auto& e : errors) EXPECT_EQ(call(listDir, Json{{"path", e.path}}).error().message, e.want);
}

TEST_F(FileTools, ListDirEntryCap) {
  // 500 entries is the last count listed in full; with 501 the last entry gives way to the
  // truncation note, so the answer still has 501 lines.
  for (int n : {500, 501}) {
    std::string sub = "d" + std::to_string(n);
    for (int i = 0; i < n; ++i) {
      char name[32];
      // Zero padding makes byte order match number order, so f499 is certain to be the 500th
      // entry.
      std::snprintf(name, sizeof name, "%s/f%03d", sub.c_str(), i);
      dir_.write(name, "");
    }
    auto got = call(listDir, Json{{"path", sub}});
    ASSERT_TRUE(got);
    auto lines = Split(*got, "\n");
    // The answer ends in a newline, so splitting leaves one empty piece at the end; it is dropped
    // before lines are counted.
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    if (n == 500) {
      ASSERT_EQ(lines.size(), 500u);
      EXPECT_EQ(lines.back(), "file           0  f499");
    } else {
      ASSERT_EQ(lines.size(), 501u);
      EXPECT_EQ(lines[499], "file           0  f499");
      EXPECT_EQ(lines[500], "… truncated after 500 entries");
    }
  }
}

TEST_F(FileTools, WriteFile) {
  // The count is in bytes, not characters: "…" takes 3 bytes in UTF-8.
  EXPECT_EQ(*call(writeFile, Json{{"path", "a.txt"}, {"content", "…"}}), "wrote 3 bytes to a.txt");
  EXPECT_EQ(content("a.txt"), "…");
  EXPECT_EQ(mode("a.txt"), 0644u);

  // The file is created under the trimmed name, but the answer repeats the path as it was given,
  // leading space included. Absent content writes an empty file.
  EXPECT_EQ(*call(writeFile, Json{{"path", " e.txt"}}), "wrote 0 bytes to  e.txt");
  EXPECT_EQ(content("e.txt"), "");

  // Missing parent folders are created along the way, each with the mode checked below.
  EXPECT_EQ(*call(writeFile, Json{{"path", "new/deep/f.txt"}, {"content", "x\n"}}),
            "wrote 2 bytes to new/deep/f.txt");
  EXPECT_EQ(content("new/deep/f.txt"), "x\n");
  EXPECT_EQ(mode("new"), 0755u);
  EXPECT_EQ(mode("new/deep"), 0755u);

  // Overwriting truncates and keeps the file's permissions.
  dir_.write("old.txt", "a long old text");
  ::chmod((dir_ / "old.txt").c_str(), 0600);
  EXPECT_EQ(*call(writeFile, Json{{"path", dir_ / "old.txt"}, {"content", "new"}}),
            "wrote 3 bytes to " + (dir_ / "old.txt"));
  EXPECT_EQ(content("old.txt"), "new");
  EXPECT_EQ(mode("old.txt"), 0600u);
}

TEST_F(FileTools, WriteFileErrors) {
  TempDir outside;
  dir_.write("file.txt", "x");
  // Both links lead out of the workspace: one to a folder that exists, one to a name that does
  // not. Opening the second for creation would make the file outside, so a check that only looks
  // at existing targets is not enough.
  dir_.link(outside.path(), "out");
  dir_.link(outside / "none", "dangling");
  struct {
    std::string args, want;
  } cases[] = {
      {R"({"path": ".", "content": "x"})", "path is outside the workspace: ."},
      {Dump(Json{{"path", dir_.path()}}), "path is outside the workspace: " + dir_.path()},
      {R"({"path": "dangling", "content": "x"})", "path is outside the workspace: dangling"},
      {R"({"path": "out/new/f.txt", "content": "x"})",
       "path is outside the workspace: out/new/f.txt"},
      {R"({"path": "file.txt/x", "content": "x"})",
       "mkdir " + (dir_ / "file.txt") + ": not a directory"},
      {R"({"path": "a.txt", "content": 3})",
       "cannot unmarshal number into \"content\" of type string"},
      {"{", ParseJson("{").error().message},
  };
  for (auto& c : cases) {
    auto got = raw(writeFile, c.args);
    ASSERT_FALSE(got) << c.args << " gave " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.args;
  }
  // An error text alone does not prove that nothing happened; these checks show that neither the
  // file behind the dangling link nor the parent folder "new" was made outside.
  EXPECT_FALSE(fs::Exists(outside / "none"));
  EXPECT_FALSE(fs::Exists(outside / "new"));
}

TEST_F(FileTools, EditFile) {
  // Matches are found left to right without overlap, so "aa" occurs twice in "aaaa". Inserted text
  // is not searched again: "a" to "aa" in "ab" stops after one replacement. Line endings are
  // matched byte for byte, so replacing "\r\ny" with "\nz" leaves the other "\r\n" alone.
  struct {
    std::string before;
    Json args;
    std::string answer, after;
  } cases[] = {
      {"aaaa",
       {{"old", "aa"}, {"new", "b"}, {"replace_all", true}},
       "edited f.txt (2 replacement(s))",
       "bb"},
      {"one two",
       {{"old", "two"}, {"new", "2"}, {"replace_all", true}},
       "edited f.txt (1 replacement(s))",
       "one 2"},
      {"keep  gap", {{"old", "  "}, {"new", " "}}, "edited f.txt (1 replacement(s))", "keep gap"},
      {"drop this", {{"old", " this"}, {"new", ""}}, "edited f.txt (1 replacement(s))", "drop"},
      {"ab",
       {{"old", "a"}, {"new", "aa"}, {"replace_all", true}},
       "edited f.txt (1 replacement(s))",
       "aab"},
      {"x\r\ny\r\n",
       {{"old", "\r\ny"}, {"new", "\nz"}},
       "edited f.txt (1 replacement(s))",
       "x\nz\r\n"},
  };
  for (auto& c : cases) {
    dir_.write("f.txt", c.before);
    Json args = c.args;
    args["path"] = "f.txt";
    auto got = call(editFile, args);
    ASSERT_TRUE(got) << args << ": " << got.error().message;
    EXPECT_EQ(*got, c.answer) << args;
    EXPECT_EQ(content("f.txt"), c.after) << args;
  }
  dir_.write("p.txt", "a");
  ::chmod((dir_ / "p.txt").c_str(), 0600);
  EXPECT_TRUE(call(editFile, Json{{"path", "p.txt"}, {"old", "a"}, {"new", "b"}}));
  // An edit must keep the mode the file had, not reset it to the default for new files.
  EXPECT_EQ(mode("p.txt"), 0600u);
}

TEST_F(FileTools, EditFileErrorsLeaveTheFile) {
  TempDir outside;
  outside.write("t.txt", "a");
  dir_.link(outside / "t.txt", "esc.txt");
  dir_.write("f.txt", "x x x");
  // The case with "../f.txt" and no old text pins the order of checks: the missing text is
  // reported before the path is looked at. Three matches without `replace_all` are an error rather
  // than an edit of the first one.
  struct {
    Json args;
    std::string want;
  } cases[] = {
      {{{"path", "f.txt"}, {"old", "x"}, {"new", "y"}},
       "old text occurs 3 times; pass replace_all=true or provide a longer unique fragment"},
      {{{"path", "f.txt"}, {"old", "z"}, {"new", "y"}}, "old text was not found"},
      {{{"path", "f.txt"}, {"old", ""}, {"new", "y"}}, "old text is required"},
      {{{"path", "../f.txt"}, {"new", "y"}}, "old text is required"},
      {{{"path", "missing.txt"}, {"old", "x"}, {"new", "y"}},
       "open " + (dir_ / "missing.txt") + ": no such file or directory"},
      {{{"path", "esc.txt"}, {"old", "a"}, {"new", "b"}}, "path is outside the workspace: esc.txt"},
      {{{"path", "f.txt"}, {"old", "x"}, {"replace_all", "yes"}},
       "cannot unmarshal string into \"replace_all\" of type bool"},
  };
  for (auto& c : cases) {
    auto got = call(editFile, c.args);
    ASSERT_FALSE(got) << c.args << " gave " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.args;
  }
  // No refused call may leave a trace: f.txt is unchanged, the missing file was not created, and
  // the file behind the link is intact.
  EXPECT_EQ(content("f.txt"), "x x x");
  EXPECT_FALSE(fs::Exists(dir_ / "missing.txt"));
  EXPECT_EQ(fs::ReadFile(outside / "t.txt").value_or(""), "a");
}

// A named pipe nobody writes to (or reads from) and a device: every file tool refuses
// them at once instead of waiting in the open, where no token could end the call.
TEST_F(FileTools, SpecialFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  std::vector<std::string> names = {"pipe"};
  // A copy of the null device, where the system lets us make one.
  if (::mknod((dir_ / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) names.push_back("null");
  // NAME in the patch is replaced by the file's name for each run, because apply_patch finds its
  // target in the patch headers.
  struct {
    RunFunc run;
    Json args;
  } calls[] = {
      {readFile, {}},
      {editFile, {{"old", "a"}, {"new", "b"}}},
      {writeFile, {{"content", "x"}}},
      {applyPatch, {{"patch", "--- a/NAME\n+++ b/NAME\n@@ -1 +1 @@\n-a\n+b\n"}}},
  };
  for (const std::string& name : names) {
    for (auto& c : calls) {
      Json args = c.args;
      args["path"] = name;
      if (args.contains("patch"))
        args["patch"] = ReplaceAll(args["patch"].get<std::string>(), "NAME", name);
      // The call runs on its own thread so that one stuck in an open shows up as a timeout. The
      // lambda refers to `args`, so `pending.get()` has to return before this round of the loop
      // ends.
      auto pending = std::async(std::launch::async, [&] { return call(c.run, args); });
      if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << args << " is still waiting";
        // Be the other end of the pipe once, so the call can end.
        int fd = ::open((dir_ / name).c_str(), O_RDWR | O_NONBLOCK);
        // Both ends stay open for a moment so that the blocked open can return before the
        // descriptor is closed. Without this, `pending.get()` below would wait forever.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
      }
      auto got = pending.get();
      ASSERT_FALSE(got) << args << " gave " << *got;
      EXPECT_EQ(got.error().message, "open " + (dir_ / name) + ": not a regular file") << args;
    }
  }
}

// A helper in the workspace swaps a folder and a link to a folder outside, again and
// again, while the tools write, read and list through the folder's name: whatever
// moment a call meets, nothing is written outside and nothing outside is read.
TEST_F(FileTools, AFolderSwappedForALinkNeverLeadsOutside) {
  TempDir outside;
  outside.write("secret.txt", "secret");
  dir_.write("sub/f.txt", "inside");
  // `sub` starts as the real folder and `other` as the link outside. The exchange swaps the two
  // names in one atomic step, so `sub` always exists and is either one or the other.
  const std::string sub = dir_ / "sub", other = dir_ / "other";
  ASSERT_EQ(::symlink(outside.path().c_str(), other.c_str()), 0);
  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  int calls = 0;
  for (; std::chrono::steady_clock::now() < until; ++calls) {
    // Taking the count modulo 20 keeps the number of files small however many calls fit in the
    // time. The results of the writes and the edit are dropped, since success and refusal are both
    // valid depending on the moment; what counts is the state of the outside folder at the end.
    std::string name = "sub/n" + std::to_string(calls % 20) + ".txt";
    (void)call(writeFile, Json{{"path", name}, {"content", "x"}});
    (void)call(writeFile, Json{{"path", "sub/deep/d.txt"}, {"content", "x"}});
    (void)call(editFile, Json{{"path", "sub/f.txt"}, {"old", "inside"}, {"new", "inside"}});
    // secret.txt exists only in the outside folder, so any successful read here is a leak.
    if (auto got = call(readFile, Json{{"path", "sub/secret.txt"}}))
      ADD_FAILURE() << "read outside: " << *got;
    // Listing may well succeed while `sub` is the real folder, so only an answer that shows the
    // outside name is a failure.
    if (auto got = call(listDir, Json{{"path", "sub"}});
        got && got->find("secret") != std::string::npos)
      ADD_FAILURE() << "listed outside: " << *got;
  }
  // The thread must be joined before the first ASSERT, which may return from the test: destroying
  // a `std::thread` that is still joinable ends the program. For the same reason the loop above
  // reports with ADD_FAILURE.
  stop = true;
  swapper.join();
  // Guards against a run that proves nothing because the names were hardly ever swapped.
  EXPECT_GT(swaps.load(), 10);
  auto left = fs::ReadDir(outside.path());
  ASSERT_TRUE(left);
  std::string names;
  for (const auto& e : *left) names += " " + e.name;
  // Each name is preceded by a space, so this holds only if secret.txt is the sole entry left; any
  // file or folder written through the link would show up by name.
  EXPECT_EQ(names, " secret.txt") << "after " << calls << " calls";
  EXPECT_EQ(fs::ReadFile(outside / "secret.txt").value_or(""), "secret");
}

// edit_file and apply_patch hold a whole file in memory (twice): a file above 64 MiB
// is refused by its size before any of it is read, however large it is (a sparse
// file far larger than memory here); a file at the limit is read. An error quoting a
// line of the file quotes no more than its first 100 bytes.
TEST_F(FileTools, EditToolsRefuseFilesAboveTheLimit) {
  struct {
    const char* name;
    int64_t size;
  } files[] = {{"limit.bin", kMaxEditBytes},
               {"over.bin", kMaxEditBytes + 1},
               {"huge.bin", int64_t{100} << 30}};
  for (const auto& f : files) {
    int fd = ::open((dir_ / f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing an empty file this way stores no data; reads give NUL bytes. To the tools, limit.bin
    // is therefore one long line of NULs with no newline.
    int rc = ::ftruncate(fd, f.size);
    ::close(fd);
    if (rc != 0) GTEST_SKIP() << "this file system holds no sparse file of " << f.size << " bytes";
  }
  auto edit = Json{{"old", "x"}, {"new", "y"}};
  auto patch = [](const std::string& name) {
    return Json{{"patch", "--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n-x\n+y\n"}};
  };
  auto tooLarge = [](int64_t size) {
    return Str("file is too large (", size, " bytes, max 64 MB)");
  };
  // The quoted line shows each NUL as the four characters \x00, so the 100 bytes quoted become 400
  // characters, followed by the ellipsis that marks the cut.
  std::string nuls;
  for (int i = 0; i < 100; ++i) nuls += "\\x00";
  // For limit.bin the errors are about its content, which shows that the file was accepted and
  // searched; the larger files get the size error from both tools.
  struct {
    std::string name;
    RunFunc run;
    Json args;
    std::string want;
  } cases[] = {
      {"limit.bin", editFile, edit, "old text was not found"},
      {"limit.bin", applyPatch, patch("limit.bin"),
       "limit.bin:1: expected \"x\", got \"" + nuls + "\u2026\""},
      {"over.bin", editFile, edit, tooLarge(kMaxEditBytes + 1)},
      {"over.bin", applyPatch, patch("over.bin"), tooLarge(kMaxEditBytes + 1)},
      {"huge.bin", editFile, edit, tooLarge(int64_t{100} << 30)},
      {"huge.bin", applyPatch, patch("huge.bin"), tooLarge(int64_t{100} << 30)},
  };
  for (auto& c : cases) {
    Json args = c.args;
    args["path"] = c.name;
    auto got = call(c.run, args);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }

  // Replacements that would make the file outgrow the limit are refused too.
  dir_.write("small.txt", std::string(1024, 'a'));
  // 1024 matches times 71680 bytes give 73400320 bytes, above the limit of 67108864, although the
  // file and the new text are each small.
  auto grown = call(editFile, Json{{"path", "small.txt"},
                                   {"old", "a"},
                                   {"new", std::string(70 * 1024, 'b')},
                                   {"replace_all", true}});
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "edited file would be too large (73400320 bytes, max 64 MB)");
  EXPECT_EQ(content("small.txt"), std::string(1024, 'a'));
}

// list_dir names pipes, sockets and devices as what they are.
TEST_F(FileTools, ListDirNamesSpecialFiles) {
  ASSERT_EQ(::mkfifo((dir_ / "p").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir_ / "s";
  // `sun_path` is a fixed array and the copy below adds a terminating NUL, so the path must be
  // strictly shorter than the array.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The expected text is in listing order; "z" sorts last, so the device line can simply be
  // appended when the node could be made.
  std::string want = "fifo           0  p\nsock           0  s\n";
  // A copy of the null device, where the system lets us make one.
  if (::mknod((dir_ / "z").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
    want += "dev            0  z\n";
  auto got = call(listDir, Json::object());
  ::close(sock);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, want);
}

TEST_F(FileTools, NoWorkspaceSelected) {
  Runtime none;
  // One set of arguments serves all four tools. Even list_dir, which otherwise falls back to the
  // workspace root, must report an error when there is no root.
  for (RunFunc f : {readFile, listDir, writeFile, editFile}) {
    auto got = f(Context::Background(), R"({"path":"a.txt","old":"a","content":"x"})", none);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "no workspace selected");
  }
}

}  // namespace
}  // namespace velk::tools
