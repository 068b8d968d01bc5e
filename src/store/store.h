// Chat sessions: the records of a conversation, their JSON form (the file format and
// also what the browser receives), and the Manager that keeps each session as
// sessions/<id>.json beside a small index record sessions/<id>.meta.json.
//
// Threads: a Manager may be used from any number of threads at once. Save and Delete
// are serialised by the store's one lock, held only for the file writes; Load and
// List do not take it (a session file is always replaced whole, so a reader sees the
// old or the new version). The store does not merge changes: each Save writes the
// whole record its caller holds, and the last one to start wins, even when an earlier
// one takes longer to encode. Session files are flushed to the disk before they
// replace the old ones. A Save after a Delete of the
// same session writes it again; callers that must keep a deletion final (a turn that
// runs while its session is deleted) save with Update instead.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/json.h"
#include "base/time.h"
#include "store/checkpoints.h"

namespace velk::store {

inline constexpr const char* kNewSessionTitle = "New session";

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model sent it
  std::string result;
  std::string error;
  std::string status;  // "running", "done" or "error"

  bool operator==(const ToolCall&) const = default;
};

struct Attachment {
  std::string id;  // identifier of the uploaded image
  std::string name;
  std::string mime;
  int64_t size = 0;

  bool operator==(const Attachment&) const = default;
};

struct Todo {
  std::string content;
  std::string status;

  bool operator==(const Todo&) const = default;
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  int64_t requests = 0;

  bool operator==(const Usage&) const = default;
};

struct Message {
  std::string id;
  std::string role;     // "user", "assistant" or "tool"
  std::string content;  // for a tool message its result, or "ERROR: " and the error
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string name;  // tool name, on tool messages
  std::vector<Attachment> attachments;
  Time created;

  bool operator==(const Message&) const = default;
};

// What stands in for the start of a long conversation: the model's summary of every
// message up to and including covered_through. A summary whose message is gone (a
// regeneration or rewind removed it) is dropped when the session is saved.
struct Summary {
  std::string covered_through;  // message id; empty = no summary
  std::string text;
  Time created;

  bool operator==(const Summary&) const = default;
};

struct Session {
  std::string id;
  std::string title;
  std::string workspace;
  Time created;
  Time updated;
  std::vector<Message> messages;
  std::vector<Todo> todos;
  Summary summary;  // optional: left out of the file when covered_through is empty
  Usage usage;
  int64_t message_count = 0;  // kept by Save
  std::string preview;        // kept by Save

  bool operator==(const Session&) const = default;
};

// JSON forms: keys in field order, keys left out when empty as the file format has it.
OJson ToJson(const ToolCall& c);
OJson ToJson(const Attachment& a);
OJson ToJson(const Todo& t);
OJson ToJson(const Usage& u);
OJson ToJson(const Summary& s);
OJson ToJson(const Message& m);
OJson ToJson(const Session& s);
// The text of Dump(ToJson(s), indent), written without building the tree: the fast
// form for whole sessions (files, answers).
std::string EncodeJson(const Session& s, int indent = 0);

// Lenient decoding: unknown keys are ignored, missing keys and null give the zero
// value (a missing message list an empty one), a value of the wrong type is an error.
Result<ToolCall> ToolCallFromJson(const Json& j);
Result<Attachment> AttachmentFromJson(const Json& j);
Result<Todo> TodoFromJson(const Json& j);
Result<Usage> UsageFromJson(const Json& j);
Result<Summary> SummaryFromJson(const Json& j);
// The index of the message a summary covers through, if the session has a summary and
// that message is still there.
std::optional<size_t> SummaryEnd(const Session& s);
Result<Message> MessageFromJson(const Json& j);
Result<Session> SessionFromJson(const Json& j);

// A fresh identifier: 16 lowercase hexadecimal characters from 8 random bytes.
std::string ID();
// Exactly 16 characters, each 0-9 or a-f. Guards every path built from an identifier.
bool ValidID(std::string_view id);
// A new, unsaved session: fresh id, "New session", created and updated now, no messages.
Session NewSession(const std::string& workspace);

// The session as a Markdown document (title, creation time, workspace, the user's and
// assistant's texts and each tool call with its arguments and result).
std::string ExportMarkdown(const Session& s);

// Where a page of the session list starts: after the entry with this updated time and
// identifier. The list is ordered by updated time, newest first, and sessions with
// the same time by identifier, greatest first, so (before, before_id) names one place
// exactly; an empty before_id starts after every session of that time.
struct ListCursor {
  Time before;
  std::string before_id;
};

// One session found by Search: its index fields, the message the text was found in
// ("" for the title) and the text around the first match, as plain text.
struct SearchHit {
  Session entry;
  std::string message_id;
  std::string snippet;
};

// The list's order: newer first, and for equal times the greater identifier first.
bool listOrder(const Session& a, const Session& b);
// Whether s comes after the cursor's place in that order.
bool pastCursor(const ListCursor& c, const Session& s);

class SearchCache;

class Manager {
 public:
  // Opens the store in data_dir, creating data_dir/sessions (0700) as needed.
  static Result<std::shared_ptr<Manager>> New(const std::string& data_dir);

  // Sets updated, message_count, preview and (while it is "New session") the title on
  // `s`, then writes the session file atomically and its index record.
  Status Save(Session& s);
  // Save of a session that is stored already: when its file is gone (deleted meanwhile)
  // nothing is written and the error is "session not found" (kNotFound). The check and
  // the writes are made under the store's lock, so no Delete comes between them.
  Status Update(Session& s);
  Result<Session> Load(const std::string& id);
  // Removes the index record and the session file; the latter's error is returned
  // (an unknown session gives the file system's not-found error).
  Status Delete(const std::string& id);
  // Whether the session file exists (false for an invalid id).
  bool Exists(const std::string& id) const;
  // Index fields of the 100 most recently updated sessions, newest first. A missing or
  // damaged index record is rebuilt by saving the session again (its updated time
  // becomes now; that entry carries the whole session). Unreadable sessions are left out.
  Result<std::vector<Session>> List();
  // Index fields of at most limit sessions that come after the cursor in the list's
  // order (all of them from the newest without a cursor). List is ListPage({}, 100).
  Result<std::vector<Session>> ListPage(const std::optional<ListCursor>& after, size_t limit);
  // Sessions whose title or user or assistant message text contains query (compared
  // with Unicode lower-casing), newest first, at most limit. The searchable text of
  // each session is kept in memory (up to a fixed budget) while its file is
  // unchanged; no store lock is held while files are read.
  Result<std::vector<SearchHit>> Search(std::string_view query, size_t limit);

  // Marks the session as being run by this process for every VELK process on the
  // same data folder, until the returned lock is released (or the process ends):
  // sessions/<id>.lock. Errors: "invalid session id" (kInvalid); "this session is
  // already running in another VELK process (held by process N)"
  // (kExists) while another holds it.
  Result<FileLock> LockRun(const std::string& id);
  // Whether some process (this one included) holds the session's run lock now.
  bool RunLocked(const std::string& id) const;

  static std::string ExportMarkdown(const Session& s) { return store::ExportMarkdown(s); }

  const std::string& Dir() const { return dir_; }
  // The checkpoints of the sessions' turns (<data>/checkpoints); Delete removes a
  // session's checkpoints with it.
  Checkpoints& CheckpointStore() { return *checkpoints_; }

 private:
  // One version of a file as stat shows it. Another program's rewrite changes it;
  // this store's own writes are tracked exactly (forget), not through it.
  struct FileStamp {
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // A decoded index record and the version of the file it was read from.
  struct IndexEntry {
    FileStamp stamp;
    std::shared_ptr<const Session> entry;
  };
  // A session ready to be written: the file's text and its index record.
  struct Encoded {
    std::string text;
    std::string meta;
    uint64_t order = 0;  // place among all saves, in the order of their updated times
  };

  Manager(std::string dir, std::string checkpoints)
      : dir_(std::move(dir)), checkpoints_(std::make_unique<Checkpoints>(std::move(checkpoints))) {}
  std::string file(const std::string& id) const;
  std::string metaFile(const std::string& id) const;
  // Sets the derived fields on s and encodes it.
  Encoded prepare(Session& s);
  // Writes both files, unless a save of the session prepared later has been written
  // already (then nothing is written: the later one wins). The caller holds mu_.
  Status write(const std::string& id, const Encoded& e);
  // Forgets the remembered index record of id after its files changed.
  void forget(const std::string& id);
  // How many writes and deletes this store has made.
  uint64_t writeCount();
  // The index record of id, remembered or read; nothing when it is missing or damaged.
  std::shared_ptr<const Session> readIndex(int dir_fd, const std::string& id, uint64_t writes_seen);
  // The index records of every session on disk, in no particular order.
  Result<std::vector<std::shared_ptr<const Session>>> listAll();
  // Drops remembered records of sessions that are no longer on disk.
  void forgetUnlisted(const std::vector<std::shared_ptr<const Session>>& listed);
  // Rebuilds the index record of id from its session file: a save of the loaded session,
  // skipped when the store wrote meanwhile. Nothing when the session cannot be loaded.
  std::shared_ptr<const Session> repair(const std::string& id);

  std::string dir_;  // the sessions folder
  std::unique_ptr<Checkpoints> checkpoints_;
  std::mutex mu_;  // serialises writers of the session files
  // Per session, the place in line of the save last written (under mu_).
  std::unordered_map<std::string, uint64_t> written_;
  std::mutex order_mu_;  // hands out the places in line
  uint64_t saves_ = 0;

  // Index records as last read, so that List reads only those that changed. A record
  // read while a save was under way is not kept (writes_ tells).
  std::mutex index_mu_;
  uint64_t writes_ = 0;  // writes and deletes so far
  std::unordered_map<std::string, IndexEntry> index_;

  std::shared_ptr<SearchCache> search_;  // the searchable text of sessions, by id
};

}  // namespace velk::store
