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

#include "base/beneath.h"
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
// rel is the file's path relative to the workspace folder (the place a link leads to
// when the tool writes through one); at is where the file is, reached from an open
// descriptor of the workspace.
class ChangeTracker {
 public:
  virtual ~ChangeTracker() = default;
  // Before a change of the file and the creation of the folders new_dirs (relative,
  // outermost first). The change is not made when this fails.
  virtual Status Before(const std::string& rel, const fs::At& at,
                        const std::vector<std::string>& new_dirs) = 0;
  // After the change, also a failed one; written is what was written when it succeeded.
  virtual void After(const std::string& rel, const fs::At& at, const std::string* written) = 0;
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
  // What its proxy lets it reach beyond public addresses (sandbox::ParseProxyAllow).
  std::vector<std::string> proxy_allow;
  // The caches, caps and passed variables of every sandboxed command.
  sandbox::Policy sandbox_policy = {};
  // Told before and after each file change of write_file, edit_file and apply_patch.
  ChangeTracker* changes = nullptr;
};

// The calls the writing tools make around a change of the file at loc: trackBefore
// fails with "checkpoint failed: <cause>" when the tracker cannot record it.
Status trackBefore(Runtime& rt, const fs::Location& loc);
void trackAfter(Runtime& rt, const fs::Location& loc, const std::string* written);

// The largest file edit_file and apply_patch read whole (and hold twice, before and
// after the change).
inline constexpr int64_t kMaxEditBytes = 64 * 1024 * 1024;
// The whole file at abs for an edit. A larger one is refused, before any of it is
// read, with "file is too large (N bytes, max 64 MB)".
Result<std::string> readForEdit(int fd, const std::string& abs);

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

// A confined path and where it leads, reached from a descriptor of the workspace
// folder opened once: nothing is looked up by name again after it was judged.
struct Reached {
  std::string abs;  // the confined path as safePath gives it; names the file in errors
  fs::Root root;
  fs::Location loc;
};
// Confines path like safePath and resolves it below the workspace folder. A path that
// the resolution finds leading outside (a folder swapped for a link since it was
// judged) fails like one judged outside; so does, in writing mode, a last link whose
// target does not exist. A path that leads into one of VELK's own folders (or names
// one) fails with ownFolderError. Other failures are the platform's, for the operation op on
// abs ("stat <abs>: ..."); a folder on the way that is no folder is named itself
// when op is "mkdir". Without follow_last a last link is the place reached itself.
Result<Reached> reach(const Runtime* rt, std::string_view path, bool for_write, std::string_view op,
                      bool follow_last = true);
// VELK's own folders, its configuration folder and its data folder (config::Home and
// config::DataDir), by identity, those of them that exist now. No tool, file
// endpoint or rewind reaches them or anything below them, whatever path leads there:
// reach refuses them and the walks and listings leave them out.
std::vector<fs::FileId> ownFolders();
// Whether st (of a folder) is one of own.
bool isOwnFolder(const std::vector<fs::FileId>& own, const struct stat& st);
// The refusal of a path that leads into one of VELK's own folders:
// "path is in VELK's own folder: <path as given>".
Error ownFolderError(std::string_view path);
bool isOwnFolderError(const Error& e);
// Whether e is the refusal of path as outside the workspace.
bool isOutside(const Error& e, std::string_view path);
// reach in reading mode for a bare workspace folder (used by file browsing).
Result<Reached> Reach(std::string_view workspace, std::string_view path, std::string_view op);
// Replaces the content of the file r reaches through a temporary name beside it, so
// that no link in its place is followed and a failure leaves the old content whole.
// keep_mode, when given, is set on the new file (an existing file's permission
// bits); otherwise it is made rw-r--r-- less the process's file-creation mask.
Status replaceFile(const Reached& r, std::string_view data, std::optional<mode_t> keep_mode);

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
