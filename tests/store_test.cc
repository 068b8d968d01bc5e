/*
 * Checks how sessions become JSON, how Manager keeps them on disk and how one is exported as
 * Markdown. Save writes two files per session: the full record under the id plus .json, and a
 * short index record under the id plus .meta.json, from which List takes its entries. StoreTest
 * gives each test a Manager on an empty folder, and the tests also read, damage and remove files
 * there directly, so they pin down the bytes on disk as well as the answers. The later tests check
 * that both files stay whole and agree when saves overlap or the writer is killed.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

using namespace velk;
using namespace velk::store;

namespace {

// Dereferences the result unchecked, so the text must be valid RFC 3339.
Time T(const char* text) { return *ParseRFC3339(text); }

// Each message gets a fresh id, and created stays at the zero time unless the test sets it. photos
// adds that many image attachments, which lets a message with blank text still count as a photo.
Message Msg(std::string role, std::string content, int photos = 0) {
  Message m;
  m.id = ID();
  m.role = std::move(role);
  m.content = std::move(content);
  for (int i = 0; i < photos; ++i) m.attachments.push_back({ID(), "p.png", "image/png", 10});
  return m;
}

// Repeats whole strings, so Repeat("é", 100) is 100 characters but 200 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "velk_store_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; tmpl holds
    // the real folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    data_ = tmpl;
    // Neither deep nor deep/data exists yet, so the missing parents have to be created as well.
    auto m = Manager::New(path::Join(data_, "deep/data"));
    ASSERT_TRUE(m) << m.error().message;
    m_ = *m;
  }
  void TearDown() override { std::filesystem::remove_all(data_); }

  std::string File(const std::string& name) { return path::Join(m_->Dir(), name); }
  // An unreadable file gives a marker text instead of an error, so a comparison fails with a
  // readable message.
  std::string Read(const std::string& name) { return fs::ReadFile(File(name)).value_or("<none>"); }
  // Writes past the Manager, to plant files it did not produce itself.
  void Write(const std::string& name, std::string_view text) {
    ASSERT_TRUE(fs::WriteFile(File(name), text, 0600));
  }

  // The temporary root, removed whole in TearDown; the Manager works two levels below it.
  std::string data_;
  std::shared_ptr<Manager> m_;
};

// Every key of every record, in field order, with the HTML escapes, offsets and
// fractional seconds the file format keeps.
constexpr const char* kGoldenSession = R"json({
  "id": "0123456789abcdef",
  "title": "Fix \u003cb\u003e \u0026 co",
  "workspace": "/home/u/proj",
  "created": "2025-01-31T09:15:02.123456789+01:00",
  "updated": "2025-01-31T09:20:00.5Z",
  "messages": [
    {
      "id": "1111111111111111",
      "role": "user",
      "content": "Look at this",
      "attachments": [
        {
          "id": "2222222222222222",
          "name": "shot.png",
          "mime": "image/png",
          "size": 1234
        }
      ],
      "created": "2025-01-31T09:15:03-05:30"
    },
    {
      "id": "3333333333333333",
      "role": "assistant",
      "content": "",
      "reasoning": "Let me read it.",
      "tool_calls": [
        {
          "id": "call_abc",
          "name": "read_file",
          "arguments": "{\"path\":\"a.go\"}",
          "result": "package main",
          "status": "done"
        },
        {
          "id": "call_def",
          "name": "mcp__git__log",
          "arguments": "{}",
          "error": "boom",
          "status": "error"
        }
      ],
      "created": "0001-01-01T00:00:00Z"
    },
    {
      "id": "4444444444444444",
      "role": "tool",
      "content": "package main",
      "tool_call_id": "call_abc",
      "name": "read_file",
      "created": "2025-01-31T09:15:04Z"
    }
  ],
  "todos": [
    {
      "content": "Write tests",
      "status": "in_progress"
    }
  ],
  "usage": {
    "prompt_tokens": 10,
    "completion_tokens": 20,
    "total_tokens": 30,
    "cache_hit_tokens": 4,
    "cache_miss_tokens": 6,
    "requests": 2
  },
  "message_count": 3,
  "preview": "package main"
})json";

// The same session as kGoldenSession, built in memory. The two must be changed together.
Session GoldenSession() {
  Session s;
  s.id = "0123456789abcdef";
  s.title = "Fix <b> & co";
  s.workspace = "/home/u/proj";
  s.created = T("2025-01-31T09:15:02.123456789+01:00");
  // The fraction is written without trailing zeros, so .500 here is .5 in the JSON.
  s.updated = T("2025-01-31T09:20:00.500Z");
  Message user = Msg("user", "Look at this");
  user.id = "1111111111111111";
  user.attachments = {{"2222222222222222", "shot.png", "image/png", 1234}};
  user.created = T("2025-01-31T09:15:03-05:30");
  Message assistant = Msg("assistant", "");
  assistant.id = "3333333333333333";
  assistant.reasoning = "Let me read it.";
  // The values are id, name, arguments, result, error and status. An empty result or error leaves
  // its key out of the JSON, as the golden text shows for both calls.
  assistant.tool_calls = {
      {"call_abc", "read_file", R"({"path":"a.go"})", "package main", "", "done"},
      {"call_def", "mcp__git__log", "{}", "", "boom", "error"}};
  Message tool = Msg("tool", "package main");
  tool.id = "4444444444444444";
  tool.tool_call_id = "call_abc";
  tool.name = "read_file";
  tool.created = T("2025-01-31T09:15:04Z");
  s.messages = {user, assistant, tool};
  s.todos = {{"Write tests", "in_progress"}};
  // In order: prompt, completion, total, cache hit and cache miss tokens, then requests.
  s.usage = {10, 20, 30, 4, 6, 2};
  // Save would derive the count and the preview; no Save runs here, so they are set by hand.
  s.message_count = 3;
  s.preview = "package main";
  return s;
}

TEST(Records, GoldenJsonRoundTrip) {
  Session s = GoldenSession();
  EXPECT_EQ(Dump(ToJson(s), 2), kGoldenSession);
  auto j = ParseJson(kGoldenSession);
  ASSERT_TRUE(j);
  auto back = SessionFromJson(*j);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(Dump(ToJson(*back), 2), kGoldenSession);  // offsets survive the trip
}

// Save writes whole sessions with EncodeJson; it must give Dump's text byte for byte,
// also for the strings Dump escapes or repairs.
TEST(Records, EncodeJsonMatchesDump) {
  Session s = GoldenSession();
  // An empty preview and a zero count leave their keys out, so this session also covers the
  // shorter form of the record.
  s.preview = "";
  s.message_count = 0;
  // The NUL is added as a single char because a literal containing it would end there when turned
  // into a string.
  s.title = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f<&> \u2028\u2029 é ✓ 😀") + '\0' + "end";
  s.workspace = "bad \xff byte <&> \u2028";
  s.messages[0].content = "cut \xE2\x82";            // a sequence cut short
  s.messages[1].content = "surrogate \xED\xA0\x80";  // not a character
  s.messages[1].tool_calls[0].result = "overlong \xC0\xAF";
  // These four bytes would decode to U+110000, one past the last code point.
  s.messages[2].content = std::string("\xF4\x90\x80\x80 above U+10FFFF");
  // Zero gives the compact form, two the indented one used for session files.
  for (int indent : {0, 2}) EXPECT_EQ(EncodeJson(s, indent), Dump(ToJson(s), indent)) << indent;
  EXPECT_EQ(EncodeJson(GoldenSession(), 2), kGoldenSession);
  Session empty;
  EXPECT_EQ(EncodeJson(empty, 2), Dump(ToJson(empty), 2));
}

TEST(Records, DecodingIsLenientButTyped) {
  // Dereferences the parse result, so each text must be valid JSON; the errors under test come
  // from SessionFromJson.
  auto decode = [](const char* text) { return SessionFromJson(*ParseJson(text)); };
  auto s = decode(R"({"id":"0123456789abcdef","extra":{"x":1},"title":null,"messages":null,
                      "usage":null,"todos":[null],"created":null})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->id, "0123456789abcdef");
  EXPECT_TRUE(s->messages.empty());
  EXPECT_TRUE(s->created.IsZero());
  // A null inside an array is kept as a default element, while a null in place of the whole array
  // gives an empty one.
  ASSERT_EQ(s->todos.size(), 1u);
  EXPECT_EQ(s->todos[0], Todo{});
  EXPECT_EQ(Dump(ToJson(*decode("{}"))),
            R"({"id":"","title":"","workspace":"","created":"0001-01-01T00:00:00Z",)"
            R"("updated":"0001-01-01T00:00:00Z","messages":[],"usage":{"prompt_tokens":0,)"
            R"("completion_tokens":0,"total_tokens":0,"cache_hit_tokens":0,)"
            R"("cache_miss_tokens":0,"requests":0}})");

  // The error names the innermost key only: a bad status inside a tool call inside a message is
  // reported as "status", without the path to it.
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"title":7})", R"(cannot unmarshal number into "title" of type string)"},
      {R"({"messages":{}})", R"(cannot unmarshal object into "messages" of type []Message)"},
      {R"({"messages":[{"tool_calls":[{"status":true}]}]})",
       R"(cannot unmarshal bool into "status" of type string)"},
      {R"({"messages":[{"attachments":[{"size":"big"}]}]})",
       R"(cannot unmarshal string into "size" of type int64)"},
      {R"({"messages":["hi"]})", "cannot unmarshal string into Message"},
      {R"({"usage":[]})", R"(cannot unmarshal array into "usage" of type Usage)"},
      {R"({"created":"yesterday"})", R"(parsing time "yesterday": invalid RFC 3339 time)"},
      {R"({"updated":1})", R"(cannot unmarshal number into "updated" of type time)"},
      {"[]", "cannot unmarshal array into Session"},
  };
  for (auto& c : bad) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(Records, IdsAndNewSession) {
  std::string id = ID();
  EXPECT_TRUE(ValidID(id)) << id;
  EXPECT_NE(ID(), id);
  // A valid id is exactly 16 lowercase hex digits. The last two texts are 16 bytes long, one
  // ending in a newline and one in the two-byte é, so a check of the length alone would let them
  // through.
  for (const char* bad : {"", "abc", "0123456789ABCDEF", "0123456789abcdeg", "0123456789abcdef0",
                          "../../etc/passw", "0123456789abcde\n", "0123456789abcdé"})
    EXPECT_FALSE(ValidID(bad)) << bad;

  Session s = NewSession("/w");
  EXPECT_TRUE(ValidID(s.id));
  EXPECT_EQ(s.title, "New session");
  EXPECT_EQ(s.workspace, "/w");
  EXPECT_FALSE(s.created.IsZero());
  // A new session has not been saved, so both times are the same; Save moves updated on.
  EXPECT_EQ(s.updated, s.created);
  EXPECT_TRUE(s.messages.empty());
}

TEST_F(StoreTest, NewSessionSavedAtOnce) {
  Session s = NewSession("/w");
  Time before = Now();
  ASSERT_TRUE(m_->Save(s));
  // Save stamps the caller's own session, which is why the file can be compared with s below.
  EXPECT_GE(s.updated, before);
  std::string text = Read(s.id + ".json");
  EXPECT_EQ(text, Dump(ToJson(s), 2));  // two-space indent, no trailing newline
  EXPECT_NE(text.find("\n  \"messages\": [],\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("message_count"), std::string::npos);
  EXPECT_EQ(text.find("preview"), std::string::npos);
  // The index record is compact and, unlike the session file, keeps message_count and preview even
  // when they are zero and empty.
  EXPECT_EQ(Read(s.id + ".meta.json"),
            R"({"id":")" + s.id + R"(","title":"New session","workspace":"/w","updated":")" +
                FormatRFC3339(s.updated) + R"(","message_count":0,"preview":""})");
  for (const char* name : {".json", ".meta.json"})
    EXPECT_EQ(fs::Stat(File(s.id + name))->mode & 0777, 0600u);
  EXPECT_EQ(fs::Stat(m_->Dir())->mode & 0777, 0700u);
  // The temporary file must be gone once a save has succeeded; the kill test relies on this to
  // recognise an interrupted write.
  EXPECT_FALSE(fs::Exists(File(s.id + ".json.tmp")));

  auto back = m_->Load(s.id);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

// The title is derived only while it is still "New session": the first user message with text or a
// photo gives its first non-blank line, trimmed and cut to 64 characters. The preview comes from
// the last message of any role that has text or a photo, trimmed and cut to 160 characters. A
// message with only a photo gives "Photo" for both.
TEST_F(StoreTest, SaveDerivesTitleCountAndPreview) {
  // With the second line added the message has 112 characters, so the title is cut to 64 while the
  // preview fits whole.
  std::string e100 = Repeat("é", 100);
  // 200 characters, of which the preview keeps 160. The message after it in that case is blank and
  // is passed over.
  std::string long_output = Repeat("0123456789", 20);
  struct {
    const char* name;
    std::string title;
    std::vector<Message> messages;
    std::string want_title, want_preview;
  } cases[] = {
      {"empty", "New session", {}, "New session", ""},
      {"photo only", "New session", {Msg("user", " \n ", 1)}, "Photo", "Photo"},
      {"long first line",
       "New session",
       {Msg("user", e100 + "\nsecond line")},
       Repeat("é", 64),
       std::string(FirstRunes(e100 + "\nsecond line", 160))},
      {"renamed keeps title", "Mine", {Msg("assistant", "hi")}, "Mine", "hi"},
      {"empty title is a title", "", {Msg("user", "hi")}, "", "hi"},
      {"no user message yet", "New session", {Msg("assistant", "hello")}, "New session", "hello"},
      {"blank user skipped",
       "New session",
       {Msg("assistant", "a"), Msg("user", "\t"), Msg("user", "  Fix it  \r\nnow")},
       "Fix it",
       "Fix it  \r\nnow"},
      {"leading blank line",
       "New session",
       {Msg("user", "\n\n  Plan\nmore")},
       "Plan",
       "Plan\nmore"},
      {"preview from tool output",
       "Chat",
       {Msg("user", "run"), Msg("assistant", ""), Msg("tool", long_output), Msg("assistant", " ")},
       "Chat",
       long_output.substr(0, 160)},
      {"photo after text",
       "New session",
       {Msg("user", "look"), Msg("user", "", 2)},
       "look",
       "Photo"},
  };
  for (auto& c : cases) {
    Session s = NewSession("/w");
    s.title = c.title;
    s.messages = c.messages;
    ASSERT_TRUE(m_->Save(s)) << c.name;
    // The derived values are written back into the caller's session, and the load below shows the
    // same values on disk.
    EXPECT_EQ(s.title, c.want_title) << c.name;
    EXPECT_EQ(s.preview, c.want_preview) << c.name;
    EXPECT_EQ(s.message_count, static_cast<int64_t>(c.messages.size())) << c.name;
    auto back = m_->Load(s.id);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, s) << c.name;
  }

  // Once derived, the title stays through later saves.
  Session s = NewSession("/w");
  s.messages = {Msg("user", "first")};
  ASSERT_TRUE(m_->Save(s));
  // The new first message would give the title "earlier", but the title is no longer the default
  // and so is left alone.
  s.messages.insert(s.messages.begin(), Msg("user", "earlier"));
  ASSERT_TRUE(m_->Save(s));
  EXPECT_EQ(s.title, "first");
}

TEST_F(StoreTest, InvalidIdsNeverReachTheFileSystem) {
  for (const char* id : {"", "0123456789ABCDEF", "abc", "0123456789abcdef0", "../../../etc/pa",
                         "../0123456789abc"}) {
    auto l = m_->Load(id);
    ASSERT_FALSE(l) << id;
    EXPECT_EQ(l.error().message, "invalid session id");
    auto d = m_->Delete(id);
    ASSERT_FALSE(d) << id;
    EXPECT_EQ(d.error().message, "invalid session id");
    EXPECT_FALSE(m_->Exists(id));
    Session s;
    s.id = id;
    auto st = m_->Save(s);
    ASSERT_FALSE(st) << id;
    // An empty id gets its own message from Save, while Load and Delete answer "invalid session
    // id" for it too.
    EXPECT_EQ(st.error().message, *id ? "invalid session id" : "invalid session");
  }
  // No refused call may leave a file behind, not even a temporary one.
  EXPECT_TRUE(fs::ReadDir(m_->Dir())->empty());
  EXPECT_FALSE(fs::Exists(path::Join(data_, "etc")));
}

TEST_F(StoreTest, LoadAndDeleteErrors) {
  std::string id = "0123456789abcdef";
  auto missing = m_->Load(id);
  ASSERT_FALSE(missing);
  // Callers can tell a missing session from a damaged one by the kind of error, without reading
  // its text.
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message, "open " + File(id + ".json") + ": no such file or directory");
  auto del = m_->Delete(id);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message, "remove " + File(id + ".json") + ": no such file or directory");

  // The file exists but breaks off inside the array, so loading fails on parsing.
  Write(id + ".json", R"({"id":"0123456789abcdef","messages":[)");
  EXPECT_FALSE(m_->Load(id));

  Session s = NewSession("/w");
  ASSERT_TRUE(m_->Save(s));
  EXPECT_TRUE(m_->Exists(s.id));
  ASSERT_TRUE(fs::Remove(File(s.id + ".meta.json")));  // a missing index record is no error
  ASSERT_TRUE(m_->Delete(s.id));
  EXPECT_FALSE(m_->Exists(s.id));
  EXPECT_FALSE(fs::Exists(File(s.id + ".meta.json")));

  // Update writes only a session that is still stored: a deletion stays final.
  auto gone = m_->Update(s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "session not found");
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_FALSE(m_->Exists(s.id));
  EXPECT_FALSE(fs::Exists(File(s.id + ".meta.json")));
  Session kept = NewSession("/w");
  ASSERT_TRUE(m_->Save(kept));
  kept.title = "renamed";
  // For a session that is still stored, Update writes just as Save does.
  ASSERT_TRUE(m_->Update(kept));
  EXPECT_EQ(m_->Load(kept.id)->title, "renamed");
}

// A session file is that session only when the record inside names it: a copy of
// another session's file (or one without an id) is damaged, and so is a file nested
// too deeply to read. Loading refuses them, so nothing is ever written through them.
TEST_F(StoreTest, LoadRefusesFilesThatAreNotThatSession) {
  Session a = NewSession("/w");
  a.title = "A's title";
  ASSERT_TRUE(m_->Save(a));
  const std::string a_text = Read(a.id + ".json");
  const std::string b = "bbbbbbbbbbbbbbbb";
  // The text before the brackets is 43 characters long. The object itself is level 1, so the 256th
  // bracket opens level 257, at column 43 + 256 = 299, the position named in the expected error.
  std::string deep = "{\"id\":\"" + b + "\",\"messages\":[],\"x\":" + std::string(100000, '[');
  struct {
    std::string name, text, want;
  } cases[] = {
      {"a copy of A", a_text, "session file " + b + ".json holds another session"},
      {"no id", R"({"title":"t","messages":[]})",
       "session file " + b + ".json holds another session"},
      {"deep", deep, "parse error at line 1, column 299: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(b + ".json", c.text);
    auto got = m_->Load(b);
    ASSERT_FALSE(got) << got->id;
    EXPECT_EQ(got.error().message, c.want);
    auto list = m_->List();
    ASSERT_TRUE(list) << list.error().message;
    // The refused file is skipped without failing the listing, so A is the only entry.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, a.id);
  }
  // Neither loading nor listing the copy may have changed the session whose id it carries.
  EXPECT_EQ(Read(a.id + ".json"), a_text);
  EXPECT_EQ(m_->Load(a.id)->title, "A's title");
}

TEST_F(StoreTest, ListSkipsWhatIsNotASession) {
  Session s = NewSession("/w");
  s.messages = {Msg("user", "hello")};
  ASSERT_TRUE(m_->Save(s));
  Write("aaaaaaaaaaaaaaaa.json", "{not json");                          // unparsable, no index
  Write("bbbbbbbbbbbbbbbb.json", R"({"messages":"x"})");                // wrong type, no index
  Write("ABCDEF0123456789.json", R"({"id":"ABCDEF0123456789"})");       // invalid id
  Write("cccccccccccccccc.json.tmp", R"({"id":"cccccccccccccccc"})");   // leftover of a crash
  Write("dddddddddddddddd.meta.json", R"({"id":"dddddddddddddddd"})");  // index without session
  Write("ffffffffffffffff.json", R"({"id":"0123456789abcdef"})");       // names another session
  Write("notes.txt", "x");
  // A folder whose name looks like a session file has to be passed over as well.
  ASSERT_TRUE(fs::MkdirAll(File("eeeeeeeeeeeeeeee.json"), 0700));

  auto list = m_->List();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const Session& e = (*list)[0];
  EXPECT_EQ(e.id, s.id);
  EXPECT_EQ(e.title, "hello");
  EXPECT_EQ(e.workspace, "/w");
  EXPECT_EQ(e.message_count, 1);
  EXPECT_EQ(e.preview, "hello");
  EXPECT_EQ(e.updated, s.updated);
  // The index record holds neither messages nor created, so both stay at their defaults in a
  // listing; Load gives the full session.
  EXPECT_TRUE(e.messages.empty());
  EXPECT_TRUE(e.created.IsZero());
  // A file that is skipped must not get an index record either, or it could turn up in later
  // listings.
  EXPECT_FALSE(fs::Exists(File("aaaaaaaaaaaaaaaa.meta.json")));
  EXPECT_FALSE(fs::Exists(File("ffffffffffffffff.meta.json")));
}

// When the index record is missing, unreadable or names another id, List rebuilds it from the
// session file and stamps the session with the current time. The new time goes into both files, so
// they still agree.
TEST_F(StoreTest, ListRebuildsMissingOrDamagedIndexRecords) {
  struct {
    const char* name;
    const char* meta;  // nullptr: removed
  } cases[] = {
      {"missing", nullptr},
      {"truncated", R"({"id":"0123)"},
      {"wrong type", R"({"message_count":"3"})"},
      {"another session", R"({"id":"ffffffffffffffff","title":"x"})"},
  };
  for (auto& c : cases) {
    Session s = NewSession("/w");
    s.messages = {Msg("user", "question"), Msg("assistant", "answer")};
    ASSERT_TRUE(m_->Save(s));
    Time saved = s.updated;
    ASSERT_TRUE(m_->List());  // the record as it was is remembered
    if (c.meta)
      Write(s.id + ".meta.json", c.meta);
    else
      ASSERT_TRUE(fs::Remove(File(s.id + ".meta.json")));
    Time before_list = Now();
    auto list = m_->List();
    ASSERT_TRUE(list) << c.name;
    // Sessions from earlier cases are still in the folder, so the entry is looked up by id and not
    // by position.
    auto it = std::find_if(list->begin(), list->end(), [&](auto& e) { return e.id == s.id; });
    ASSERT_NE(it, list->end()) << c.name;
    EXPECT_EQ(it->title, "question") << c.name;
    EXPECT_EQ(it->message_count, 2) << c.name;
    EXPECT_GE(it->updated, before_list) << c.name;
    // Shows that the time comes from the rebuild and was not copied from the last save.
    EXPECT_GT(it->updated, saved) << c.name;
    // The rebuilt record is on disk and names the listing's time.
    auto loaded = m_->Load(s.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->updated, it->updated) << c.name;
    EXPECT_EQ(Read(s.id + ".meta.json"),
              R"({"id":")" + s.id + R"(","title":"question","workspace":"/w","updated":")" +
                  FormatRFC3339(it->updated) + R"(","message_count":2,"preview":"answer"})")
        << c.name;
  }
}

TEST_F(StoreTest, ListGivesTheNewestHundred) {
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    Session s = NewSession("/w");
    ASSERT_TRUE(m_->Save(s));
    ids.push_back(s.id);
  }
  auto list = m_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  // Newest first: entry 0 is ids[119] and entry 99 is ids[20], so the first 20 sessions drop off.
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ((*list)[i].id, ids[119 - i]) << i;

  // A later save shows at once, also for a session that had dropped off the list.
  auto oldest = m_->Load(ids[0]);
  ASSERT_TRUE(oldest);
  oldest->title = "renamed";
  ASSERT_TRUE(m_->Save(*oldest));
  list = m_->List();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].id, ids[0]);
  EXPECT_EQ((*list)[0].title, "renamed");
  // ids[0] now takes the first place and pushes the others down by one, so the last entry moves
  // from ids[20] to ids[21].
  EXPECT_EQ((*list)[99].id, ids[21]);
}

TEST_F(StoreTest, ConcurrentSavesOfOneSessionStayWhole) {
  Session big = NewSession("/w");
  for (int i = 0; i < 200; ++i) big.messages.push_back(Msg("user", Repeat("big ", 500)));
  // The copy keeps the id, so both sessions are saved to the same files; the number of messages
  // tells which one was written.
  Session small = big;
  small.messages.resize(20);
  ASSERT_TRUE(m_->Save(small));
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    while (!stop) {
      auto s = m_->Load(big.id);
      // Only 200 or 20 messages are valid; any other count, or a failed load, means a half-written
      // or mixed file was seen.
      if (!s || (s->messages.size() != 200 && s->messages.size() != 20)) ++bad;
      (void)m_->List();
    }
  });
  // Takes the session by value because Save changes it; each thread then works on its own copy.
  auto writer = [&](Session s) {
    for (int i = 0; i < 40; ++i) (void)m_->Save(s);
  };
  std::thread w1(writer, big), w2(writer, small);
  w1.join();
  w2.join();
  // Set only after both writers are done, so the reader runs alongside all of their saves.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

// A save that began first but is slow to encode (a long session) must not land on
// top of a later save of the same session: the file and the index record end up with
// the newest updated time and the content that goes with it.
TEST_F(StoreTest, LaterSaveWinsOverASlowerEarlierOne) {
  Session slow = NewSession("/w");
  slow.title = "slow";
  // 4000 messages of 4000 bytes make about 16 MB of text, so encoding takes far longer than for
  // the one message of quick.
  for (int i = 0; i < 4000; ++i) slow.messages.push_back(Msg("user", Repeat("long text ", 400)));
  Session quick = slow;
  quick.title = "quick";
  quick.messages.resize(1);
  for (int round = 0; round < 3; ++round) {
    std::thread first([&] { ASSERT_TRUE(m_->Save(slow)); });
    // Gives the first thread time to enter Save before the quick one. The order is likely but not
    // certain, so the checks go by the updated times and not by the order of the calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(m_->Save(quick));
    // The first thread's Save writes slow.updated, so it must have finished before the times are
    // compared.
    first.join();
    const Session& newest = slow.updated > quick.updated ? slow : quick;
    auto disk = m_->Load(slow.id);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->title, newest.title) << "round " << round;
    EXPECT_EQ(FormatRFC3339(disk->updated), FormatRFC3339(newest.updated));
    auto list = m_->List();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].title, newest.title);
    EXPECT_EQ((*list)[0].message_count, static_cast<int64_t>(newest.messages.size()));
  }
}

// A writer killed at any moment leaves the session file whole: the old version or the
// new one, never a mix; List copes with the leftovers (a ".tmp" file, a cut index record).
TEST_F(StoreTest, KilledDuringSaveLeavesPreviousFileWhole) {
  Session a = NewSession("/w");
  for (int i = 0; i < 400; ++i) a.messages.push_back(Msg("assistant", Repeat("aaaa ", 300)));
  // Same id, but another number of messages and other text, so each version can be recognised from
  // the file.
  Session b = a;
  b.messages.resize(100);
  for (auto& m : b.messages) m.content = Repeat("bb ", 700);
  // There must be a whole version on disk before the first kill, or the load after it could find
  // nothing.
  ASSERT_TRUE(m_->Save(b));

  // Half of the kills come at random moments, half as soon as a write has begun.
  std::string tmp = File(a.id + ".json.tmp");
  std::mt19937 rng(std::random_device{}());
  int mid_write = 0;
  // Runs at least 30 rounds, then goes on until three kills have landed inside a write, and gives
  // up after 200.
  for (int i = 0; i < 200 && (i < 30 || mid_write < 3); ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves the two versions in turn and never leaves this loop; only the kill ends
      // it, so it cannot run on into the rest of the test.
      for (int k = 0;; ++k) (void)m_->Save(k % 2 ? b : a);
    }
    if (i % 2) {
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Polls without sleeping, since the temporary file may exist only briefly; the two-second
      // limit keeps the round from hanging.
      while (!fs::Exists(tmp) && std::chrono::steady_clock::now() < give_up) {
      }
    } else {
      usleep(std::uniform_int_distribution<int>(0, 25000)(rng));
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Once the child has been reaped nothing writes to the folder any more, so the checks below
    // see a settled state.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A completed save leaves no temporary file, so finding one means the kill fell inside a
    // write.
    if (fs::Exists(tmp)) ++mid_write;

    auto s = m_->Load(a.id);
    ASSERT_TRUE(s) << "iteration " << i << ": " << s.error().message;
    ASSERT_TRUE(s->messages.size() == 400 || s->messages.size() == 100) << s->messages.size();
    // The text must belong to the version that the count points to; a right count with the other
    // version's text would be a mix.
    const std::string& want =
        s->messages.size() == 400 ? a.messages.back().content : b.messages.back().content;
    ASSERT_EQ(s->messages.back().content, want);
    auto list = m_->List();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // A kill between the two writes leaves the previous index record, whole.
    EXPECT_TRUE((*list)[0].message_count == 400 || (*list)[0].message_count == 100);
  }
  // Without such a kill the test would pass without having tried an interrupted write.
  EXPECT_GT(mid_write, 0) << "no kill landed inside a write";
}

TEST(Export, GoldenMarkdown) {
  Session s;
  s.title = "Fix the build";
  s.workspace = "/home/u/proj";
  // The heading prints the time in its own offset and drops the seconds without rounding:
  // 23:59:59.9 gives 23:59, still on 31 January, although it is already 1 February in UTC.
  s.created = T("2025-01-31T23:59:59.9-05:30");
  Message think = Msg("assistant", "  Checking.  ");
  // Must not show up in the expected text: reasoning is left out of the export.
  think.reasoning = "hidden reasoning";
  think.tool_calls = {
      {"c1", "read_file", "{\"path\": \"Makefile\"}", "all:\n```\ncc\n```", "", "done"}};
  // Its text is blank, so no heading or paragraph is written for it, and its tool call follows
  // directly after the previous one.
  Message calls_only = Msg("assistant", " \n");
  calls_only.tool_calls = {{"c2", "run_command", "{}", "", "exit status 2", "error"}};
  // The tool message leaves no section of its own, since its output is shown with the call. The
  // user message holding only a photo still gets its heading, with empty text below.
  s.messages = {Msg("user", "  Why does it fail?\n"),
                think,
                Msg("tool", "all:"),
                calls_only,
                Msg("user", "", 1),
                Msg("assistant", "Done.")};
  EXPECT_EQ(
      ExportMarkdown(s),
      "# Fix the build\n\n_2025-01-31 23:59 · /home/u/proj_\n\n"
      "## You\n\nWhy does it fail?\n\n"
      "## VELK\n\nChecking.\n\n"
      "<details><summary>Tool · read_file</summary>\n\n```json\n{\"path\": \"Makefile\"}\n```\n\n"
      "```\nall:\n```\ncc\n```\n```\n\n"
      "</details>\n\n"
      "<details><summary>Tool · run_command</summary>\n\n```json\n{}\n```\n\n"
      "</details>\n\n"
      "## You\n\n\n\n"
      "## VELK\n\nDone.\n\n");

  // An empty title falls back to a fixed heading, and the unset time prints as the zero date.
  Session empty;
  EXPECT_EQ(Manager::ExportMarkdown(empty), "# VELK session\n\n_0001-01-01 00:00 · _\n\n");
}

}  // namespace
