// Listing: the index records of the sessions folder, newest first. Index records
// that did not change since the last listing are not read again, and a missing or
// damaged one is rebuilt from its session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/fs.h"
#include "base/path.h"
#include "store/store.h"

namespace velk::store {

namespace {

constexpr size_t kListLimit = 100;

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads the `size` bytes that stat found in the open file fd.
std::optional<std::string> readSized(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Decodes an index record into a list entry. A record that names another session
// counts as damaged, like one that does not parse.
Result<Session> metaFromText(std::string_view text, const std::string& id) {
  auto j = ParseJson(text);
  if (!j) return Err(j.error());
  Session s;
  if (auto st = ExpectObject(*j, "meta"); !st) return Err(st.error());
  std::string updated;
  for (auto st :
       {GetField(*j, "id", s.id), GetField(*j, "title", s.title),
        GetField(*j, "workspace", s.workspace), GetField(*j, "updated", updated),
        GetField(*j, "message_count", s.message_count), GetField(*j, "preview", s.preview)})
    if (!st) return Err(st.error());
  if (s.id != id) return Err(ErrorKind::kInvalid, "index record of another session");
  if (!updated.empty()) {
    auto t = ParseRFC3339(updated);
    if (!t) return Err(t.error());
    s.updated = *t;
  }
  return s;
}

}  // namespace

bool listOrder(const Session& a, const Session& b) {
  if (a.updated != b.updated) return a.updated > b.updated;
  return a.id > b.id;
}

bool pastCursor(const ListCursor& c, const Session& s) {
  if (s.updated != c.before) return s.updated < c.before;
  return !c.before_id.empty() && s.id < c.before_id;
}

std::shared_ptr<const Session> Manager::readIndex(int dir_fd, const std::string& id,
                                                  uint64_t writes_seen) {
  auto stampOf = [](const struct stat& st) {
    return FileStamp{st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  };
  std::string name = id + ".meta.json";
  struct stat st;
  {
    std::unique_lock lock(index_mu_);
    auto it = index_.find(id);
    if (it != index_.end()) {
      // A remembered record costs one stat while its file is unchanged.
      IndexEntry known = it->second;
      lock.unlock();
      if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return nullptr;
      if (stampOf(st) == known.stamp) return known.entry;
    }
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0) text = readSized(fd, static_cast<size_t>(st.st_size));
  ::close(fd);
  if (!text) return nullptr;
  auto meta = metaFromText(*text, id);
  if (!meta) return nullptr;
  // The index record is written after its session file, so one older than the file
  // missed the last save (the process ended between the two writes): it would list
  // the session's old title, count and preview, so it is rebuilt like a damaged one.
  struct stat file_st;
  std::string file_name = id + ".json";
  if (::fstatat(dir_fd, file_name.c_str(), &file_st, 0) == 0 &&
      stampOf(file_st).mtime_ns > stampOf(st).mtime_ns)
    return nullptr;
  auto entry = std::make_shared<const Session>(std::move(*meta));
  std::lock_guard lock(index_mu_);
  if (writes_ == writes_seen) index_[id] = IndexEntry{stampOf(st), entry};
  return entry;
}

std::shared_ptr<const Session> Manager::repair(const std::string& id) {
  uint64_t writes_seen = writeCount();
  auto s = Load(id);
  if (!s || s->id != id) return nullptr;  // a file that names another session is not one
  Encoded e = prepare(*s);
  std::lock_guard lock(mu_);
  // After a save or delete since the load, the loaded version may be stale or meant to
  // be gone: writing it would undo that. The next listing tries again.
  if (writeCount() == writes_seen) (void)write(id, e);
  return std::make_shared<const Session>(std::move(*s));
}

Result<std::vector<std::shared_ptr<const Session>>> Manager::listAll() {
  uint64_t writes_seen = writeCount();
  auto entries = fs::ReadDir(dir_);
  if (!entries) return Err(entries.error());
  int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Err(SysError("open", dir_, errno));
  std::vector<std::shared_ptr<const Session>> all;
  for (const auto& e : *entries) {
    if (e.is_dir || !hasSuffix(e.name, ".json") || hasSuffix(e.name, ".meta.json")) continue;
    std::string id = e.name.substr(0, e.name.size() - 5);
    if (!ValidID(id)) continue;
    auto s = readIndex(dir_fd, id, writes_seen);
    if (!s) s = repair(id);
    if (s) all.push_back(std::move(s));
  }
  ::close(dir_fd);
  forgetUnlisted(all);
  return all;
}

Result<std::vector<Session>> Manager::List() { return ListPage(std::nullopt, kListLimit); }

Result<std::vector<Session>> Manager::ListPage(const std::optional<ListCursor>& after,
                                               size_t limit) {
  auto all = listAll();
  if (!all) return Err(all.error());
  if (after) std::erase_if(*all, [&](const auto& s) { return !pastCursor(*after, *s); });
  size_t n = std::min(all->size(), limit);
  std::partial_sort(all->begin(), all->begin() + n, all->end(),
                    [](const auto& a, const auto& b) { return listOrder(*a, *b); });
  std::vector<Session> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*(*all)[i]);
  return out;
}

void Manager::forgetUnlisted(const std::vector<std::shared_ptr<const Session>>& listed) {
  std::lock_guard lock(index_mu_);
  if (index_.size() <= listed.size()) return;  // nothing was removed behind our back
  std::unordered_set<std::string_view> ids;
  for (const auto& s : listed) ids.insert(s->id);
  std::erase_if(index_, [&](const auto& kv) { return !ids.contains(kv.first); });
}

}  // namespace velk::store
