// The session files: sessions/<id>.json (the whole record, replaced atomically) and
// sessions/<id>.meta.json (the index record List reads instead of the whole file).
#include <unistd.h>

#include <cerrno>

#include "base/durable.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "store/store.h"

namespace velk::store {

namespace {

constexpr size_t kTitleRunes = 64;
constexpr size_t kPreviewRunes = 160;
constexpr std::string_view kPhoto = "Photo";

Error invalidID() { return Error{ErrorKind::kInvalid, "invalid session id"}; }

// The title comes from the first user message with text or a photo: its first line,
// or "Photo" when it has no text. The text is trimmed before its first line is taken,
// so a message that opens with a blank line is still named by its words.
void deriveTitle(Session& s) {
  if (s.title != kNewSessionTitle) return;
  for (const auto& m : s.messages) {
    if (m.role != "user") continue;
    std::string text = TrimSpace(m.content);
    if (text.empty() && m.attachments.empty()) continue;
    std::string line = TrimSpace(std::string_view(text).substr(0, text.find('\n')));
    s.title = line.empty() ? std::string(kPhoto) : std::string(FirstRunes(line, kTitleRunes));
    return;
  }
}

// The last message of any role with text or a photo.
std::string derivePreview(const Session& s) {
  for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it) {
    std::string text = TrimSpace(it->content);
    if (!text.empty()) return std::string(FirstRunes(text, kPreviewRunes));
    if (!it->attachments.empty()) return std::string(kPhoto);
  }
  return "";
}

OJson metaJson(const Session& s) {
  OJson j = OJson::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["workspace"] = s.workspace;
  j["updated"] = FormatRFC3339(s.updated);
  j["message_count"] = s.message_count;
  j["preview"] = s.preview;
  return j;
}

}  // namespace

Result<std::shared_ptr<Manager>> Manager::New(const std::string& data_dir) {
  std::string dir = path::Join(data_dir, "sessions");
  if (auto st = fs::MkdirAll(dir, 0700); !st) return Err(st.error());
  auto m = std::shared_ptr<Manager>(new Manager(dir, path::Join(data_dir, "checkpoints")));
  // Temporary files of a rewind that was killed half-way.
  m->checkpoints_->SweepLeftovers();
  return m;
}

Result<FileLock> Manager::LockRun(const std::string& id) {
  if (!ValidID(id)) return Err(invalidID());
  auto lock = FileLock::TryLock(path::Join(dir_, id + ".lock"));
  if (!lock && lock.error().kind == ErrorKind::kExists)
    return Err(ErrorKind::kExists, "this session is already running in another VELK process (" +
                                       lock.error().message + ")");
  return lock;
}

bool Manager::RunLocked(const std::string& id) const {
  return ValidID(id) && FileLock::Held(path::Join(dir_, id + ".lock"));
}

std::string Manager::file(const std::string& id) const { return path::Join(dir_, id + ".json"); }

std::string Manager::metaFile(const std::string& id) const {
  return path::Join(dir_, id + ".meta.json");
}

Manager::Encoded Manager::prepare(Session& s) {
  uint64_t order;
  {
    // The time and the place in line are taken together, so the save with the later
    // updated time is also the one that comes later in line.
    std::lock_guard lock(order_mu_);
    s.updated = Now();
    order = ++saves_;
  }
  deriveTitle(s);
  // A summary of messages that are gone (a regeneration or rewind removed them) would
  // tell the model about a conversation that no longer is.
  if (!s.summary.covered_through.empty() && !SummaryEnd(s)) s.summary = {};
  s.message_count = static_cast<int64_t>(s.messages.size());
  s.preview = derivePreview(s);
  return Encoded{EncodeJson(s, 2), Dump(metaJson(s)), order};
}

Status Manager::write(const std::string& id, const Encoded& e) {
  // Saves encode outside the lock, so a save that began earlier can get here after a
  // later one of the same session: its record is older than what is on disk already.
  if (auto last = written_.find(id); last != written_.end() && last->second > e.order) return {};
  // The index record goes first and comes back last, so a process that ends in between
  // leaves no record rather than one of the save before (which the listing would take
  // as it is: the two writes of close saves can carry the same file time). A missing
  // record is rebuilt from the session file at the next listing.
  if (::unlink(metaFile(id).c_str()) != 0 && errno != ENOENT)
    return Err(SysError("remove", metaFile(id), errno));
  auto st = fs::WriteFileDurable(file(id), e.text, 0600);
  if (st) written_[id] = e.order;
  if (st) st = fs::WriteFile(metaFile(id), e.meta, 0600);
  forget(id);
  return st;
}

void Manager::forget(const std::string& id) {
  std::lock_guard lock(index_mu_);
  ++writes_;
  index_.erase(id);
}

uint64_t Manager::writeCount() {
  std::lock_guard lock(index_mu_);
  return writes_;
}

Status Manager::Save(Session& s) {
  if (s.id.empty()) return Err(ErrorKind::kInvalid, "invalid session");
  if (!ValidID(s.id)) return Err(invalidID());
  // Encoding a long session takes a while; only the writes need the lock.
  Encoded e = prepare(s);
  std::lock_guard lock(mu_);
  return write(s.id, e);
}

Status Manager::Update(Session& s) {
  if (s.id.empty()) return Err(ErrorKind::kInvalid, "invalid session");
  if (!ValidID(s.id)) return Err(invalidID());
  Encoded e = prepare(s);
  std::lock_guard lock(mu_);
  if (!fs::Exists(file(s.id))) return Err(ErrorKind::kNotFound, "session not found");
  return write(s.id, e);
}

Result<Session> Manager::Load(const std::string& id) {
  if (!ValidID(id)) return Err(invalidID());
  auto data = fs::ReadFile(file(id));
  if (!data) return Err(data.error());
  auto j = ParseJson(*data);
  if (!j) return Err(j.error());
  auto s = SessionFromJson(*j);
  // A file holding another session's record is damaged: loading it under this name
  // would show that session here, and saving it would write through to the other.
  if (s && s->id != id)
    return Err(ErrorKind::kInvalid, "session file " + id + ".json holds another session");
  return s;
}

Status Manager::Delete(const std::string& id) {
  if (!ValidID(id)) return Err(invalidID());
  // Under the lock a save in progress finishes first, so it cannot leave an index
  // record behind a deleted session.
  std::lock_guard lock(mu_);
  (void)fs::Remove(metaFile(id));
  auto st = fs::Remove(file(id));
  forget(id);
  // The turns' checkpoints go with the session; a turn still running cannot add any.
  (void)checkpoints_->Remove(id);
  return st;
}

bool Manager::Exists(const std::string& id) const { return ValidID(id) && fs::Exists(file(id)); }

}  // namespace velk::store
