// update_todos: replaces the session's todo list as a whole.
#include "base/text.h"
#include "store/store.h"
#include "tools/tools.h"

namespace velk::tools {

Result<std::string> updateTodos(const Context&, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  // Entries are taken as given: no status, content or duplicate is checked.
  std::vector<store::Todo> todos;
  if (auto it = args->find("todos"); it != args->end() && !it->is_null()) {
    if (!it->is_array()) return Err(TypeError(*it, "todos", "[]Todo"));
    for (const auto& item : *it) {
      auto t = store::TodoFromJson(item);
      if (!t) return Err(t.error());
      todos.push_back(std::move(*t));
    }
  }
  if (rt.session) rt.session->todos = todos;
  if (rt.on_todos) rt.on_todos(todos);
  return Str("updated ", todos.size(), " todo(s)");
}

}  // namespace velk::tools
