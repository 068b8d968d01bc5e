// The checkpoint store: contents by hash and an append-only log of records.
#include "store/checkpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/durable.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/store.h"

namespace velk::store {

namespace {

constexpr const char* kIndex = "index.jsonl";
constexpr const char* kObjects = "objects";

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Only the permission bits of the mode are kept here, so a mode without type bits marks a regular
// file; ReadFileState puts the type back for anything else.
void fillStat(FileState& s, const struct stat& st) {
  s.exists = true;
  s.mode = st.st_mode & 07777;
  s.size = st.st_size;
  s.ino = st.st_ino;
  s.mtime_ns = nanos(st.st_mtim);
  s.ctime_ns = nanos(st.st_ctim);
}

// A hash becomes a file name in the objects folder, so only 64 lowercase hex digits pass and no
// slash or dot can reach the path.
bool validHash(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Optional fields are left out at their default and stateFrom fills them in again; a missing file
// is just {"e":false}. A zero inode drops both times as well.
Json stateJson(const FileState& s) {
  Json j = Json::object();
  j["e"] = s.exists;
  if (!s.exists) return j;
  j["mode"] = s.mode;
  j["size"] = s.size;
  if (s.too_large) j["big"] = true;
  if (!s.hash.empty()) j["h"] = s.hash;
  if (s.ino) {
    j["ino"] = s.ino;
    j["mt"] = s.mtime_ns;
    j["ct"] = s.ctime_ns;
  }
  return j;
}

FileState stateFrom(const Json& j) {
  FileState s;
  s.exists = j.value("e", false);
  s.mode = j.value("mode", 0u);
  s.size = j.value("size", int64_t(0));
  s.too_large = j.value("big", false);
  s.hash = j.value("h", std::string());
  s.ino = j.value("ino", uint64_t(0));
  s.mtime_ns = j.value("mt", int64_t(0));
  s.ctime_ns = j.value("ct", int64_t(0));
  return s;
}

std::string record(std::string_view kind, const std::string& mid, const std::string& root,
                   const std::string& rel, const FileState* st) {
  Json j = st ? stateJson(*st) : Json::object();
  j["k"] = kind;
  j["m"] = mid;
  j["w"] = root;
  j["p"] = rel;
  return Dump(j) + "\n";
}

Checkpoint* findTurn(std::vector<Checkpoint>& turns, const std::string& mid) {
  for (auto& t : turns)
    if (t.message_id == mid) return &t;
  return nullptr;
}

CheckpointFile* findFile(Checkpoint& t, const std::string& root, const std::string& rel) {
  for (auto& f : t.files)
    if (f.path == rel && f.root == root) return &f;
  return nullptr;
}

// The state the newest recorded change of a file left, if any.
const FileState* lastAfter(std::vector<Checkpoint>& turns, const std::string& root,
                           const std::string& rel) {
  // Turns are searched from the last one back; a turn that holds the file without an after-state
  // is passed over for an older one.
  for (auto t = turns.rbegin(); t != turns.rend(); ++t)
    if (CheckpointFile* f = findFile(*t, root, rel); f && f->after) return &*f->after;
  return nullptr;
}

bool hasDir(const Checkpoint& t, const CheckpointDir& d) {
  return std::find(t.dirs.begin(), t.dirs.end(), d) != t.dirs.end();
}

Checkpoint& turnOf(std::vector<Checkpoint>& turns, const std::string& mid) {
  if (auto* t = findTurn(turns, mid)) return *t;
  turns.push_back(Checkpoint{mid, {}, {}});
  return turns.back();
}

// Applies one record of the log to the turns read so far; damaged records are skipped.
void applyRecord(std::vector<Checkpoint>& turns, const Json& j) {
  if (!j.is_object()) return;
  std::string k = j.value("k", std::string());
  if (k == "r") {
    std::string from = j.value("from", std::string()), to = j.value("to", std::string());
    Checkpoint* old = findTurn(turns, from);
    if (!old || from == to) return;
    // Moved out before the erase, which shifts the vector and leaves old dangling; the search for
    // the target must likewise come after it.
    Checkpoint merged = std::move(*old);
    merged.message_id = to;
    turns.erase(turns.begin() + (old - turns.data()));
    if (Checkpoint* cur = findTurn(turns, to)) {
      // On a clash the renamed turn's entry wins whole. If from holds a.txt and to holds a.txt and
      // b.txt, the result has a.txt as from recorded it, plus b.txt.
      for (auto& f : cur->files)
        if (!findFile(merged, f.root, f.path)) merged.files.push_back(std::move(f));
      for (auto& d : cur->dirs)
        if (!hasDir(merged, d)) merged.dirs.push_back(d);
      *cur = std::move(merged);
    } else {
      turns.push_back(std::move(merged));
    }
    return;
  }
  std::string mid = j.value("m", std::string()), rel = j.value("p", std::string());
  std::string root = j.value("w", std::string());
  if (mid.empty() || rel.empty() || root.empty()) return;
  if (k == "b") {
    Checkpoint& t = turnOf(turns, mid);
    if (!findFile(t, root, rel))
      t.files.push_back(CheckpointFile{root, rel, stateFrom(j), std::nullopt});
  } else if (k == "d") {
    Checkpoint& t = turnOf(turns, mid);
    if (!hasDir(t, {root, rel})) t.dirs.push_back({root, rel});
  } else if (k == "a") {
    // An after-state needs its before-record earlier in the log, else it is ignored; of several,
    // the last one stands.
    if (Checkpoint* t = findTurn(turns, mid))
      if (CheckpointFile* f = findFile(*t, root, rel)) f->after = stateFrom(j);
  }
}

}  // namespace

// A path with nothing there is a success with exists false, not an error. Links are not followed
// and come back as non-regular, without a hash. Contents are handed out only when the hash is
// asked for and the file is within the size limit.
Result<FileState> ReadFileState(const fs::At& at, bool hash, std::string* contents) {
  FileState s;
  struct stat st;
  const std::string& abs = at.name;
  if (::fstatat(at.dir, abs.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return s;
    return Err(SysError("lstat", abs, errno));
  }
  fillStat(s, st);
  if (!S_ISREG(st.st_mode)) {
    s.mode |= st.st_mode & S_IFMT;  // never equal to a regular file's state
    return s;
  }
  s.too_large = s.size > kCheckpointMaxBytes;
  if (!hash) return s;
  // The path may have changed since the stat: O_NOFOLLOW refuses a link put there meanwhile, and
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  int fd = ::openat(at.dir, abs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(SysError("open", abs, errno));
  Sha256 h;
  std::string local;
  std::string& buf = contents && !s.too_large ? *contents : local;
  buf.clear();
  if (!s.too_large) buf.reserve(static_cast<size_t>(s.size));
  char chunk[1 << 16];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err(SysError("read", abs, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(chunk, n));
    if (!s.too_large) buf.append(chunk, n);
    total += n;
  }
  ::close(fd);
  // The file may have grown since the stat, so size and limit follow the bytes that were hashed;
  // past the limit the caller's copy is emptied.
  s.size = total;
  s.too_large = total > kCheckpointMaxBytes;
  if (s.too_large && contents) contents->clear();
  s.hash = HexDigest(h.Final());
  return s;
}

// Compares the stat first and reads the file only when that leaves doubt. A file rewritten with
// the same bytes has a new mtime but the same size, so it is hashed and still counts as unchanged.
// A failed read counts as changed.
bool Unchanged(const fs::At& abs, const FileState& want) {
  auto cur = ReadFileState(abs, false);
  if (!cur) return false;
  if (!want.exists || !cur->exists) return want.exists == cur->exists;
  if (cur->mode != want.mode || cur->size != want.size) return false;
  if (cur->ino == want.ino && cur->mtime_ns == want.mtime_ns && cur->ctime_ns == want.ctime_ns)
    return true;
  auto full = ReadFileState(abs, true);
  return full && full->exists && full->hash == want.hash && full->mode == want.mode;
}

std::string Checkpoints::sessionDir(const std::string& sid) const { return path::Join(dir_, sid); }

// Callers hold mu_. The log is read from disk on first use and then kept in logs_; the pointer
// must not outlive the entry, which Remove erases. A missing index is an empty log; another read
// error is passed on and nothing is cached.
Result<Checkpoints::Log*> Checkpoints::load(const std::string& sid) {
  if (!ValidID(sid)) return Err(ErrorKind::kInvalid, "invalid session id");
  if (removed_.count(sid)) return Err(ErrorKind::kNotFound, "session not found");
  auto it = logs_.find(sid);
  if (it != logs_.end()) return &it->second;
  Log log;
  auto data = fs::ReadFile(path::Join(sessionDir(sid), kIndex));
  if (!data && !IsNotFound(data.error())) return Err(data.error());
  if (data) {
    std::string_view text = *data;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (auto j = ParseJson(line)) applyRecord(log.turns, *j);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // An index that ends in {"k":"b" without a newline was cut off mid-write; append will then put
    // a newline ahead of its first record.
    log.torn = !text.empty() && text.back() != '\n';
  }
  return &logs_.emplace(sid, std::move(log)).first->second;
}

// Writes to disk only; the callers change the turns in memory after it succeeds. With sync the
// lines are on disk when it returns, which Before and Rekey ask for.
Status Checkpoints::append(const std::string& sid, Log& log, const std::string& lines, bool sync) {
  std::string dir = sessionDir(sid);
  std::string file = path::Join(dir, kIndex);
  bool fresh = !fs::Exists(file);
  if (fresh && !fs::Exists(dir)) {
    if (auto st = fs::MkdirAll(path::Join(dir, kObjects), 0700); !st) return st;
    // The new folders must survive a crash as much as the records in them.
    if (auto st = fs::SyncDir(dir_); !st) return st;
    // MkdirAll may have created dir_ itself, whose entry lives in the parent folder.
    if (auto st = fs::SyncDir(path::Dir(dir_)); !st) return st;
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err(SysError("open", file, errno));
  // A line torn by a crash is closed first so the next record starts a line of its own.
  std::string data = log.torn ? "\n" + lines : lines;
  Status st;
  for (size_t off = 0; st && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n >= 0)
      off += static_cast<size_t>(n);
    else if (errno != EINTR)
      st = Err(SysError("write", file, errno));
  }
  if (st && sync && ::fdatasync(fd) != 0) st = Err(SysError("sync", file, errno));
  if (::close(fd) != 0 && st) st = Err(SysError("close", file, errno));
  if (st) log.torn = false;
  // A new index also needs its name in the folder on disk, which syncing the file itself does not
  // promise.
  if (st && fresh) st = fs::SyncDir(dir);
  return st;
}

// Must run before the file is changed, since it saves what is on disk now. Contents are stored
// first, then the record naming them, then the turns in memory, so a failure on the way leaves no
// record whose contents are absent.
Status Checkpoints::Before(const std::string& sid, const std::string& mid, const std::string& root,
                           const std::string& rel, const fs::At& abs,
                           const std::vector<std::string>& new_dirs) {
  std::lock_guard lock(mu_);
  auto log = load(sid);
  if (!log) return Err(log.error());
  Checkpoint* t = findTurn((*log)->turns, mid);
  std::string lines;
  std::vector<CheckpointDir> dirs;
  for (const auto& d : new_dirs)
    if (!t || !hasDir(*t, {root, d})) {
      dirs.push_back({root, d});
      lines += record("d", mid, root, d, nullptr);
    }
  std::optional<FileState> before;
  // Only the first change of a file in a turn is recorded: if it is edited three times, the
  // before-state stays the one from ahead of the first edit.
  if (!t || !findFile(*t, root, rel)) {
    std::string contents;
    // The size decides first, so a huge file is never read.
    auto st = ReadFileState(abs, false);
    if (st && st->exists && (st->mode & S_IFMT) == 0 && !st->too_large) {
      // A file still exactly as an earlier change left it (same stat) has the hash
      // recorded then; only its bytes are read. Contents that raced with another
      // writer are caught when they are restored, by their hash.
      const FileState* last = lastAfter((*log)->turns, root, rel);
      if (last && last->ino == st->ino && last->size == st->size &&
          last->mtime_ns == st->mtime_ns && last->ctime_ns == st->ctime_ns &&
          last->mode == st->mode && !last->hash.empty()) {
        fs::Fd fd(
            ::openat(abs.dir, abs.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return Err(SysError("open", abs.name, errno));
        // Its size was read just now, but the file may have grown since.
        auto data = fs::ReadAllFd(fd.get(), kCheckpointMaxBytes, abs.name);
        if (!data) return Err(data.error());
        contents = std::move(*data);
        st->hash = last->hash;
      } else {
        st = ReadFileState(abs, true, &contents);
      }
    }
    if (!st) return Err(st.error());
    // Something that is not a regular file cannot be written by the tools; they fail
    // on it themselves, so there is nothing to record.
    if (!st->exists || (st->mode & S_IFMT) == 0) {
      before = *st;
      before->ino = 0;  // a before-state is compared by its contents, never by stat
      if (st->exists && !st->too_large) {
        std::string dir = path::Join(sessionDir(sid), kObjects);
        std::string obj = path::Join(dir, st->hash);
        if (!fs::Exists(dir))
          if (auto s = fs::MkdirAll(dir, 0700); !s) return s;
        if (!fs::Exists(obj))
          if (auto s = fs::WriteFileDurable(obj, contents, 0600); !s) return s;
      } else {
        // Nothing was stored, so the record must carry no hash; a file that outgrew the limit
        // while being read still has one here.
        before->hash.clear();
      }
      lines += record("b", mid, root, rel, &*before);
    }
  }
  if (lines.empty()) return {};
  if (auto st = append(sid, **log, lines, true); !st) return st;
  Checkpoint& turn = turnOf((*log)->turns, mid);
  for (auto& d : dirs) turn.dirs.push_back(std::move(d));
  if (before) turn.files.push_back(CheckpointFile{root, rel, std::move(*before), std::nullopt});
  return {};
}

// Runs after the change and pairs with Before: without a before-state in this turn it does nothing
// and succeeds. A second call in the turn replaces the earlier after-state.
Status Checkpoints::After(const std::string& sid, const std::string& mid, const std::string& root,
                          const std::string& rel, const fs::At& abs, const std::string* written) {
  std::lock_guard lock(mu_);
  auto log = load(sid);
  if (!log) return Err(log.error());
  Checkpoint* t = findTurn((*log)->turns, mid);
  CheckpointFile* f = t ? findFile(*t, root, rel) : nullptr;
  if (!f) return {};
  auto st = ReadFileState(abs, false);
  if (!st) return Err(st.error());
  if (st->exists && (st->mode & S_IFMT) == 0) {  // a regular file
    // If the file is as long as the bytes written, their hash is taken without reading back: with
    // 10 written, 10 on disk uses them and 12 on disk reads the file.
    if (written && static_cast<int64_t>(written->size()) == st->size) {
      st->hash = Sha256Hex(*written);
    } else {
      auto full = ReadFileState(abs, true);
      if (!full) return Err(full.error());
      st = std::move(full);
    }
  }
  st->too_large = false;  // only a before-state can be too large to keep
  // Not synced: if a crash loses this record, the before-state is still in the log.
  if (auto s = append(sid, **log, record("a", mid, root, rel, &*st), false); !s) return s;
  f->after = std::move(*st);
  return {};
}

// Moves what is recorded under one message id to another. Memory is updated through applyRecord,
// which also replays the log, so a later load gives the same turns. An unknown from is not an
// error.
Status Checkpoints::Rekey(const std::string& sid, const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto log = load(sid);
  if (!log) return Err(log.error());
  if (!findTurn((*log)->turns, from)) return {};
  Json j = {{"k", "r"}, {"from", from}, {"to", to}};
  if (auto st = append(sid, **log, Dump(j) + "\n", true); !st) return st;
  applyRecord((*log)->turns, j);
  return {};
}

Result<std::vector<Checkpoint>> Checkpoints::List(const std::string& sid) {
  std::lock_guard lock(mu_);
  auto log = load(sid);
  if (!log) return Err(log.error());
  return (*log)->turns;
}

// Takes no lock, as it reads only the object file. The id and hash are checked before they form a
// path, and the bytes are hashed again so that damaged contents give an error.
Result<std::string> Checkpoints::Contents(const std::string& sid, const std::string& hash) {
  if (!ValidID(sid) || !validHash(hash))
    return Err(ErrorKind::kInvalid, "invalid checkpoint " + hash);
  std::string file = path::Join(path::Join(sessionDir(sid), kObjects), hash);
  auto data = fs::ReadFile(file);
  if (!data) return Err(data.error());
  if (Sha256Hex(*data) != hash) return Err(ErrorKind::kInvalid, "checkpoint is damaged: " + file);
  return data;
}

// Replaces the whole index with records made from the turns in memory, then deletes unused
// contents. For each file the before-record comes first, since applyRecord ignores an after-record
// without one.
Status Checkpoints::rewrite(const std::string& sid, Log& log) {
  std::string text;
  std::set<std::string> used;
  for (const auto& t : log.turns) {
    for (const auto& d : t.dirs) text += record("d", t.message_id, d.root, d.path, nullptr);
    for (const auto& f : t.files) {
      text += record("b", t.message_id, f.root, f.path, &f.before);
      if (f.after) text += record("a", t.message_id, f.root, f.path, &*f.after);
      // Missing and too large files have no stored contents and so no hash. Contents shared by two
      // turns stay as long as one of them remains.
      if (!f.before.hash.empty()) used.insert(f.before.hash);
    }
  }
  std::string dir = sessionDir(sid);
  if (!fs::Exists(dir)) return {};
  // The new index must be in place before contents are deleted; a crash between the two then
  // leaves spare files, not records whose contents are gone.
  if (auto st = fs::WriteFileDurable(path::Join(dir, kIndex), text, 0600); !st) return st;
  log.torn = false;
  // Contents no record refers to any more (and leftovers of interrupted writes).
  std::string objects = path::Join(dir, kObjects);
  if (auto entries = fs::ReadDir(objects))
    for (const auto& e : *entries)
      if (!used.count(e.name)) (void)fs::Remove(path::Join(objects, e.name));
  return {};
}

Status Checkpoints::Drop(const std::string& sid, const std::set<std::string>& message_ids) {
  std::lock_guard lock(mu_);
  auto log = load(sid);
  if (!log) return Err(log.error());
  size_t n = (*log)->turns.size();
  std::erase_if((*log)->turns,
                [&](const Checkpoint& t) { return message_ids.count(t.message_id) > 0; });
  if ((*log)->turns.size() == n) return {};
  return rewrite(sid, **log);
}

Status Checkpoints::DropFiles(const std::string& sid, const std::set<std::string>& message_ids,
                              const std::function<bool(const CheckpointFile&)>& keep) {
  std::lock_guard lock(mu_);
  auto log = load(sid);
  if (!log) return Err(log.error());
  bool changed = false;
  for (auto& t : (*log)->turns) {
    if (!message_ids.count(t.message_id)) continue;
    changed |= std::erase_if(t.files, [&](const CheckpointFile& f) { return !keep(f); }) > 0;
  }
  // A named turn left without files goes entirely, its folder records included.
  changed |= std::erase_if((*log)->turns, [&](const Checkpoint& t) {
               return message_ids.count(t.message_id) && t.files.empty();
             }) > 0;
  if (!changed) return {};
  return rewrite(sid, **log);
}

namespace {

constexpr const char* kTemps = "restoring";

// Whether name is one a rewind gives its temporary files: ".<name>.rewind-<id>".
bool tempName(std::string_view name) {
  constexpr std::string_view kTag = ".rewind-";
  // The shortest match is 25 characters: the dot, 8 for the tag and 16 for the id. The id is taken
  // from the end, so a name that itself contains the tag still matches.
  if (name.size() < 1 + kTag.size() + 16 || name[0] != '.') return false;
  std::string_view id = name.substr(name.size() - 16);
  return name.substr(name.size() - 16 - kTag.size(), kTag.size()) == kTag && ValidID(id);
}

}  // namespace

// Notes the temporary files so that CleanLeftovers can find them after a crash. An empty list
// writes nothing and leaves an earlier note in place.
Status Checkpoints::NoteTemps(const std::string& sid, const std::string& root,
                              const std::vector<std::string>& temps) {
  if (!ValidID(sid)) return Err(ErrorKind::kInvalid, "invalid session id");
  std::string dir = sessionDir(sid);
  if (temps.empty() || !fs::Exists(dir)) return {};
  std::string text;
  for (const auto& t : temps) text += Dump(Json{{"w", root}, {"p", t}}) + "\n";
  return fs::WriteFileDurable(path::Join(dir, kTemps), text, 0600);
}

// Removes the noted temporary files and then the note itself, even if some of them could not be
// removed. Each line is checked before use, so one naming an ordinary file is passed over.
void Checkpoints::CleanLeftovers(const std::string& sid) {
  if (!ValidID(sid)) return;
  std::string note = path::Join(sessionDir(sid), kTemps);
  auto data = fs::ReadFile(note);
  if (!data) return;
  std::map<std::string, std::optional<fs::Root>> roots;
  for (const auto& line : Split(*data, "\n")) {
    auto j = ParseJson(line);
    if (!j || !j->is_object()) continue;
    std::string root = j->value("w", std::string()), rel = j->value("p", std::string());
    if (!path::IsAbs(root) || rel.empty() || !tempName(path::Base(rel))) continue;
    auto [it, fresh] = roots.try_emplace(root);
    if (fresh)
      if (auto r = fs::Root::Open(root)) it->second = std::move(*r);
    if (!it->second) continue;
    // Reached from the workspace's descriptor like the files themselves; only a
    // regular file of that name is removed.
    auto loc = it->second->Walk(rel, false);
    if (!loc || !loc->exists) continue;
    auto st = fs::StatAt(loc->dir.get(), loc->name);
    if (st && S_ISREG(st->st_mode)) ::unlinkat(loc->dir.get(), loc->name.c_str(), 0);
  }
  ::unlink(note.c_str());
}

void Checkpoints::SweepLeftovers() {
  auto sessions = fs::ReadDir(dir_);
  if (!sessions) return;
  for (const auto& e : *sessions)
    if (e.is_dir && ValidID(e.name) && fs::Exists(path::Join(sessionDir(e.name), kTemps)))
      CleanLeftovers(e.name);
}

Status Checkpoints::Remove(const std::string& sid) {
  if (!ValidID(sid)) return Err(ErrorKind::kInvalid, "invalid session id");
  std::lock_guard lock(mu_);
  // Marked before the deletion and left marked even if that fails, so load answers not found from
  // here on.
  removed_.insert(sid);
  logs_.erase(sid);
  std::error_code ec;
  std::filesystem::remove_all(sessionDir(sid), ec);
  if (ec) return Err(Error{ErrorKind::kOther, "remove " + sessionDir(sid) + ": " + ec.message()});
  return {};
}

}  // namespace velk::store
