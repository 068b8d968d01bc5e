// The runs in progress, owned by VELK rather than by the HTTP request that started
// them: each run keeps its cancellation token, its open permission request and a
// log of its events with sequence numbers, so that any number of event streams can
// attach to it, leave and come back, and a run goes on when its starter goes away.
//
// Wire form. Every event a stream carries is written as
//     id: <seq>\nevent: <type>\ndata: <json>\n\n
// seq counts the events of one run from 1 ("ready" is 1) and grows by one per event.
// A run's events: "ready" {"session_id", "started"}, then the agent's events
// ("message", "session", "assistant", "delta", "reasoning", "assistant_done", "tool",
// "permission", "tool_result", "done"), plus "permission_resolved" {"id", "allow"}
// when an open permission request stops waiting (the first answer from any tab;
// allow false also when it timed out or the run was stopped), then "error"
// {"message"} when the run failed other than by a stop, and "end" {} last.
//
// HTTP surface (server side):
//   POST /api/sessions/{id}/messages, /regenerate: start a run and stream it from
//     seq 1. Closing that connection does not stop the run; only POST .../cancel, a
//     deletion, Quit and shutdown do. A session that runs already gets 200 with
//     "ready", "error" {"message": "this session is already running"} and "end",
//     without id lines (regenerate answers 409 first, as before); 429 "too many event
//     streams" when every run stream is taken.
//   GET /api/sessions/{id}/events[?after=N]: attach. N comes from "after" or else
//     the "Last-Event-ID" header; absent means 0. 204 when the session has no run.
//     400 "after must be a whole number" for a bad N. 429 "too many event streams"
//     past the limits below. The answer replays what came after N, then goes live
//     until "end".
//   GET /api/runs: {"runs": [{"session_id", "state": "running"|"waiting",
//     "started" (RFC 3339), "seq" (last seq written)}]} ordered by start.
//   GET /api/events: the page-wide stream (no id lines). First "runs" {"runs": [...]}
//     as GET /api/runs answers, then live: "run" {"session_id", "state"} with state
//     "started", "waiting" (a permission request opened), "running" (it was
//     answered), "finished", "failed" or "stopped"; and "sessions" {"session_id",
//     "change"} with change "created", "renamed", "deleted" or "saved" (a message of
//     it was saved).
//
// Replay. The log keeps only the events since the last saved message ("message",
// "assistant_done" and "tool_result" each mark a save) and folds "delta" and
// "reasoning" into the text of the message being streamed, so a run's memory stays
// bounded however long it streams. A replay after N is either
//   - plain: when every event after N is still held one by one, exactly those
//     events, with their own ids; or
//   - a snapshot: one event
//       id: <S>\nevent: snapshot\ndata: {"message": {"id","content","reasoning"}|null,
//                     "permission": <the open "permission" payload>|null,
//                     "session": <the Session record as saved>|null,
//                     "state": "running"|"waiting"}
//     standing for everything up to S (the last seq at that moment): the session as
//     stored (it holds every message saved so far, the title included), the assistant
//     message being streamed and not yet saved (its "assistant" event seen, its
//     "assistant_done" not yet) and the permission request waiting for an answer.
//     Only events after S follow. A page rebuilds its view from it: messages from
//     "session", then the streaming message, then the dialog.
//   An N beyond the run's last seq (an id from an earlier run of the session) gets
//   the snapshot too. Applying "message", "assistant_done" and "tool_result" by
//   message id (replace when present) keeps a view right whichever way it attached.
//
// Limits: 8 attached streams per run and 64 run streams in all (the POST that starts
// a run counts), 32 page-wide streams. A stream whose reader falls more than 1 MiB
// behind is cut (its answer ends without "end"; the page attaches again with
// Last-Event-ID); the run never waits for a reader.
//
// Threads: every method may be called from any thread. The registry's lock is held
// only for the table; each run's log has its own lock, held while an event is
// appended and handed to the streams' buffers (never across a write to a socket).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "base/json.h"
#include "base/time.h"

namespace velk::agent {

inline constexpr size_t kMaxStreamsPerRun = 8;
inline constexpr size_t kMaxRunStreams = 64;
inline constexpr size_t kMaxPageStreams = 32;
// How far a stream's reader may fall behind before its stream is cut.
inline constexpr size_t kMaxBehind = 1 << 20;

// One attached stream's queue: the events in wire form that its connection has not
// taken yet. The run appends; the connection takes.
class EventQueue {
 public:
  using Ready = std::function<void(std::string piece, bool done)>;
  // Hands what is queued to ready at once, or keeps ready until something comes;
  // done when the stream has ended (the run ended, or the reader was cut) and
  // nothing is left. ready is called exactly once, without the queue's lock.
  void Pull(Ready ready);
  // The connection is gone: nothing more is queued.
  void Close();

  // Run side. Gives false when the queue is closed or its reader was cut for falling
  // too far behind (the stream is then dropped).
  bool Push(const std::string& text);
  // Queues a replay whatever its size: the reader is measured from what follows it.
  void Preload(const std::string& text);
  // The run ended: the stream ends once the queue is empty.
  void Finish();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::string pending_;
  size_t slack_ = 0;  // the part of pending_ that is a replay
  Ready waiter_;
  bool finished_ = false;
  bool closed_ = false;
};

// One run in progress.
class LiveRun {
 public:
  // listed: shown in the runs list and to the page-wide streams, and open to
  // attaching; a rewind holds its session without being listed.
  LiveRun(std::string session_id, Context ctx, Time started, bool listed);

  const std::string& SessionID() const { return session_id_; }
  const Context& Ctx() const { return ctx_; }
  Time Started() const { return started_; }
  bool Listed() const { return listed_; }

  // Appends an event and hands it to every attached stream. Never blocks on a
  // reader: one that is too far behind is cut.
  void Append(const std::string& type, const OJson& payload);
  // Held by the run from before a save of its session until the event that tells of
  // it is appended, and by a snapshot while it reads the session file, so the two
  // always agree.
  std::mutex& SaveLock() { return save_mu_; }

  struct Info {
    std::string state;  // "running" or "waiting"
    uint64_t seq = 0;
  };
  Info Status() const;

  // Attaches a stream: queues the replay after `after` and every later event. When a
  // snapshot is needed, load_session gives the session as stored, in JSON text ("" or
  // "null" when it cannot be read). A run that has ended gives its replay and ends
  // the stream.
  void Attach(uint64_t after, const std::shared_ptr<EventQueue>& q,
              const std::function<std::string()>& load_session);
  size_t Streams() const;
  // Ends every attached stream after what it has queued.
  void FinishStreams();
  // The lock that marks the session as running for other VELK processes; the run
  // holds it until it is unregistered.
  void Hold(FileLock lock) { held_ = std::move(lock); }
  void Release() { held_.Release(); }

 private:
  struct Logged {
    uint64_t seq;
    std::string wire;
  };
  bool plainReplay(uint64_t after) const;

  const std::string session_id_;
  const Context ctx_;
  const Time started_;
  const bool listed_;
  std::mutex save_mu_;
  mutable std::mutex mu_;  // guards everything below
  uint64_t seq_ = 0;
  std::vector<Logged> log_;  // events since the last saved message, deltas left out
  uint64_t base_ = 1;        // seq of the first event log_ may hold
  // The message being streamed: its id, its text and reasoning so far, and the seq
  // of the last delta folded into them (0 when none).
  std::optional<std::string> streaming_id_;
  std::string content_, reasoning_;
  uint64_t folded_ = 0;
  OJson permission_;  // the open request's payload, or null
  std::list<std::shared_ptr<EventQueue>> streams_;
  bool ended_ = false;
  FileLock held_;
};

// The table of runs by session, the page-wide streams, and the limits.
class RunRegistry {
 public:
  // Registers a run of the session: the one place where a run is admitted, so that
  // whatever must guard a run (a lock shared with other processes) goes here.
  // Errors: "this session is already running" (kExists), "VELK is shutting down".
  // The run's token is a child of parent.
  Result<std::shared_ptr<LiveRun>> Register(const std::string& session_id, const Context& parent,
                                            bool listed = true);
  // What Register takes besides the table entry: a lock shared with other processes
  // on the same data folder. Its error refuses the run. Set before the first run.
  void SetClaim(std::function<Result<FileLock>(const std::string&)> claim) {
    claim_ = std::move(claim);
  }
  // Removes the run, then logs its "end" (a listed run), tells the page-wide streams how it ended
  // ("finished", "failed" or "stopped") and ends its streams.
  // error: the failure's message, logged as "error" before "end" ("" for none).
  void Unregister(const std::shared_ptr<LiveRun>& run, const std::string& outcome,
                  const std::string& error = "");

  // The session's run, listed or not; null when none.
  std::shared_ptr<LiveRun> Find(const std::string& session_id) const;
  std::vector<std::shared_ptr<LiveRun>> All() const;  // the listed ones, by start
  // The runs list as GET /api/runs answers it.
  OJson List() const;

  // Admits one more run stream (false past the limits); ReleaseStream gives it back.
  // run: the run it attaches to, or null for the first stream of a run not started
  // yet.
  bool AcquireStream(const LiveRun* run);
  void ReleaseStream();

  // Page-wide stream: a queue that receives "runs" now and every later "run" and
  // "sessions" event; nothing when the limit is reached.
  std::shared_ptr<EventQueue> Watch();
  // Sends a page-wide event to every page-wide stream.
  void Publish(const std::string& type, const OJson& payload);
  void RunState(const std::string& session_id, const std::string& state);
  void SessionsChanged(const std::string& session_id, const std::string& change);

  // Refuses new runs, cancels every run and waits up to grace for them to end.
  // Gives true when all ended in time.
  bool Shutdown(std::chrono::milliseconds grace);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<LiveRun>> runs_;
  size_t run_streams_ = 0;
  std::list<std::weak_ptr<EventQueue>> watchers_;
  bool shutting_down_ = false;
  std::function<Result<FileLock>(const std::string&)> claim_;
};

// An event in its wire form; seq 0 writes no id line.
std::string WireEvent(uint64_t seq, const std::string& type, const OJson& payload);

}  // namespace velk::agent
