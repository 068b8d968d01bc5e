// The built-in tools the model calls in the workspace: the tool record, the context
// of one call, the registry, and the confinement of paths to the workspace folder.
//
// The registry is built once (New) before any run starts and only read afterwards,
// so lookups need no lock. Tools keep no state between calls; each call gets its own
// Runtime. The confinement functions are safe to call from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sandbox.h"

namespace velk::store {
struct Session;
struct Todo;
}  // namespace velk::store

namespace velk::tools {

// Told about the files the writing tools change, so that a turn's changes can be
// undone. The agent gives one to each call; a call without one changes files untracked.
class ChangeTracker {
 public:
  virtual ~ChangeTracker() = default;
  // Before a change of the file at abs (a confined path) and the creation of the
  // folders new_dirs (absolute, outermost first). The change is not made when this
  // fails.
  virtual Status Before(const std::string& abs, const std::vector<std::string>& new_dirs) = 0;
  // After the change, also a failed one; written is what was written when it succeeded.
  virtual void After(const std::string& abs, const std::string* written) = 0;
};

// The context of one tool call.
struct Runtime {
  // The workspace folder as configured (absolute); empty when none is selected.
  std::string workspace;
  // The session of the current run, or null. update_todos replaces its todo list.
  store::Session* session = nullptr;
  // Called with the new todo list by update_todos when set.
  std::function<void(const std::vector<store::Todo>&)> on_todos;
  // The confinement of run_command's processes (the configured command sandbox).
  sandbox::Mode command_sandbox = sandbox::Mode::kOff;
  // Told before and after each file change of write_file, edit_file and apply_patch.
  ChangeTracker* changes = nullptr;
};

// The calls the writing tools make around a change of the file at abs: trackBefore
// fails with "checkpoint failed: <cause>" when the tracker cannot record it.
Status trackBefore(Runtime& rt, const std::string& abs, const std::vector<std::string>& new_dirs);
void trackAfter(Runtime& rt, const std::string& abs, const std::string* written);

// The largest file edit_file and apply_patch read whole (and hold twice, before and
// after the change).
inline constexpr int64_t kMaxEditBytes = 64 * 1024 * 1024;
// The whole file at abs for an edit. A larger one is refused, before any of it is
// read, with "file is too large (N bytes, max 64 MB)".
Result<std::string> readForEdit(const std::string& abs);

// A tool's run function: the cancellation token of the call, the argument object as
// raw JSON text, and the call's runtime. It returns the text given to the model.
using RunFunc = std::function<Result<std::string>(const Context&, std::string_view, Runtime&)>;

struct Tool {
  std::string name;
  std::string description;
  Json parameters;  // JSON schema of the argument object
  // When set, each call needs the user's permission unless the permission mode is "auto".
  bool permission = false;
  RunFunc run;
};

class Registry {
 public:
  // All tools in ascending byte order of their names. The pointers live as long as
  // the registry.
  std::vector<const Tool*> List() const;
  // The tool of that name, or null.
  const Tool* Get(std::string_view name) const;
  // Adds a tool under its name; a later tool with the same name replaces the earlier.
  void add(Tool t);

 private:
  std::map<std::string, Tool, std::less<>> tools_;
};

// A registry holding the built-in tools.
Registry New();
// The built-in tools in the order they are presented in the tool table.
std::vector<Tool> coreTools();

// Schema builders: {"type": type, "description": description} for one property, and
// {"type": "object", "properties": properties, "required": required} where a missing
// required list is written as JSON null.
Json prop(std::string_view type, std::string_view description);
Json schema(Json properties, std::optional<std::vector<std::string>> required);

// Confines path to the workspace of rt and returns it as a cleaned absolute path
// (links not resolved). In writing mode (for_write) the path's parent folder must
// lie inside, so the workspace folder itself is outside. Errors: "no workspace
// selected", "path is outside the workspace: <path as given>", or the platform's
// error when the workspace cannot be made absolute.
Result<std::string> safePath(const Runtime* rt, std::string_view path, bool for_write);
// safePath in reading mode for a bare workspace folder (used by file browsing).
Result<std::string> Resolve(std::string_view workspace, std::string_view path);
// Whether target lies inside root (or is root), lexically.
bool within(std::string_view root, std::string_view target);
// The path of a confined absolute path relative to the workspace, with "/" between
// elements ("." for the workspace itself). A path written below the workspace folder
// keeps its elements as written; one that names the workspace by another route (its
// real location when the workspace is reached through a link) is taken relative to
// the ancestor that leads to the workspace folder. Fails with "path is outside the
// workspace: <path>" when no such ancestor exists.
Result<std::string> WorkspaceRel(std::string_view workspace, std::string_view abs);

// The sentinel a walk's visit function returns to end the walk early. It is treated
// as success by the walking tools and never reaches the model.
Error errStopWalk();
bool isStopWalk(const Error& e);

// Parses a call's argument text as a JSON object (null counts as an empty object);
// the error is the JSON reader's.
Result<Json> decodeArgs(std::string_view raw);

// Run functions of the built-in tools.
Result<std::string> readFile(const Context& ctx, std::string_view args, Runtime& rt);
Result<std::string> listDir(const Context& ctx, std::string_view args, Runtime& rt);
Result<std::string> writeFile(const Context& ctx, std::string_view args, Runtime& rt);
Result<std::string> editFile(const Context& ctx, std::string_view args, Runtime& rt);
Result<std::string> runCommand(const Context& ctx, std::string_view args, Runtime& rt);
Result<std::string> updateTodos(const Context& ctx, std::string_view args, Runtime& rt);

}  // namespace velk::tools
