// Checkpoints of turns and rewinding them: the tracker the writing tools report to,
// the listing of what each turn changed, and putting files (and the conversation)
// back to where they were before a user message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "agent/agent.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/path.h"

namespace velk::agent {

namespace {

// Records one turn's changes. Paths are kept relative to the workspace folder they
// were written in; a link the tool writes through is recorded as the file it leads
// to, which is what changes.
class TurnTracker : public tools::ChangeTracker {
 public:
  TurnTracker(store::Checkpoints& cp, std::string sid, std::string mid, std::string workspace)
      : cp_(cp),
        sid_(std::move(sid)),
        mid_(std::move(mid)),
        workspace_(std::move(workspace)),
        root_(path::Abs(workspace_).value_or(workspace_)) {}

  Status Before(const std::string& abs, const std::vector<std::string>& new_dirs) override {
    std::string real = target(abs);
    auto rel = tools::WorkspaceRel(workspace_, real);
    if (!rel) return Err(rel.error());
    std::vector<std::string> dirs;
    for (const auto& d : new_dirs)
      if (auto r = tools::WorkspaceRel(workspace_, d)) dirs.push_back(*r);
    return cp_.Before(sid_, mid_, root_, *rel, real, dirs);
  }

  void After(const std::string& abs, const std::string* written) override {
    std::string real = target(abs);
    auto rel = tools::WorkspaceRel(workspace_, real);
    if (!rel) return;
    if (auto st = cp_.After(sid_, mid_, root_, *rel, real, written); !st)
      log::Print("checkpoint of " + *rel + ": " + st.error().message);
  }

 private:
  static std::string target(const std::string& abs) {
    struct stat st;
    if (::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      if (auto r = path::EvalSymlinks(abs)) return *r;
    return abs;
  }

  store::Checkpoints& cp_;
  std::string sid_, mid_, workspace_, root_;
};

// How a recorded path is named now: relative when it was written in the current
// workspace folder, otherwise absolute (the workspace has changed or moved since, and
// confining it to the current one refuses it unless it still lies inside).
std::string shown(const std::string& current_root, const std::string& root,
                  const std::string& rel) {
  return root == current_root ? rel : path::Join(root, rel);
}

std::string rootOf(const std::string& workspace) {
  if (workspace.empty()) return "";
  return path::Abs(workspace).value_or(workspace);
}

// The user messages of a session by id, with their place in the conversation.
std::map<std::string, size_t> userMessages(const store::Session& s) {
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < s.messages.size(); ++i)
    if (s.messages[i].role == "user") at[s.messages[i].id] = i;
  return at;
}

// The turns that belong to a message of the session, in message order.
std::vector<std::pair<size_t, const store::Checkpoint*>> inOrder(
    const store::Session& s, const std::vector<store::Checkpoint>& turns) {
  auto at = userMessages(s);
  std::vector<std::pair<size_t, const store::Checkpoint*>> out;
  for (const auto& t : turns)
    if (auto it = at.find(t.message_id); it != at.end()) out.emplace_back(it->second, &t);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// One path across the turns being looked at: its state before the first of them and
// the state the last change left.
struct PathHistory {
  store::FileState first_before;
  std::optional<store::FileState> last_after;
  size_t newest = 0;  // place of the newest turn that changed it
};

// By path as shown (see shown).
std::map<std::string, PathHistory> histories(
    const std::vector<std::pair<size_t, const store::Checkpoint*>>& turns,
    const std::string& current_root) {
  std::map<std::string, PathHistory> out;
  for (const auto& [pos, t] : turns)
    for (const auto& f : t->files) {
      auto [it, fresh] = out.try_emplace(shown(current_root, f.root, f.path));
      if (fresh) it->second.first_before = f.before;
      if (f.after) it->second.last_after = f.after;
      it->second.newest = pos;
    }
  return out;
}

// Where a recorded path (as shown) leads in the workspace of now, confined as the
// writing tools confine it: a link that leads out, or a workspace that moved, makes
// it an error.
Result<std::string> confine(const std::string& workspace, const std::string& rel) {
  tools::Runtime rt;
  rt.workspace = workspace;
  return tools::safePath(&rt, rel, true);
}

// Confines many paths of a few folders, as a listing does: a path that is no link is
// inside exactly when its folder is, so each folder is judged once.
class FolderConfinement {
 public:
  explicit FolderConfinement(std::string workspace) : ws_(std::move(workspace)) {}

  Result<std::string> operator()(const std::string& rel) {
    auto root = path::Abs(ws_);
    if (ws_.empty() || !root) return confine(ws_, rel);
    std::string abs = path::IsAbs(rel) ? path::Clean(rel) : path::Join(*root, rel);
    struct stat st;
    if (::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return confine(ws_, rel);
    std::string dir = path::Dir(abs);
    auto it = inside_.find(dir);
    if (it == inside_.end()) {
      auto r = confine(ws_, rel);
      inside_.emplace(dir, r.has_value());
      return r;
    }
    if (!it->second) return Err(ErrorKind::kPermission, "path is outside the workspace: " + rel);
    return abs;
  }

 private:
  std::string ws_;
  std::map<std::string, bool> inside_;
};

std::string stateOf(const Result<std::string>& abs, const store::FileState& before,
                    const PathHistory& h) {
  if (before.too_large) return "too_large";
  if (!abs || !h.last_after) return "changed";
  return store::Unchanged(*abs, *h.last_after) ? "ok" : "changed";
}

// Whether the file at abs already is what `before` describes.
bool asBefore(const std::string& abs, const store::FileState& before) {
  auto cur = store::ReadFileState(abs, before.exists);
  if (!cur) return false;
  if (!before.exists || !cur->exists) return before.exists == cur->exists;
  return cur->hash == before.hash && cur->mode == before.mode;
}

// Puts contents back at abs durably: a new file beside it, flushed, renamed over
// whatever is there (a link put in its place is replaced, never followed), and the
// folder flushed.
Status restoreFile(const std::string& abs, const std::string& contents, mode_t mode) {
  std::string dir = path::Dir(abs);
  if (auto st = fs::MkdirAll(dir, 0755); !st) return st;
  std::string tmp = path::Join(dir, "." + path::Base(abs) + ".rewind-" + NewID());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(SysError("open", tmp, errno));
  Status st;
  for (size_t off = 0; st && off < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n >= 0)
      off += static_cast<size_t>(n);
    else if (errno != EINTR)
      st = Err(SysError("write", tmp, errno));
  }
  if (st && ::fchmod(fd, mode) != 0) st = Err(SysError("chmod", tmp, errno));
  if (st && ::fdatasync(fd) != 0) st = Err(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Err(SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), abs.c_str()) != 0)
    st = Err(SysError("rename", tmp + " " + abs, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  (void)fs::SyncDir(dir);
  return {};
}

Status removeFile(const std::string& abs) {
  if (::unlink(abs.c_str()) != 0 && errno != ENOENT) return Err(SysError("remove", abs, errno));
  return {};
}

}  // namespace

std::unique_ptr<tools::ChangeTracker> newTurnTracker(store::Checkpoints& checkpoints,
                                                     const std::string& session_id,
                                                     const std::string& message_id,
                                                     const std::string& workspace) {
  if (workspace.empty()) return nullptr;
  return std::make_unique<TurnTracker>(checkpoints, session_id, message_id, workspace);
}

Result<std::vector<TurnCheckpoint>> Agent::Checkpoints(const std::string& session_id) {
  auto s = store_->Load(session_id);
  if (!s) return Err(ErrorKind::kNotFound, "session not found");
  auto turns = store_->CheckpointStore().List(session_id);
  if (!turns) return Err(turns.error());
  auto ordered = inOrder(*s, *turns);
  // A path's state is the same in every turn: it compares the file with what the
  // last change left, so it is worked out once.
  const std::string workspace = Config().workspace;
  const std::string root = rootOf(workspace);
  auto all = histories(ordered, root);
  FolderConfinement confined(workspace);
  std::map<std::string, std::string> states;
  std::vector<TurnCheckpoint> out;
  for (const auto& [pos, t] : ordered) {
    TurnCheckpoint tc{t->message_id, {}};
    for (const auto& f : t->files) {
      std::string name = shown(root, f.root, f.path);
      std::string state;
      if (f.before.too_large) {
        state = "too_large";
      } else {
        auto it = states.find(name);
        if (it == states.end())
          it = states.emplace(name, stateOf(confined(name), f.before, all[name])).first;
        state = it->second;
      }
      tc.files.push_back({name, f.before.exists ? "modified" : "created", state});
    }
    std::sort(tc.files.begin(), tc.files.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    if (!tc.files.empty()) out.push_back(std::move(tc));
  }
  return out;
}

Result<RewindOutcome> Agent::Rewind(const std::string& session_id, const RewindRequest& req) {
  {
    std::lock_guard lock(mu_);
    if (runs_.count(session_id)) return Err(ErrorKind::kExists, "session is already running");
    // No turn starts while the files and messages are put back.
    runs_.emplace(session_id, RunState{Context::WithCancel(Context::Background())});
  }
  auto out = rewind(session_id, req);
  std::lock_guard lock(mu_);
  runs_.erase(session_id);
  return out;
}

Result<RewindOutcome> Agent::rewind(const std::string& session_id, const RewindRequest& req) {
  auto s = store_->Load(session_id);
  if (!s) return Err(ErrorKind::kNotFound, "session not found");
  auto at = userMessages(*s);
  auto target = at.find(req.message_id);
  if (target == at.end()) return Err(ErrorKind::kNotFound, "message not found");
  const size_t from = target->second;

  store::Checkpoints& cp = store_->CheckpointStore();
  auto turns = cp.List(session_id);
  if (!turns) return Err(turns.error());
  auto ordered = inOrder(*s, *turns);
  std::erase_if(ordered, [&](const auto& t) { return t.first < from; });
  const std::string workspace = Config().workspace;
  const std::string root = rootOf(workspace);
  auto paths = histories(ordered, root);

  const std::set<std::string> overwrite(req.overwrite.begin(), req.overwrite.end());
  RewindOutcome out;
  struct Step {
    std::string abs;
    const PathHistory* h;
    size_t entry;
  };
  std::vector<Step> steps;
  for (const auto& [rel, h] : paths) {
    auto abs = confine(workspace, rel);
    RewindEntry e{
        {rel, h.first_before.exists ? "modified" : "created", stateOf(abs, h.first_before, h)},
        "skipped",
        ""};
    if (!req.files) {
      // Files are left alone.
    } else if (h.first_before.too_large) {
      e.reason = "too large to restore";
    } else if (!abs) {
      e.reason = abs.error().message;
    } else if (asBefore(*abs, h.first_before)) {
      e.reason = "already as before";
    } else if (e.file.state == "changed" && !overwrite.count(rel)) {
      e.result = "conflict";
      out.conflict = true;
    } else {
      e.result = h.first_before.exists ? "restored" : "deleted";
      steps.push_back({*abs, &h, out.files.size()});
    }
    out.files.push_back(std::move(e));
  }
  if (req.conversation) out.text = s->messages[from].content;
  if (out.conflict || req.dry_run) return out;

  std::set<std::string> dropped;
  if (req.files) {
    // Newest turn first; folders after the files, deepest first, and only when the
    // rewind left them empty.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.h->newest > b.h->newest; });
    for (const Step& st : steps) {
      RewindEntry& e = out.files[st.entry];
      if (e.result == "deleted") {
        if (auto r = removeFile(st.abs); !r) return Err(r.error());
        continue;
      }
      auto contents = cp.Contents(session_id, st.h->first_before.hash);
      if (!contents) {
        e.result = "skipped";
        e.reason = contents.error().message;
        continue;
      }
      if (auto r = restoreFile(st.abs, *contents, st.h->first_before.mode); !r)
        return Err(r.error());
    }
    std::vector<std::string> dirs;
    for (const auto& [pos, t] : ordered)
      for (const auto& d : t->dirs) dirs.push_back(shown(root, d.root, d.path));
    std::sort(dirs.begin(), dirs.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& d : dirs)
      if (auto abs = confine(workspace, d)) ::rmdir(abs->c_str());
    for (const auto& [pos, t] : ordered) dropped.insert(t->message_id);
  }
  if (req.conversation) {
    s->messages.resize(from);
    if (auto st = store_->Update(*s); !st) return Err(st.error());
    // Records of turns whose messages are gone (this one and later ones, and any a
    // regeneration left behind) can no longer be reached.
    auto kept = userMessages(*s);
    for (const auto& t : *turns)
      if (!kept.count(t.message_id)) dropped.insert(t.message_id);
  }
  if (!dropped.empty())
    if (auto st = cp.Drop(session_id, dropped); !st) return Err(st.error());
  return out;
}

}  // namespace velk::agent
