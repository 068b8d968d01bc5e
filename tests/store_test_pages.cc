// Pages of the session list past the newest hundred, and the search over every
// session's title and messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "store/store.h"

using namespace velk;
using namespace velk::store;

namespace {

// Checks how saved sessions are listed page by page and found by text, against a real store in a
// temporary directory made anew for every test. Sessions reach the store either through Save or as
// files written straight into its directory, which gives a test exact timestamps, escapes and
// damage that Save would not produce. ListPage is then driven by cursors built from the last entry
// of the previous page, and Search is judged by the session, message id and snippet of its hits.
// All tests go through the one Manager opened in SetUp, so a later call also meets whatever an
// earlier one left cached.
class PagesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "velk_pages_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp has replaced the X's in place by now. TearDown runs even when SetUp fails, so the
    // path is stored only once the directory exists; until then data_ is empty and remove_all has
    // nothing to delete.
    data_ = tmpl;
    auto m = Manager::New(data_);
    ASSERT_TRUE(m) << m.error().message;
    m_ = *m;
  }
  void TearDown() override { std::filesystem::remove_all(data_); }

  // A saved session with these messages (role, content).
  Session make(std::string title, std::vector<std::pair<std::string, std::string>> msgs) {
    Session s = NewSession("/w");
    s.title = std::move(title);
    for (auto& [role, content] : msgs) {
      Message m;
      m.id = ID();
      m.role = role;
      m.content = content;
      s.messages.push_back(m);
    }
    // A fatal ASSERT needs a function returning void, and this one returns the session, so a
    // failed save is reported but does not stop the test.
    EXPECT_TRUE(m_->Save(s));
    return s;
  }
  // Gives the session's index record another updated time.
  void setUpdated(const Session& s, const std::string& time) {
    // Only the index record changes; the session file keeps its own time. The title and the count
    // of 0 are fixed, so this suits only sessions made as make("t", {}).
    std::string meta = Str(R"({"id":")", s.id, R"(","title":"t","workspace":"/w","updated":")",
                           time, R"(","message_count":0,"preview":""})");
    ASSERT_TRUE(fs::WriteFile(path::Join(m_->Dir(), s.id + ".meta.json"), meta, 0600));
  }
  std::vector<std::string> ids(const std::vector<Session>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.id);
    return out;
  }

  std::string data_;
  std::shared_ptr<Manager> m_;
};

TEST_F(PagesTest, PagingThroughTiesNeitherSkipsNorRepeats) {
  // Seven sessions, four of them updated at the same instant (written in two zones).
  const char* times[] = {"2025-03-01T10:00:00Z",      "2025-02-01T10:00:00Z",
                         "2025-02-01T11:00:00+01:00", "2025-02-01T10:00:00Z",
                         "2025-02-01T10:00:00.0Z",    "2025-01-01T00:00:00Z",
                         "2025-01-01T00:00:00Z"};
  std::vector<Session> all;
  for (const char* t : times) {
    all.push_back(make("t", {}));
    setUpdated(all.back(), t);
  }
  auto whole = m_->ListPage(std::nullopt, 100);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 7u);
  // Newest first, and within one instant the larger id first. That second key makes the order
  // total, which a cursor needs to resume among ties.
  for (size_t i = 1; i < whole->size(); ++i) {
    const Session &a = (*whole)[i - 1], &b = (*whole)[i];
    EXPECT_TRUE(a.updated > b.updated || (a.updated == b.updated && a.id > b.id)) << i;
  }
  EXPECT_EQ(ids(*whole), ids(*m_->List()));

  // Each size cuts the four tied sessions, at positions 1 to 4, somewhere: with size 2 the first
  // page ends at position 1 and the next must begin at 2. A full page does not show whether more
  // follow, so the loop ends only on an empty one.
  for (size_t size : {1u, 2u, 3u}) {
    std::vector<std::string> seen;
    std::optional<ListCursor> at;
    for (;;) {
      auto page = m_->ListPage(at, size);
      ASSERT_TRUE(page);
      ASSERT_LE(page->size(), size);
      if (page->empty()) break;
      for (auto& s : *page) seen.push_back(s.id);
      at = ListCursor{page->back().updated, page->back().id};
    }
    EXPECT_EQ(seen, ids(*whole)) << "page size " << size;
  }
  // A cursor of a time alone starts after every session of that time.
  auto older = m_->ListPage(ListCursor{(*whole)[1].updated, ""}, 10);
  ASSERT_TRUE(older);
  // Position 0 is the March session and 1 to 4 share the February instant. An empty id sorts below
  // every real id, so in descending order the cursor falls behind all four ties and leaves 5 and
  // 6.
  EXPECT_EQ(ids(*older), (std::vector<std::string>{(*whole)[5].id, (*whole)[6].id}));
}

TEST_F(PagesTest, SearchFindsTitlesAndMessagesIgnoringCase) {
  Session old = make("Quarterly report", {{"user", "Where is the ΣΟΦΊΑ module?"},
                                          {"tool", "findme only in a tool result"},
                                          {"assistant", "It is in **src/sofia**, see `main.cc`."}});
  Session mid = make("Greek notes", {{"user", "nothing here"}});
  Session fresh = make("Fresh", {{"assistant", "the σοφία word again, in a newer chat"}});

  auto hits = m_->Search("σοφία", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].entry.id, fresh.id);  // newest first
  EXPECT_EQ((*hits)[0].message_id, fresh.messages[0].id);
  EXPECT_EQ((*hits)[1].entry.id, old.id);
  EXPECT_EQ((*hits)[1].message_id, old.messages[0].id);
  EXPECT_EQ((*hits)[1].snippet, "Where is the ΣΟΦΊΑ module?");
  EXPECT_EQ((*hits)[1].entry.title, "Quarterly report");

  struct Case {
    const char* q;
    std::vector<std::string> sessions;
    std::string message_id, snippet;
  } cases[] = {
      {"GREEK", {mid.id}, "", "Greek notes"},
      {"findme", {}, "", ""},  // tool results are not searched
      {"SRC/SOFIA", {old.id}, old.messages[2].id, "It is in src/sofia, see main.cc."},
  };
  // A match in the title alone gives an empty message id and the title as the snippet; a match in
  // a message gives that message's id and its text without the Markdown marks.
  for (auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto r = m_->Search(c.q, 10);
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (auto& h : *r) got.push_back(h.entry.id);
    EXPECT_EQ(got, c.sessions);
    if (!r->empty()) {
      EXPECT_EQ(r->front().message_id, c.message_id);
      EXPECT_EQ(r->front().snippet, c.snippet);
    }
  }
  auto one = m_->Search("σοφία", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(ids(std::vector<Session>{one->at(0).entry}), std::vector<std::string>{fresh.id});
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(PagesTest, SearchSeesChangesAndCutsLongSnippets) {
  std::string lead(300, 'a');
  Session s = make("t", {{"user", lead + " # needle\n\n> quoted _text_ " + std::string(300, 'b')}});
  auto first = m_->Search("needle", 5);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  const std::string& snip = first->at(0).snippet;
  EXPECT_TRUE(snip.starts_with("…")) << snip;
  EXPECT_TRUE(snip.ends_with("…")) << snip;
  // The line breaks, the quote mark and the underscores are gone, but the # stays because it
  // stands in mid-line, where it is no heading.
  EXPECT_NE(snip.find("# needle quoted text bbb"), std::string::npos) << snip;
  // Counted in runes because each ellipsis takes three bytes in UTF-8: 162 leaves 160 for text
  // besides the two ellipses.
  EXPECT_LE(RuneCount(snip), 162u);

  // A rewrite replaces the cached text; a deletion removes the session.
  s.messages[0].content = "other words";
  // The search above has already read this session, so text kept from that read would still match
  // "needle" if saving under the same id did not displace it.
  ASSERT_TRUE(m_->Save(s));
  EXPECT_TRUE(m_->Search("needle", 5)->empty());
  EXPECT_EQ(m_->Search("OTHER", 5)->size(), 1u);
  ASSERT_TRUE(m_->Delete(s.id));
  EXPECT_TRUE(m_->Search("other", 5)->empty());
}

TEST_F(PagesTest, SearchReadsEscapedTextAndSkipsDamagedFiles) {
  // A session file written by hand: escapes of every kind in the searched texts, and
  // keys the search steps over (nested objects, numbers, literals).
  const std::string id = "00000000000000aa";
  std::string file = R"({"id":"00000000000000aa","title":"Caf\u00e9 \"quoted\" \\ end",
    "workspace":"/w","created":"2025-01-01T00:00:00Z","updated":"2025-01-01T00:00:00Z",
    "usage":{"prompt_tokens":1,"x":[true,false,null,-1.5e3,{"a":[]}]},
    "messages":[{"id":"00000000000000a1","role":"user","content":"x\ud83d\ude00 smile\nline\tTAB","tool_calls":[{"id":"c","name":"n"}]},
                {"id":"00000000000000a2","role":"tool","content":"tool words"}]})";
  ASSERT_TRUE(fs::WriteFile(path::Join(m_->Dir(), id + ".json"), file, 0600));
  // The array is never closed. Such a file must not make the whole search fail or add a hit, hence
  // the check for exactly one result below.
  ASSERT_TRUE(
      fs::WriteFile(path::Join(m_->Dir(), "00000000000000bb.json"), "{\"messages\": [", 0600));
  struct Case {
    const char* q;
    const char* message_id;
    const char* snippet;
  } cases[] = {
      {R"(CAFÉ "QUOTED" \)", "", R"(Café "quoted" \ end)"},
      {"😀 SMILE", "00000000000000a1", "x😀 smile line TAB"},
      {"line\ttab", "00000000000000a1", "x😀 smile line TAB"},
  };
  // The last query holds a real tab, since its literal is not raw, and it matches the decoded \t
  // although the snippet shows a space there.
  for (auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto r = m_->Search(c.q, 10);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).entry.id, id);
    EXPECT_EQ(r->at(0).message_id, c.message_id);
    EXPECT_EQ(r->at(0).snippet, c.snippet);
  }
  EXPECT_TRUE(m_->Search("tool words", 10)->empty());
}

}  // namespace
