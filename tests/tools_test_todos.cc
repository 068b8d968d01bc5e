// update_todos: the session's list is replaced whole, and the callback sees it.
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/store.h"
#include "tools/tools.h"

namespace velk::tools {
namespace {

using Todos = std::vector<store::Todo>;

// The cases share one session and run in order, so each call starts from the list the previous one
// left; the two seeded entries give the first case something to replace.
TEST(UpdateTodos, ReplacesTheListWhole) {
  store::Session s;
  s.todos = {{"old", "completed"}, {"older", "pending"}};
  Todos seen;
  int calls = 0;
  Runtime rt;
  rt.session = &s;
  rt.on_todos = [&](const Todos& t) {
    // Copies the list, so it can still be compared after the call has returned.
    seen = t;
    ++calls;
  };
  struct {
    std::string args, answer;
    Todos want;
  } cases[] = {
      {R"({"todos":[{"content":"a","status":"done?"},{"content":"a","status":"done?"},{}]})",
       "updated 3 todo(s)", Todos{{"a", "done?"}, {"a", "done?"}, {"", ""}}},
      {R"({"todos":[{"content":"x","status":"in_progress","extra":1}]})", "updated 1 todo(s)",
       Todos{{"x", "in_progress"}}},
      {R"({"todos":[]})", "updated 0 todo(s)", Todos{}},
      {R"({"todos":[{"content":"y","status":"pending"}]})", "updated 1 todo(s)",
       Todos{{"y", "pending"}}},
      {R"({"todos":null})", "updated 0 todo(s)", Todos{}},
      {R"({})", "updated 0 todo(s)", Todos{}},
  };
  for (auto& c : cases) {
    auto got = updateTodos(Context::Background(), c.args, rt);
    ASSERT_TRUE(got) << c.args << ": " << got.error().message;
    EXPECT_EQ(*got, c.answer) << c.args;
    EXPECT_EQ(s.todos, c.want) << c.args;
    EXPECT_EQ(seen, c.want) << c.args;
  }
  // One callback per case, including those that leave the list empty.
  EXPECT_EQ(calls, 6);

  Runtime bare;  // neither session nor callback
  // The count comes from the arguments, so the answer is the same with nowhere to store the list.
  EXPECT_EQ(*updateTodos(Context::Background(), R"({"todos":[{"content":"z"}]})", bare),
            "updated 1 todo(s)");
}

TEST(UpdateTodos, BadArgumentsChangeNothing) {
  store::Session s;
  s.todos = {{"keep", "pending"}};
  int calls = 0;
  Runtime rt;
  rt.session = &s;
  rt.on_todos = [&](const Todos&) { ++calls; };
  // A type error names the innermost field that failed. The expected text for broken JSON comes
  // from ParseJson itself, so rewording the parser's message does not break this case.
  struct {
    std::string args, want;
  } cases[] = {
      {R"({"todos":"a"})", "cannot unmarshal string into \"todos\" of type []Todo"},
      {R"({"todos":{"content":"a"}})", "cannot unmarshal object into \"todos\" of type []Todo"},
      {R"({"todos":[{"content":1}]})", "cannot unmarshal number into \"content\" of type string"},
      {"[", ParseJson("[").error().message},
  };
  for (auto& c : cases) {
    auto got = updateTodos(Context::Background(), c.args, rt);
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().message, c.want) << c.args;
  }
  // Nothing resets the list between cases, so one check at the end covers them all.
  EXPECT_EQ(s.todos, (Todos{{"keep", "pending"}}));
  EXPECT_EQ(calls, 0);
}

TEST(UpdateTodos, SchemaAsTheModelSeesIt) {
  Registry r = New();
  const Tool* t = r.Get("update_todos");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->permission);
  EXPECT_EQ(t->description,
            "Replace the session todo list. Keep it short and current while working.");
  // Compared as exact text, so key order matters: keys are sorted at every level.
  EXPECT_EQ(Dump(t->parameters),
            R"({"properties":{"todos":{"items":{"properties":{"content":{"description":"Task.",)"
            R"("type":"string"},"status":{"enum":["pending","in_progress","completed",)"
            R"("cancelled"],"type":"string"}},"required":["content","status"],"type":"object"},)"
            R"("type":"array"}},"required":["todos"],"type":"object"})");
}

}  // namespace
}  // namespace velk::tools
