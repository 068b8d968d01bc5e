// The registry, the tool table and the confinement of paths.
#include "tools/tools.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tools_test_util.h"

namespace velk::tools {
namespace {

using testing::TempDir;

TEST(Registry, ListsInByteOrderWithPermissionFlags) {
  Registry r = New();
  std::vector<std::string> names;
  std::vector<std::string> gated;
  for (const Tool* t : r.List()) {
    names.push_back(t->name);
    if (t->permission) gated.push_back(t->name);
    EXPECT_TRUE(t->run) << t->name;
    EXPECT_EQ(t->parameters["type"], "object") << t->name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"apply_patch", "edit_file", "glob", "grep", "list_dir",
                                      "read_file", "run_command", "update_todos", "write_file"}));
  EXPECT_EQ(gated,
            (std::vector<std::string>{"apply_patch", "edit_file", "run_command", "write_file"}));
  // The table's own order, which the registry does not keep.
  std::vector<std::string> table;
  for (const Tool& t : coreTools()) table.push_back(t.name);
  EXPECT_EQ(table,
            (std::vector<std::string>{"read_file", "list_dir", "glob", "grep", "write_file",
                                      "edit_file", "apply_patch", "run_command", "update_todos"}));
  ASSERT_NE(r.Get("read_file"), nullptr);
  EXPECT_EQ(r.Get("read_file")->name, "read_file");
  EXPECT_EQ(r.Get("grep")->description,
            "Search file contents with a RE2 regular expression inside the workspace. Returns "
            "path:line:text.");
  EXPECT_EQ(r.Get("nope"), nullptr);
}

TEST(Registry, LaterToolReplacesEarlier) {
  Registry r;
  r.add({"x", "first", schema(Json::object(), std::nullopt), false, nullptr});
  r.add({"x", "second", schema(Json::object(), std::nullopt), true, nullptr});
  ASSERT_EQ(r.List().size(), 1u);
  EXPECT_EQ(r.Get("x")->description, "second");
}

TEST(Registry, SchemasAsTheModelSeesThem) {
  Registry r = New();
  EXPECT_EQ(Dump(r.Get("list_dir")->parameters),
            R"({"properties":{"path":{"description":"Directory path. Defaults to the workspace )"
            R"(root.","type":"string"}},"required":null,"type":"object"})");
  EXPECT_EQ(Dump(r.Get("read_file")->parameters),
            R"({"properties":{"limit":{"description":"Maximum number of lines (default 400, max )"
            R"(2000).","type":"integer"},"offset":{"description":"First line number )"
            R"((1-based).","type":"integer"},"path":{"description":"Path relative to the )"
            R"(workspace, or an absolute path inside it.","type":"string"}},"required":["path"],)"
            R"("type":"object"})");
  EXPECT_EQ(Dump(r.Get("edit_file")->parameters["required"]), R"(["path","old","new"])");
  EXPECT_EQ(r.Get("edit_file")->description,
            "Replace an exact text fragment in a file. Use replace_all to replace every "
            "occurrence. Read the file first.");
  for (const Tool* t : r.List()) {
    if (t->name != "list_dir") {
      EXPECT_TRUE(t->parameters["required"].is_array()) << t->name;
    }
  }
}

TEST(Confine, Within) {
  struct {
    const char *root, *target;
    bool want;
  } cases[] = {
      {"/w", "/w", true},        {"/w", "/w/a/b", true}, {"/w", "/wx", false},
      {"/w", "/", false},        {"/w", "/w/..a", true}, {"/w/a", "/w/b", false},
      {"/w", "relative", false},
  };
  for (auto& c : cases) EXPECT_EQ(within(c.root, c.target), c.want) << c.root << " " << c.target;
}

TEST(Confine, NoWorkspace) {
  Runtime empty;
  for (bool w : {false, true}) {
    EXPECT_EQ(safePath(nullptr, "a", w).error().message, "no workspace selected");
    EXPECT_EQ(safePath(&empty, "a", w).error().message, "no workspace selected");
  }
  EXPECT_EQ(Resolve("", "a").error().message, "no workspace selected");
}

// One fixture for every way out: the workspace w beside a folder outside, with links
// pointing in, out and nowhere. The table runs against the workspace as configured
// and against the same workspace reached through a link.
TEST(Confine, TableInBothModes) {
  TempDir t;
  t.write("w/a.txt", "a");
  t.write("w/sub/f.txt", "f");
  t.write("outside/secret.txt", "s");
  t.link(t / "outside", "w/out");
  t.link(t / "w/sub", "w/in");
  t.link(t / "none", "w/dangling");
  t.link(t / "outside/secret.txt", "w/esc.txt");
  t.link(t / "w", "wlink");

  struct Case {
    std::string path;
    const char* read;   // expected path relative to the workspace, or null for outside
    const char* write;  // the same in writing mode
  };
  for (std::string ws : {t / "w", t / "wlink"}) {
    std::vector<Case> cases = {
        {"a.txt", "a.txt", "a.txt"},
        {"  a.txt\t", "a.txt", "a.txt"},
        {"./a.txt", "a.txt", "a.txt"},
        {ws + "/a.txt", "a.txt", "a.txt"},
        {"", ".", nullptr},
        {".", ".", nullptr},
        {ws, ".", nullptr},
        {ws + "/", ".", nullptr},
        {"sub/", "sub", "sub"},
        {"../x", nullptr, nullptr},
        {"sub/../../x", nullptr, nullptr},
        {"/etc/passwd", nullptr, nullptr},
        {t / "outside/secret.txt", nullptr, nullptr},
        {"out", nullptr, nullptr},
        {"out/secret.txt", nullptr, nullptr},
        {"out/new.txt", nullptr, nullptr},
        {"out/newdir/f.txt", nullptr, nullptr},
        {"esc.txt", nullptr, nullptr},
        {"in/f.txt", "in/f.txt", "in/f.txt"},
        {"in/new/f.txt", "in/new/f.txt", "in/new/f.txt"},
        {"new/dir/f.txt", "new/dir/f.txt", "new/dir/f.txt"},
        {"dangling", "dangling", nullptr},
        {"dangling/f.txt", "dangling/f.txt", nullptr},
        {std::string("..\0", 3), nullptr, nullptr},  // the system reads the name up to the NUL
        {std::string("a.txt\0x", 7), nullptr, nullptr},
    };
    Runtime rt;
    rt.workspace = ws;
    for (const auto& c : cases) {
      for (bool w : {false, true}) {
        const char* want = w ? c.write : c.read;
        auto got = safePath(&rt, c.path, w);
        std::string what = "ws=" + ws + " path=" + c.path + (w ? " (write)" : " (read)");
        if (want) {
          ASSERT_TRUE(got) << what << ": " << got.error().message;
          EXPECT_EQ(*got, path::Join(ws, want)) << what;
        } else {
          ASSERT_FALSE(got) << what << " gave " << *got;
          EXPECT_EQ(got.error().message, "path is outside the workspace: " + c.path) << what;
        }
      }
    }
    // The workspace's real path is inside too, whichever way it was configured.
    EXPECT_EQ(*safePath(&rt, t / "w/a.txt", false), t / "w/a.txt");
    EXPECT_EQ(*safePath(&rt, t / "w/new.txt", true), t / "w/new.txt");
    EXPECT_EQ(*Resolve(ws, "sub/f.txt"), ws + "/sub/f.txt");
  }
}

// A path far longer than the system takes (a model can write one) is judged like a
// short one: the missing folders, the link that leads out and the ".." that climbs
// out are all found however deep they lie. Each answer takes one walk up the path.
TEST(Confine, LongPaths) {
  TempDir t;
  t.write("w/sub/f.txt", "f");
  t.mkdir("outside");
  t.link(t / "outside", "w/out");
  std::string deep, up;
  for (int i = 0; i < 20000; ++i) deep += "d/", up += "../";  // 40 KB of missing folders
  Runtime rt;
  rt.workspace = t / "w";
  for (bool w : {false, true}) {
    for (const std::string& rel : {deep + "f", "sub/" + deep, "sub/" + deep + "../f.txt"}) {
      for (const std::string& p : {rel, rt.workspace + "/" + rel}) {
        auto got = safePath(&rt, p, w);
        ASSERT_TRUE(got) << p.size() << " bytes, write " << w << ": " << got.error().message;
        EXPECT_EQ(*got, path::Join(rt.workspace, rel));
      }
    }
    for (const std::string& p :
         {"out/" + deep + "f", t / "outside/" + deep + "f", deep + up + "../x"}) {
      auto got = safePath(&rt, p, w);
      ASSERT_FALSE(got) << p.size() << " bytes, write " << w << " gave " << *got;
      EXPECT_EQ(got.error().kind, ErrorKind::kPermission);
    }
  }
}

}  // namespace
}  // namespace velk::tools
