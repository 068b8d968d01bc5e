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
#include "base/text.h"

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
        root_(path::Abs(workspace).value_or(workspace)) {}

  Status Before(const std::string& rel, const fs::At& at,
                const std::vector<std::string>& new_dirs) override {
    return cp_.Before(sid_, mid_, root_, rel, at, new_dirs);
  }

  void After(const std::string& rel, const fs::At& at, const std::string* written) override {
    if (auto st = cp_.After(sid_, mid_, root_, rel, at, written); !st)
      log::Print("checkpoint of " + rel + ": " + st.error().message);
  }

 private:
  store::Checkpoints& cp_;
  std::string sid_, mid_, root_;
};

// How a recorded path is named now: relative when it was written in the current
// workspace folder, otherwise absolute (the workspace has changed or moved since, and
// confining it to the current one refuses it unless it still lies inside).
std::string shown(const std::string& current_root, const std::string& root,
                  const std::string& rel) {
  return root == current_root ? rel : path::Join(root, rel);
}

// The name a path is listed under and named by in `overwrite`: the same text both
// ways, so a name that is not valid UTF-8 can be named back.
std::string key(const std::string& shown_path) { return ToValidUTF8(shown_path); }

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
  std::string root, rel;  // as recorded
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
      if (fresh) {
        it->second.root = f.root;
        it->second.rel = f.path;
        it->second.first_before = f.before;
      }
      if (f.after) it->second.last_after = f.after;
      it->second.newest = pos;
    }
  return out;
}

// Where a recorded path (as shown) is in the workspace of now, confined as the writing
// tools confine it and reached from the workspace's descriptor: a link that leads out,
// or a workspace that moved, makes it an error. A link in the file's own place is
// the place itself (a rewind replaces it; it never writes through it).
Result<tools::Reached> confine(const std::string& workspace, const std::string& p,
                               std::string_view op) {
  tools::Runtime rt;
  rt.workspace = workspace;
  return tools::reach(&rt, p, true, op, false);
}

// Where the recorded paths of a listing are now, from one descriptor of the workspace
// opened once; none for a path that leads outside, into VELK's own folders, or cannot
// be reached.
class Finder {
 public:
  explicit Finder(const std::string& workspace) : own_(tools::ownFolders()) {
    if (auto root = path::Abs(workspace); !workspace.empty() && root)
      if (auto r = fs::Root::Open(*root)) root_ = std::move(*r);
  }
  std::optional<fs::Location> operator()(const std::string& p) const {
    if (!root_) return std::nullopt;
    std::optional<std::string> rel = p;
    if (path::IsAbs(p)) rel = root_->RelOf(p);
    if (!rel) return std::nullopt;
    auto loc = root_->Walk(*rel, false);
    if (!loc || loc->name == ".") return std::nullopt;
    if (auto in = fs::WithinAny(loc->dir.get(), own_); !in || *in) return std::nullopt;
    if (auto st = fs::StatAt(loc->dir.get(), loc->name); st && tools::isOwnFolder(own_, *st))
      return std::nullopt;
    return std::move(*loc);
  }

 private:
  std::vector<fs::FileId> own_;
  std::optional<fs::Root> root_;
};

std::string stateOf(const fs::Location* loc, const store::FileState& before, const PathHistory& h) {
  if (before.too_large) return "too_large";
  if (!loc || !h.last_after) return "changed";
  return store::Unchanged(fs::AtOf(*loc), *h.last_after) ? "ok" : "changed";
}

// Whether the file at loc already is what `before` describes.
bool asBefore(const fs::Location& loc, const store::FileState& before) {
  auto cur = store::ReadFileState(fs::AtOf(loc), before.exists);
  if (!cur) return false;
  if (!before.exists || !cur->exists) return before.exists == cur->exists;
  return cur->hash == before.hash && cur->mode == before.mode;
}

// Puts contents back at r durably: missing folders made again, a new file beside it
// under tmp, flushed, renamed over whatever is there (a link put in its place is
// replaced, never followed), and the folder flushed.
Status restoreFile(tools::Reached& r, const std::string& tmp, const std::string& contents,
                   mode_t mode) {
  const size_t n = r.loc.missing.size();
  auto st = fs::MakeMissingAt(r.loc, 0755, [&](size_t i) {
    std::string p = r.abs;
    for (size_t k = i; k < n; ++k) p = path::Dir(p);
    return p;
  });
  if (!st) return st;
  if (auto cur = fs::StatAt(r.loc.dir.get(), r.loc.name); cur && S_ISDIR(cur->st_mode))
    return Err(SysError("open", r.abs, EISDIR));
  return fs::ReplaceAt(r.loc.dir.get(), r.loc.name, tmp, contents, 0600, mode, true, r.abs);
}

Status removeFile(const tools::Reached& r) {
  if (!r.loc.exists) return {};
  if (::unlinkat(r.loc.dir.get(), r.loc.name.c_str(), 0) != 0 && errno != ENOENT)
    return Err(SysError("remove", r.abs, errno));
  return {};
}

// The temporary name a restore of the file at p uses, and that name relative to the
// workspace folder (for the note that lets a later rewind clean up after a kill).
struct Temp {
  std::string name, rel;
};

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
  Finder find(workspace);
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
        if (it == states.end()) {
          auto loc = find(name);
          it = states.emplace(name, stateOf(loc ? &*loc : nullptr, f.before, all[name])).first;
        }
        state = it->second;
      }
      tc.files.push_back({key(name), f.before.exists ? "modified" : "created", state});
    }
    std::sort(tc.files.begin(), tc.files.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    if (!tc.files.empty()) out.push_back(std::move(tc));
  }
  return out;
}

Result<RewindOutcome> Agent::Rewind(const std::string& session_id, const RewindRequest& req) {
  // No turn starts while the files and messages are put back.
  auto hold = registry_.Register(session_id, Context::Background(), /*listed=*/false);
  if (!hold) {
    if (hold.error().kind == ErrorKind::kExists)
      return Err(ErrorKind::kExists, "session is already running");
    // An identifier that names no file names no session.
    if (hold.error().kind == ErrorKind::kInvalid)
      return Err(ErrorKind::kNotFound, "session not found");
    return Err(hold.error());
  }
  auto out = rewind(session_id, req);
  registry_.Unregister(*hold, "finished");
  if (out && !req.dry_run && !out->conflict && req.conversation)
    registry_.SessionsChanged(session_id, "saved");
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
  // What an earlier restore left when it was killed half-way.
  cp.CleanLeftovers(session_id);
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
    const std::string* name;  // as shown
    const PathHistory* h;
    size_t entry;
    Temp tmp;
  };
  std::vector<Step> steps;
  for (const auto& [name, h] : paths) {
    auto r = confine(workspace, name, "stat");
    RewindEntry e{{key(name), h.first_before.exists ? "modified" : "created",
                   stateOf(r ? &r->loc : nullptr, h.first_before, h)},
                  "skipped",
                  ""};
    if (!req.files) {
      // Files are left alone.
    } else if (h.first_before.too_large) {
      e.reason = "too large to restore";
    } else if (!r) {
      e.reason = r.error().message;
    } else if (asBefore(r->loc, h.first_before)) {
      e.reason = "already as before";
    } else if (e.file.state == "changed" && !overwrite.count(e.file.path)) {
      e.result = "conflict";
      out.conflict = true;
    } else {
      e.result = h.first_before.exists ? "restored" : "deleted";
      Temp tmp;
      if (h.first_before.exists) {
        tmp.name = fs::TempName(r->loc.name, "rewind");
        tmp.rel = path::Join(path::Dir(r->loc.rel), tmp.name);
      }
      steps.push_back({&name, &h, out.files.size(), std::move(tmp)});
    }
    out.files.push_back(std::move(e));
  }
  if (req.conversation) out.text = s->messages[from].content;
  if (out.conflict || req.dry_run) return out;

  bool failed = false;
  std::set<std::string> dropped;
  if (req.files) {
    std::vector<std::string> temps;
    for (const Step& st : steps)
      if (!st.tmp.name.empty()) temps.push_back(st.tmp.rel);
    if (auto st = cp.NoteTemps(session_id, root, temps); !st) return Err(st.error());
    // Newest turn first. A file that cannot be put back is reported with the reason,
    // and the others are still put back.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.h->newest > b.h->newest; });
    for (const Step& st : steps) {
      RewindEntry& e = out.files[st.entry];
      const bool del = e.result == "deleted";
      // Judged again from the workspace's descriptor: this is the place that changes.
      auto r = confine(workspace, *st.name, del ? "remove" : "open");
      if (!r) {
        e.result = "skipped";
        e.reason = r.error().message;
        continue;
      }
      Status done;
      if (del) {
        done = removeFile(*r);
      } else if (auto contents = cp.Contents(session_id, st.h->first_before.hash); !contents) {
        e.result = "skipped";
        e.reason = contents.error().message;
        continue;
      } else {
        done = restoreFile(*r, st.tmp.name, *contents, st.h->first_before.mode);
      }
      if (!done) {
        e.result = "failed";
        e.reason = done.error().message;
        failed = true;
      }
    }
    cp.CleanLeftovers(session_id);
    // Folders after the files, deepest first, and only when the rewind left them empty.
    std::vector<std::string> dirs;
    for (const auto& [pos, t] : ordered)
      for (const auto& d : t->dirs) dirs.push_back(shown(root, d.root, d.path));
    std::sort(dirs.begin(), dirs.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& d : dirs)
      if (auto r = confine(workspace, d, "remove"); r && r->loc.exists)
        ::unlinkat(r->loc.dir.get(), r->loc.name.c_str(), AT_REMOVEDIR);
    // A file that was not put back keeps its records, so the rewind can be tried
    // again; the others are done with.
    std::set<std::string> kept;
    for (size_t i = 0; i < out.files.size(); ++i) {
      const RewindEntry& e = out.files[i];
      bool done = e.result == "restored" || e.result == "deleted" ||
                  e.reason == "already as before" || e.file.state == "too_large";
      if (!done) kept.insert(e.file.path);
    }
    std::set<std::string> ids;
    for (const auto& [pos, t] : ordered) ids.insert(t->message_id);
    auto keep = [&](const store::CheckpointFile& f) {
      return kept.count(key(shown(root, f.root, f.path))) > 0;
    };
    if (auto st = cp.DropFiles(session_id, ids, keep); !st) return Err(st.error());
  }
  // The conversation stays while files failed, so that their records can still be
  // reached and the rewind tried again.
  if (req.conversation && failed) out.text.clear();
  if (req.conversation && !failed) {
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
