// The run registry: runs by session, their event logs, the streams attached to them
// and the page-wide streams.
#include "agent/runs.h"

#include <algorithm>

namespace velk::agent {

namespace {

bool isSave(const std::string& type) {
  return type == "message" || type == "assistant_done" || type == "tool_result";
}

std::string textOf(const OJson& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string WireEvent(uint64_t seq, const std::string& type, const OJson& payload) {
  std::string out;
  if (seq) out = "id: " + std::to_string(seq) + "\n";
  return out + "event: " + type + "\ndata: " + Dump(payload) + "\n\n";
}

// --- EventQueue ---

void EventQueue::Pull(Ready ready) {
  std::unique_lock lock(mu_);
  if (!pending_.empty()) {
    std::string out;
    out.swap(pending_);
    slack_ = 0;
    lock.unlock();
    ready(std::move(out), false);
    return;
  }
  if (finished_ || closed_) {
    lock.unlock();
    ready("", true);
    return;
  }
  waiter_ = std::move(ready);
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  waiter_ = nullptr;
  pending_.clear();
  pending_.shrink_to_fit();
}

bool EventQueue::Push(const std::string& text) {
  std::unique_lock lock(mu_);
  if (closed_ || finished_) return false;
  if (waiter_) {
    Ready ready = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    ready(text, false);
    return true;
  }
  // Judged by what was waiting before this event: one large event (a long answer's
  // "done") must not cut a reader that keeps up.
  const bool behind = pending_.size() > kMaxBehind + slack_;
  pending_ += text;
  if (behind) {
    // The reader does not keep up: its stream ends after what it has taken, and it
    // attaches again from the last id it saw. The run never waits for it.
    pending_.clear();
    pending_.shrink_to_fit();
    finished_ = true;
    return false;
  }
  return true;
}

void EventQueue::Preload(const std::string& text) {
  std::unique_lock lock(mu_);
  if (closed_ || finished_) return;
  if (waiter_) {
    Ready ready = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    ready(text, false);
    return;
  }
  pending_ += text;
  slack_ += text.size();
}

void EventQueue::Finish() {
  std::unique_lock lock(mu_);
  finished_ = true;
  if (waiter_ && pending_.empty()) {
    Ready ready = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    ready("", true);
  }
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_ || finished_;
}

// --- LiveRun ---

LiveRun::LiveRun(std::string session_id, Context ctx, Time started, bool listed)
    : session_id_(std::move(session_id)),
      ctx_(std::move(ctx)),
      started_(started),
      listed_(listed) {}

void LiveRun::Append(const std::string& type, const OJson& payload) {
  std::lock_guard lock(mu_);
  const uint64_t seq = ++seq_;
  std::string wire = WireEvent(seq, type, payload);
  bool keep = true;
  if (type == "delta" || type == "reasoning") {
    // Folded into the streamed message's text: a replay sends that text whole.
    if (streaming_id_ && *streaming_id_ == textOf(payload, "id")) {
      (type == "delta" ? content_ : reasoning_) += textOf(payload, "text");
      folded_ = seq;
      keep = false;
    }
  } else if (type == "assistant") {
    streaming_id_ = textOf(payload, "id");
    content_.clear();
    reasoning_.clear();
    folded_ = 0;
  } else if (isSave(type)) {
    // What came before is in the session file now.
    log_.clear();
    log_.shrink_to_fit();
    base_ = seq;
    if (type == "assistant_done") {
      streaming_id_.reset();
      std::string().swap(content_);
      std::string().swap(reasoning_);
      folded_ = 0;
    }
  } else if (type == "permission") {
    permission_ = payload;
  } else if (type == "permission_resolved") {
    permission_ = nullptr;
  }
  if (keep) log_.push_back({seq, wire});
  for (auto it = streams_.begin(); it != streams_.end();) {
    if ((*it)->Push(wire))
      ++it;
    else
      it = streams_.erase(it);
  }
}

LiveRun::Info LiveRun::Status() const {
  std::lock_guard lock(mu_);
  return {permission_.is_null() ? "running" : "waiting", seq_};
}

bool LiveRun::plainReplay(uint64_t after) const {
  return after + 1 >= base_ && after <= seq_ && folded_ <= after;
}

void LiveRun::Attach(uint64_t after, const std::shared_ptr<EventQueue>& q,
                     const std::function<std::string()>& load_session) {
  {
    std::lock_guard lock(mu_);
    if (plainReplay(after)) {
      std::string replay;
      for (const auto& e : log_)
        if (e.seq > after) replay += e.wire;
      if (!replay.empty()) q->Preload(replay);
      if (ended_)
        q->Finish();
      else
        streams_.push_back(q);
      return;
    }
  }
  // A snapshot: the session as saved, read while no save can come between the file
  // and the log.
  std::lock_guard save(save_mu_);
  std::string session = load_session ? load_session() : "null";
  if (session.empty()) session = "null";
  std::lock_guard lock(mu_);
  OJson message = nullptr;
  if (streaming_id_) {
    message = OJson::object();
    message["content"] = content_;
    message["id"] = *streaming_id_;
    message["reasoning"] = reasoning_;
  }
  // Written by hand around the session's own text, so a long chat is not turned into
  // a tree again; keys in sorted order like every small object.
  std::string data = "{\"message\":" + Dump(message) + ",\"permission\":" + Dump(permission_) +
                     ",\"session\":" + session + ",\"state\":\"" +
                     (permission_.is_null() ? "running" : "waiting") + "\"}";
  q->Preload("id: " + std::to_string(seq_) + "\nevent: snapshot\ndata: " + data + "\n\n");
  if (ended_)
    q->Finish();
  else
    streams_.push_back(q);
}

size_t LiveRun::Streams() const {
  std::lock_guard lock(mu_);
  return std::count_if(streams_.begin(), streams_.end(),
                       [](const auto& q) { return !q->Closed(); });
}

void LiveRun::FinishStreams() {
  std::list<std::shared_ptr<EventQueue>> streams;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    streams.swap(streams_);
  }
  for (auto& q : streams) q->Finish();
}

// --- RunRegistry ---

Result<std::shared_ptr<LiveRun>> RunRegistry::Register(const std::string& session_id,
                                                       const Context& parent, bool listed) {
  std::shared_ptr<LiveRun> run;
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return Err(ErrorKind::kCancelled, "VELK is shutting down");
    if (runs_.count(session_id)) return Err(ErrorKind::kExists, "this session is already running");
    run = std::make_shared<LiveRun>(session_id, Context::WithCancel(parent), Now(), listed);
    runs_[session_id] = run;
  }
  // Within this process the table decides; the lock tells other processes (a page's
  // server, a command-line run) and refuses a session one of them runs.
  if (claim_) {
    auto held = claim_(session_id);
    if (!held) {
      run->Ctx().Cancel();
      std::lock_guard lock(mu_);
      runs_.erase(session_id);
      cv_.notify_all();
      return Err(held.error());
    }
    run->Hold(std::move(*held));
  }
  if (listed) RunState(session_id, "started");
  return run;
}

void RunRegistry::Unregister(const std::shared_ptr<LiveRun>& run, const std::string& outcome,
                             const std::string& error) {
  run->Ctx().Cancel();
  // Let go across processes first: once the table no longer holds the session, a new
  // run of this process may take the lock at once.
  run->Release();
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(run->SessionID());
    if (it != runs_.end() && it->second == run) runs_.erase(it);
    cv_.notify_all();
  }
  // "error" and "end" go out only once the session is free again: a client that sends
  // its next message on seeing them must not find the session still running.
  if (!error.empty()) run->Append("error", OJson{{"message", error}});
  if (run->Listed()) run->Append("end", OJson::object());
  run->FinishStreams();
  if (run->Listed()) RunState(run->SessionID(), outcome);
}

std::shared_ptr<LiveRun> RunRegistry::Find(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(session_id);
  return it == runs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<LiveRun>> RunRegistry::All() const {
  std::vector<std::shared_ptr<LiveRun>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, run] : runs_)
      if (run->Listed()) all.push_back(run);
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a->Started().Nanos() < b->Started().Nanos();
  });
  return all;
}

OJson RunRegistry::List() const {
  OJson list = OJson::array();
  for (const auto& run : All()) {
    auto info = run->Status();
    OJson item = OJson::object();
    item["seq"] = info.seq;
    item["session_id"] = run->SessionID();
    item["started"] = FormatRFC3339(run->Started());
    item["state"] = info.state;
    list.push_back(std::move(item));
  }
  return list;
}

bool RunRegistry::AcquireStream(const LiveRun* run) {
  std::lock_guard lock(mu_);
  if (run_streams_ >= kMaxRunStreams) return false;
  if (run && run->Streams() >= kMaxStreamsPerRun) return false;
  ++run_streams_;
  return true;
}

void RunRegistry::ReleaseStream() {
  std::lock_guard lock(mu_);
  if (run_streams_) --run_streams_;
}

std::shared_ptr<EventQueue> RunRegistry::Watch() {
  OJson first = OJson::object();
  first["runs"] = List();
  std::lock_guard lock(mu_);
  watchers_.remove_if([](const auto& w) {
    auto q = w.lock();
    return !q || q->Closed();
  });
  if (watchers_.size() >= kMaxPageStreams) return nullptr;
  auto q = std::make_shared<EventQueue>();
  q->Push(WireEvent(0, "runs", first));
  watchers_.push_back(q);
  return q;
}

void RunRegistry::Publish(const std::string& type, const OJson& payload) {
  std::string wire = WireEvent(0, type, payload);
  std::lock_guard lock(mu_);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    auto q = it->lock();
    if (q && q->Push(wire))
      ++it;
    else
      it = watchers_.erase(it);
  }
}

void RunRegistry::RunState(const std::string& session_id, const std::string& state) {
  OJson j = OJson::object();
  j["session_id"] = session_id;
  j["state"] = state;
  Publish("run", j);
}

void RunRegistry::SessionsChanged(const std::string& session_id, const std::string& change) {
  OJson j = OJson::object();
  j["change"] = change;
  j["session_id"] = session_id;
  Publish("sessions", j);
}

bool RunRegistry::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<LiveRun>> all;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& [id, run] : runs_) all.push_back(run);
  }
  for (const auto& run : all) run->Ctx().Cancel();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, grace, [&] { return runs_.empty(); });
}

}  // namespace velk::agent
