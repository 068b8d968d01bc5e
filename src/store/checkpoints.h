// Checkpoints: the state of each workspace file before a turn's tools first changed
// it, so that the turn's file changes can be undone.
//
// Per session, under <data>/checkpoints/<session id>/: objects/<sha-256> holds file
// contents by their hash, and index.jsonl is an append-only log of records (one JSON
// object a line): a file's before-state for a turn, a folder the turn created, the
// state a change left behind, and the moving of a turn's records to another message
// (a regeneration). A before-state is on the disk (contents, then its record, both
// flushed) before Before returns, so a crash at any point leaves records whose
// contents can be restored; a torn last line is skipped when the log is read.
//
// Turns are named by the id of the user message that started them. Paths are
// relative to the workspace the tool wrote in; whoever restores them confines them
// again to the workspace of that moment.
//
// Threads: every method may be called from any thread; one lock serialises them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/error.h"

namespace velk::store {

// Files larger than this are recorded without their contents and cannot be restored.
inline constexpr int64_t kCheckpointMaxBytes = 10 << 20;

// The state of one file at one moment.
struct FileState {
  bool exists = false;
  bool too_large = false;  // existed with more than kCheckpointMaxBytes; no contents kept
  uint32_t mode = 0;       // permission bits
  int64_t size = 0;
  std::string hash;  // hex SHA-256 of the contents (empty when absent or too large)
  // What stat showed, so a file that was not touched since need not be read again.
  uint64_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  bool operator==(const FileState&) const = default;
};

struct CheckpointFile {
  std::string root;  // the workspace folder the tool wrote in
  std::string path;  // relative to root, "/" between elements
  FileState before;
  std::optional<FileState> after;  // the state the turn's last change left
};

// A folder a turn's tool created.
struct CheckpointDir {
  std::string root;
  std::string path;
  bool operator==(const CheckpointDir&) const = default;
};

struct Checkpoint {
  std::string message_id;
  std::vector<CheckpointFile> files;  // in the order of their first change
  std::vector<CheckpointDir> dirs;    // in the order of their creation, outermost first
};

// Reads the state of the file at `at` (a name in an open folder, or a path) without
// following a final link (a link, folder or other non-regular file is reported with
// exists set and an empty hash). hash: also read the contents and hash them (regular
// files only). Contents over kCheckpointMaxBytes are hashed but marked too_large.
// *contents, when given, receives the bytes read (not for too_large files).
Result<FileState> ReadFileState(const fs::At& at, bool hash, std::string* contents = nullptr);
// Whether the file at `at` is still as `want` describes it: its stat matches, or its
// contents and mode do.
bool Unchanged(const fs::At& at, const FileState& want);

class Checkpoints {
 public:
  // dir is <data>/checkpoints; it is created when the first record is written.
  explicit Checkpoints(std::string dir) : dir_(std::move(dir)) {}

  // Records the state of the file at `at` (path rel in the workspace folder root)
  // before the turn of message_id first changes it, and the folders (paths in root)
  // the change is about to create. A file already recorded for that turn keeps its
  // first state. Returns when everything is on the disk; the tool must not write
  // otherwise.
  Status Before(const std::string& session_id, const std::string& message_id,
                const std::string& root, const std::string& rel, const fs::At& at,
                const std::vector<std::string>& new_dirs);
  // Records the state the change left at `at`: its stat, and the hash of `written`
  // (the bytes the tool wrote) when given, else of the file as read.
  Status After(const std::string& session_id, const std::string& message_id,
               const std::string& root, const std::string& rel, const fs::At& at,
               const std::string* written = nullptr);
  // Moves the records of message `from` to message `to`, keeping the earlier
  // before-states (a regeneration runs the same request under a new message id).
  Status Rekey(const std::string& session_id, const std::string& from, const std::string& to);
  // The session's checkpoints in the order their turns first recorded something.
  Result<std::vector<Checkpoint>> List(const std::string& session_id);
  // The contents with this hash, checked against it.
  Result<std::string> Contents(const std::string& session_id, const std::string& hash);
  // Drops the records of these turns and the contents nothing refers to any more.
  Status Drop(const std::string& session_id, const std::set<std::string>& message_ids);
  // Drops the file records of these turns that keep does not hold on to, and the turns
  // left without any, then the contents nothing refers to any more.
  Status DropFiles(const std::string& session_id, const std::set<std::string>& message_ids,
                   const std::function<bool(const CheckpointFile&)>& keep);

  // Notes, on the disk, the temporary files (paths relative to the workspace folder
  // root) that a rewind of the session is about to create there, so that a rewind
  // killed half-way can be cleaned up after. Replaces an earlier note.
  Status NoteTemps(const std::string& session_id, const std::string& root,
                   const std::vector<std::string>& temps);
  // Removes the noted temporary files that are still there, then the note.
  void CleanLeftovers(const std::string& session_id);
  // CleanLeftovers for every session that has a note (at start).
  void SweepLeftovers();

  // Removes all checkpoints of the session; later records for it are refused.
  Status Remove(const std::string& session_id);

 private:
  struct Log {
    std::vector<Checkpoint> turns;
    bool torn = false;  // the file does not end with a line feed
  };
  std::string sessionDir(const std::string& sid) const;
  Result<Log*> load(const std::string& sid);
  Status append(const std::string& sid, Log& log, const std::string& lines, bool sync);
  Status rewrite(const std::string& sid, Log& log);

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, Log> logs_;
  std::set<std::string> removed_;
};

}  // namespace velk::store
