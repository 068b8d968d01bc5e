#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"

using namespace velk;
using namespace std::chrono_literals;

TEST(Text, QuoteAndTrim) {
  struct {
    std::string in, want;
  } quotes[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {"\x01", "\"\\x01\""},
      {"bad\xff", "\"bad\\xff\""},
      {"héllo ✓", "\"héllo ✓\""},
  };
  for (auto& c : quotes) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(TrimSpace("\u3000 x y\u00a0\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(FirstRunes("héllo", 2), "hé");
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Json, DumpEscapesAndSortsMaps) {
  Json j = {{"b", "<script>&"}, {"a", "line\u2028sep"}, {"c", std::string("x\xff")}};
  EXPECT_EQ(Dump(j), R"({"a":"line\u2028sep","b":"\u003cscript\u003e\u0026","c":"x�"})");
  OJson o;
  o["z"] = 1;
  o["a"] = nullptr;
  EXPECT_EQ(Dump(o, 2), "{\n  \"z\": 1,\n  \"a\": null\n}");
}

TEST(Json, LenientFields) {
  auto j = ParseJson(R"({"s":"x","n":null,"i":3,"bad":1.5,"arr":["a"]})");
  ASSERT_TRUE(j);
  std::string s = "keep";
  EXPECT_TRUE(GetField(*j, "n", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(GetField(*j, "s", s));
  EXPECT_EQ(s, "x");
  int64_t i = 0;
  EXPECT_TRUE(GetField(*j, "i", i));
  EXPECT_EQ(i, 3);
  auto bad = GetField(*j, "bad", i);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "cannot unmarshal number into \"bad\" of type int64");
  EXPECT_FALSE(GetField(*j, "arr", s));
  EXPECT_FALSE(ParseJson("{").has_value());
  auto prefix = ParseJsonPrefix("{\"a\":1} trailing junk");
  ASSERT_TRUE(prefix);
  EXPECT_EQ((*prefix)["a"], 1);
}

// What a lenient reader decodes as U+FFFD: escaped surrogates without their partner
// and invalid UTF-8 bytes, in every parse entry point.
TEST(Json, LenientDecodingGivesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["\ud83d"])", {r}},
      {R"(["\ude00"])", {r}},
      {R"(["\uDBFF"])", {r}},
      {R"(["a\ud83db"])", {"a" + r + "b"}},
      {R"(["\ud83d\ude00"])", {"\xF0\x9F\x98\x80"}},
      {R"(["\ud83d\ud83d\ude00"])", {r + "\xF0\x9F\x98\x80"}},
      {R"(["\ud83d\u0041"])", {r + "A"}},
      {R"(["\ude00\ud83d"])", {r + r}},
      // An escaped backslash before "u" starts no escape.
      {R"(["\\ud83d", "\udc00"])", {"\\ud83d", r}},
      {"[\"a\xFFz\"]", {"a" + r + "z"}},
      {"[\"\xE2\x82\", \"\\ud83d\"]", {r + r, r}},
  };
  for (const auto& tc : cases) {
    auto check = [&](const auto& j, const char* how) {
      ASSERT_TRUE(j) << how << " " << Quote(tc.in) << ": " << j.error().message;
      ASSERT_TRUE(j->is_array()) << how;
      std::vector<std::string> got;
      for (const auto& e : *j) got.push_back(e.template get<std::string>());
      EXPECT_EQ(got, tc.want) << how << " " << Quote(tc.in);
    };
    check(ParseJson(tc.in), "ParseJson");
    check(ParseJsonPrefix(tc.in + " junk"), "ParseJsonPrefix");
    check(ParseOrdered(tc.in), "ParseOrdered");
    check(ParseOrderedPrefix(tc.in), "ParseOrderedPrefix");
  }
  // Repairs do not make broken JSON acceptable.
  EXPECT_FALSE(ParseJson(R"(["\ud83d)"));
  EXPECT_FALSE(ParseJson("[\"\\ud83d\"] \xFF"));
}

// Invalid UTF-8 is written with one U+FFFD per invalid byte, in keys as in values.
TEST(Json, DumpReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct {
    std::string name, in, want;
  } cases[] = {
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"cut two-byte sequence", "a\xC3", "a" + r},
      {"cut three-byte sequence", "a\xE2\x82z", "a" + r + r + "z"},
      {"cut three-byte sequence at the end", "\xE2\x82", r + r},
      {"cut four-byte sequence", "\xF0\x9F\x98!", r + r + r + "!"},
      {"overlong slash", "\xC0\xAF", r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"bytes never used", "\xFE\xFF", r + r},
      {"valid text is kept", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xF0\x9F\x98\x80" + r},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Dump(Json(tc.in)), "\"" + tc.want + "\"") << tc.name;
    OJson o;
    o["k" + tc.in] = OJson::array({tc.in});
    EXPECT_EQ(Dump(o), "{\"k" + tc.want + "\":[\"" + tc.want + "\"]}") << tc.name;
  }
}

// A parse error quotes at most about 100 bytes of the text it stopped at, cut on a
// character boundary.
TEST(Json, ParseErrorsQuoteLittle) {
  auto plain = ParseJson("\"" + std::string(2 * 1024 * 1024, 'x'));
  ASSERT_FALSE(plain);
  EXPECT_LT(plain.error().message.size(), 300u) << plain.error().message.substr(0, 300);
  EXPECT_NE(plain.error().message.find("'\"" + std::string(99, 'x') + "\u2026'"), std::string::npos)
      << plain.error().message;

  std::string e_acute;
  for (int i = 0; i < 200; ++i) e_acute += "\xC3\xA9";
  auto wide = ParseJsonPrefix("{\"a\":\"" + e_acute);
  ASSERT_FALSE(wide);
  EXPECT_TRUE(ValidUTF8(wide.error().message)) << Quote(wide.error().message);
  EXPECT_NE(wide.error().message.find("'\"" + e_acute.substr(0, 98) + "\u2026'"), std::string::npos)
      << wide.error().message;

  // Short quotes stay whole.
  auto small = ParseJson("[1, tru]");
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().message.find("last read: '1, tru]'"), std::string::npos)
      << small.error().message;
}

// Nesting deeper than the limit is refused by every reader before anything is built
// (a value 100,000 levels deep would overflow the stack when copied or written), with
// the position of the first bracket too many. Brackets inside strings do not count,
// and a prefix read stops looking where its first value ends.
TEST(Json, NestingDepthIsLimited) {
  auto deep = [](int n, std::string inner = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner.empty() ? "1" : inner;
    for (int i = n - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  const std::string refused = "parse error at line ";
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"at the limit", deep(kMaxJsonDepth), true},
      {"one level more", deep(kMaxJsonDepth + 1), false},
      {"100,000 levels", deep(100000), false},
      {"unclosed", std::string(100000, '['), false},
      {"brackets in a string", deep(10, "\"" + std::string(5000, '[') + "\\\"[{\""), true},
      {"escaped backslash ends the string", "[\"\\\\\"," + std::string(300, '[') + "]", false},
      {"line and column", "[\n" + std::string(kMaxJsonDepth - 1, '[') + "\n  [", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](auto got, const char* reader) {
      if (c.ok) {
        EXPECT_TRUE(got) << reader << ": " << got.error().message;
      } else {
        ASSERT_FALSE(got) << reader;
        EXPECT_EQ(got.error().kind, ErrorKind::kTooLarge);
        EXPECT_NE(got.error().message.find(refused), std::string::npos)
            << reader << ": " << got.error().message.substr(0, 200);
        EXPECT_NE(got.error().message.find("nesting deeper than 256 levels"), std::string::npos);
      }
    };
    check(ParseJson(c.text), "ParseJson");
    check(ParseOrdered(c.text), "ParseOrdered");
    check(ParseJsonPrefix(c.text + " trailing"), "ParseJsonPrefix");
    check(ParseOrderedPrefix(c.text), "ParseOrderedPrefix");
  }
  EXPECT_EQ(ParseJson(std::string(kMaxJsonDepth + 1, '[')).error().message,
            "parse error at line 1, column 257: nesting deeper than 256 levels");
  EXPECT_EQ(ParseJson("[\n" + std::string(kMaxJsonDepth - 1, '[') + "\n  [").error().message,
            "parse error at line 3, column 3: nesting deeper than 256 levels");
  // A prefix read ends with its first value: deep text after it is not read.
  for (std::string first : {"{\"a\":[1]}", "\"text\"", "42", "[]"}) {
    auto p = ParseJsonPrefix(first + " " + std::string(1000, '['));
    EXPECT_TRUE(p) << first << ": " << (p ? "" : p.error().message);
  }
}

TEST(Text, ClipCutsOutsideTextForMessages) {
  std::string e_acute;
  for (int i = 0; i < 80; ++i) e_acute += "\xC3\xA9";
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::string(100, 'x') + "\u2026"},
      {std::string(1500000, '/'), std::string(100, '/') + "\u2026"},
      {"a" + e_acute, "a" + e_acute.substr(0, 98) + "\u2026"},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(Clip(c.in), c.want) << c.in.size();
  EXPECT_EQ(Clip("abcdef", 3), "abc\u2026");
}

TEST(Error, CurrentExceptionNamesTheCause) {
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return CurrentException();
    }
    return Error{};
  };
  Error oom = caught([] { throw std::bad_alloc(); });
  EXPECT_EQ(oom.message, "out of memory");
  EXPECT_EQ(oom.kind, ErrorKind::kTooLarge);
  EXPECT_EQ(caught([] { throw std::runtime_error("boom"); }).message, "internal error: boom");
  EXPECT_EQ(caught([] { throw 7; }).message, "internal error");
}

TEST(Time, RoundTripKeepsOffset) {
  struct {
    std::string text;
  } cases[] = {{"2025-01-31T09:15:02.123456789+01:00"},
               {"2025-01-31T09:15:02Z"},
               {"0001-01-01T00:00:00Z"},
               {"1969-12-31T23:59:59.5-05:30"}};
  for (auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(FormatRFC3339(*t), c.text);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{0, 120000000, 0}), "1970-01-01T00:00:00.12Z");
  EXPECT_FALSE(ParseRFC3339("2025-01-31 09:15:02Z"));
}

TEST(Path, CleanRelJoin) {
  struct {
    std::string in, want;
  } cleans[] = {{"", "."},       {"a//b/./c/..", "a/b"},
                {"/../x", "/x"}, {"../../a", "../../a"},
                {"a/", "a"},     {"/", "/"}};
  for (auto& c : cleans) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(*path::Rel("/w", "/w/a/b"), "a/b");
  EXPECT_EQ(*path::Rel("/w/x", "/w/a"), "../a");
  EXPECT_EQ(*path::Rel("/w", "/w"), ".");
  EXPECT_FALSE(path::Rel("/w", "rel"));
  EXPECT_EQ(path::Join("/w", "../etc"), "/etc");
  EXPECT_EQ(path::Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(path::Base("/a/b/"), "b");
}

TEST(Context, CancelPropagatesAndDeadlineFires) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  std::atomic<int> fired = 0;
  child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsCancelled(child.Err().error()));
  EXPECT_EQ(fired.load(), 1);

  auto t = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(t.WaitFor(2s));
  EXPECT_TRUE(IsDeadline(t.Err().error()));
  auto inherits = Context::WithCancel(t);
  EXPECT_TRUE(IsDeadline(inherits.Err().error()));
}

// A context with a deadline that is dropped before it takes its timer entry with it
// (a long deadline would otherwise hold the entry and the context's memory until it
// passed); one that is kept still ends at its deadline.
TEST(Context, DroppedDeadlineLeavesTheTimer) {
  size_t before = Context::PendingDeadlines();
  {
    // The earliest deadline, which the timer is waiting for when it goes.
    auto first = Context::WithTimeout(Context::Background(), 500ms);
    std::this_thread::sleep_for(50ms);
  }
  auto kept = Context::WithTimeout(Context::Background(), 1s);
  for (int i = 0; i < 1000; ++i) {
    auto child = Context::WithTimeout(kept, 1h);
    (void)Context::WithTimeout(Context::Background(), 1h);
  }
  EXPECT_EQ(Context::PendingDeadlines(), before + 1);
  EXPECT_TRUE(kept.WaitFor(10s));
  EXPECT_TRUE(IsDeadline(kept.Err().error()));
  EXPECT_EQ(Context::PendingDeadlines(), before);
}

// Once Unregister has returned, its callback has finished and never starts again:
// neither one still waiting behind another callback of the same ending, nor one that
// is running on the ending thread right now.
TEST(Context, UnregisterMeansTheCallbackIsOver) {
  auto ctx = Context::WithCancel(Context::Background());
  std::promise<void> first_started, release_first;
  auto release = release_first.get_future().share();
  std::atomic<bool> first_done = false, second_ran = false;
  ctx.OnDone([&] {
    first_started.set_value();
    release.wait();
    std::this_thread::sleep_for(50ms);
    first_done = true;
  });
  uint64_t second = ctx.OnDone([&] { second_ran = true; });
  std::thread canceller([&] { ctx.Cancel(); });
  first_started.get_future().wait();
  // The first callback is running, the second is queued behind it.
  ctx.Unregister(second);
  release_first.set_value();
  canceller.join();
  EXPECT_FALSE(second_ran);

  // A running callback is waited for.
  auto ctx2 = Context::WithCancel(Context::Background());
  std::promise<void> started;
  std::atomic<bool> done = false;
  uint64_t id = ctx2.OnDone([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    done = true;
  });
  std::thread canceller2([&] { ctx2.Cancel(); });
  started.get_future().wait();
  ctx2.Unregister(id);
  EXPECT_TRUE(done);
  canceller2.join();
  EXPECT_TRUE(first_done);
}

// A callback may unregister itself, and a child context may end its life inside its
// parent's callback (its destructor unregisters that callback) without waiting for
// itself.
TEST(Context, UnregisterFromInsideTheCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  uint64_t self = 0;
  std::atomic<int> ran = 0;
  self = ctx.OnDone([&] {
    ctx.Unregister(self);
    ran++;
  });
  // The child's last owner is its parent's callback once the child has let go of it.
  auto child = std::make_unique<Context>(Context::WithCancel(ctx));
  child->OnDone([&] { child.reset(); });
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(child, nullptr);
}

TEST(Process, SpawnPipesEnvAndExitTexts) {
  auto sh = process::LookPath("sh");
  ASSERT_TRUE(sh);
  process::SpawnOptions o;
  o.argv = {*sh, "-c", "echo $VELK_X; exit 3"};
  o.env = {{"VELK_X", "first"}, {"VELK_X", "second"}};
  o.out = process::Stdio::kPipe;
  auto c = process::Spawn(o);
  ASSERT_TRUE(c);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(c->out, buf, sizeof buf)) > 0) out.append(buf, n);
  close(c->out);
  int st = process::Wait(c->pid);
  EXPECT_EQ(out, "second\n");
  EXPECT_EQ(process::ExitText(st), "exit status 3");
  o.argv = {*sh, "-c", "kill -9 $$"};
  o.out = process::Stdio::kNull;
  c = process::Spawn(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(process::ExitText(process::Wait(c->pid)), "signal: killed");
  EXPECT_EQ(process::LookPath("no-such-program-velk").error().message,
            "exec: \"no-such-program-velk\": executable file not found in $PATH");
}

TEST(Fs, AtomicWriteAndErrors) {
  std::string dir = testing::TempDir() + "velk_fs_test";
  ASSERT_TRUE(fs::MkdirAll(dir + "/a/b", 0700));
  std::string f = dir + "/a/b/x.json";
  ASSERT_TRUE(fs::WriteFileAtomic(f, "one", 0600));
  ASSERT_TRUE(fs::WriteFileAtomic(f, "two", 0600));
  EXPECT_EQ(*fs::ReadFile(f), "two");
  EXPECT_FALSE(fs::Exists(f + ".tmp"));
  EXPECT_EQ((fs::Stat(f)->mode & 0777), 0600u);
  auto missing = fs::ReadFile(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir + "/nope: no such file or directory");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(fs::ReadFileLimit(f, 2).error().kind, ErrorKind::kTooLarge);
  EXPECT_EQ(*fs::ReadFileLimit(f, 3), "two");
}
