// The tool table as the model sees it, and the registry that holds it.
#include "base/json.h"
#include "tools/patch.h"
#include "tools/search.h"
#include "tools/tools.h"

namespace velk::tools {

Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// Wraps properties as an object schema. The "required" key is present in either case: a list when
// one is given, null for std::nullopt. A property left out of the list is optional to the model,
// so the run function needs a default for it.
Json schema(Json properties, std::optional<std::vector<std::string>> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = required ? Json(*required) : Json(nullptr);
  return s;
}

namespace {

// {"todos": [{"content", "status"}]}; only the content carries a description.
Json todosSchema() {
  // The four status values are spelled out for the model here; this schema does not itself check
  // what a call sends.
  Json status = {{"type", "string"},
                 {"enum", {"pending", "in_progress", "completed", "cancelled"}}};
  Json item = schema({{"content", prop("string", "Task.")}, {"status", status}},
                     std::vector<std::string>{"content", "status"});
  Json todos = {{"type", "array"}, {"items", item}};
  return schema({{"todos", todos}}, std::vector<std::string>{"todos"});
}

}  // namespace

// Each entry gives name, description, argument schema, a flag and the run function. The flag is
// true for write_file, edit_file, apply_patch and run_command, and false for the rest. Property
// names must match the fields the run functions read with GetField: a rename here alone would make
// the model send a field that readFile, for one, does not look up. PreviewCall also compares three
// of the tool names as plain strings. The order of the entries has no effect on List, which
// follows the map.
std::vector<Tool> coreTools() {
  std::vector<Tool> t;
  t.push_back(
      {"read_file",
       "Read a UTF-8 text file from the workspace. Returns numbered lines. Use "
       "offset/limit for large files.",
       schema({{"path", prop("string",
                             "Path relative to the workspace, or an absolute path "
                             "inside it.")},
               {"offset", prop("integer", "First line number (1-based).")},
               {"limit", prop("integer", "Maximum number of lines (default 400, max 2000).")}},
              std::vector<std::string>{"path"}),
       false, readFile});
  // Nothing is required, because listDir takes the workspace root when path is absent.
  t.push_back({"list_dir", "List the direct children of a directory in the workspace.",
               schema({{"path", prop("string", "Directory path. Defaults to the workspace root.")}},
                      std::nullopt),
               false, listDir});
  t.push_back(
      {"glob",
       "Find files by glob pattern inside the workspace. Supports ** for recursive "
       "matches, for example **/*.go or src/**/*.tsx.",
       schema({{"pattern", prop("string", "Glob pattern.")}}, std::vector<std::string>{"pattern"}),
       false, globFiles});
  t.push_back(
      {"grep",
       "Search file contents with a RE2 regular expression inside the workspace. Returns "
       "path:line:text.",
       schema({{"pattern", prop("string", "Regular expression.")},
               {"path", prop("string",
                             "Directory or file to search. Defaults to the workspace "
                             "root.")},
               {"include", prop("string", "Optional glob filter, for example *.go or **/*.ts.")}},
              std::vector<std::string>{"pattern"}),
       false, grepFiles});
  t.push_back({"write_file",
               "Create or overwrite a text file in the workspace. Creates parent directories.",
               schema({{"path", prop("string", "File path.")},
                       {"content", prop("string", "Full file contents.")}},
                      std::vector<std::string>{"path", "content"}),
               true, writeFile});
  // replace_all may be left out; it then counts as false, and an old text that occurs more than
  // once is refused with the number of occurrences.
  t.push_back(
      {"edit_file",
       "Replace an exact text fragment in a file. Use replace_all to replace every occurrence. "
       "Read the file first.",
       schema({{"path", prop("string", "File path.")},
               {"old", prop("string", "Exact text to replace.")},
               {"new", prop("string", "Replacement text.")},
               {"replace_all",
                prop("boolean", "Replace every occurrence instead of requiring exactly one.")}},
              std::vector<std::string>{"path", "old", "new"}),
       true, editFile});
  t.push_back(
      {"apply_patch",
       "Apply a unified diff patch to files in the workspace. Paths are relative to the "
       "workspace.",
       schema({{"patch", prop("string", "Unified diff text.")}}, std::vector<std::string>{"patch"}),
       true, applyPatch});
  t.push_back(
      {"run_command",
       "Run a shell command in the workspace and return combined stdout/stderr. Use it "
       "for builds, tests, git and package managers.",
       schema({{"command", prop("string", "Shell command.")},
               {"cwd", prop("string",
                            "Working directory relative to the workspace. Defaults to "
                            "the workspace root.")},
               {"timeout_sec", prop("integer", "Timeout in seconds (default 120, max 600).")}},
              std::vector<std::string>{"command"}),
       true, runCommand});
  t.push_back({"update_todos",
               "Replace the session todo list. Keep it short and current while working.",
               todosSchema(), false, updateTodos});
  return t;
}

// Builds a new table on each call, so tools added to one registry do not show up in another.
Registry New() {
  Registry r;
  for (auto& t : coreTools()) r.add(std::move(t));
  return r;
}

// A tool with a name already present replaces the earlier one, so the last add wins. The name is
// copied out first because t, which holds it, is moved into the map in the same call.
void Registry::add(Tool t) {
  std::string name = t.name;
  tools_.insert_or_assign(std::move(name), std::move(t));
}

// The pointers lead into the registry's own map: they are not owned by the caller and must not be
// used after the registry is gone.
std::vector<const Tool*> Registry::List() const {
  // The map is ordered by name in byte order already.
  std::vector<const Tool*> out;
  out.reserve(tools_.size());
  // Bound by reference on purpose; the address of a copy would dangle after each step.
  for (const auto& [name, t] : tools_) out.push_back(&t);
  return out;
}

// Answers nullptr for an unknown name, so callers must test the result before use. A found pointer
// has the same lifetime as those from List.
const Tool* Registry::Get(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

// A marker passed through the error channel. isStopWalk knows it by kind and message together, so
// the text must stay the same in both functions, and no real failure of kind kOther should use it.
Error errStopWalk() { return Error{ErrorKind::kOther, "stop walk"}; }

bool isStopWalk(const Error& e) { return e.kind == ErrorKind::kOther && e.message == "stop walk"; }

// Two steps can fail: text that does not parse, and valid JSON that is not an object, such as [1,
// 2]. Callers can therefore go straight to GetField on a result, and choose for themselves what an
// error means: readFile returns it, listDir ignores it.
Result<Json> decodeArgs(std::string_view raw) {
  auto j = ParseJson(raw);
  if (!j) return Err(j.error());
  auto st = ExpectObject(*j, "arguments");
  if (!st) return Err(st.error());
  return j;
}

}  // namespace velk::tools
