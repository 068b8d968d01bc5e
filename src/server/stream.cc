#include "server/stream.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velk::server {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(250);

// Events queued by a turn and not yet written are held up to this size; a turn
// that gets ahead of a slow connection waits for it.
constexpr size_t kMaxPending = 256 * 1024;

// Shared by the turn's thread (producer) and the connection's thread (writer).
struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;  // events queued and not yet written, in order
  bool run_done = false;
  bool closed = false;  // the connection is gone or finished: emits fail at once
  Context ctx;
  std::thread runner;

  explicit Relay(Context c) : ctx(std::move(c)) {}

  // Called on the turn's thread: queue the event. The writer takes everything queued
  // in one write, so a fast turn costs one hand-over per batch rather than two
  // thread switches per event. A failed write closes the relay and cancels the turn,
  // and every later emit fails.
  Status emit(const std::string& text) {
    if (ctx.Done()) return Err(ErrorKind::kClosed, "event stream closed");
    std::unique_lock lock(mu);
    if (pending.size() >= kMaxPending)
      cv.wait(lock, [&] { return pending.size() < kMaxPending || closed; });
    if (closed) return Err(ErrorKind::kClosed, "event stream closed");
    bool was_empty = pending.empty();
    pending += text;
    if (was_empty) cv.notify_all();  // the writer waits only on an empty queue
    return {};
  }

  // The connection is gone or finished: the turn is cancelled, and from that moment
  // every emit fails (an emit that fails always meets a cancelled token).
  void hangUp() {
    ctx.Cancel();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

}  // namespace

std::string formatEvent(const std::string& type, const OJson& payload) {
  return "event: " + type + "\ndata: " + Dump(payload) + "\n\n";
}

void streamRun(Response& w, const Context& parent, const std::string& session_id, RunFn run) {
  auto relay = std::make_shared<Relay>(Context::WithCancel(parent));
  w.status = 200;
  w.set_header("Cache-Control", "no-store");
  // No "Connection" header of our own: the HTTP library states the connection's
  // fate itself ("Keep-Alive: ..." while it stays open, "Connection: close" on its
  // last request), and a second value would contradict it.
  w.set_header("X-Accel-Buffering", "no");

  auto provider = [relay, session_id, run = std::move(run)](size_t, httplib::DataSink& sink) {
    // The first call starts the turn: the status and headers are on the wire by now.
    if (!relay->runner.joinable()) {
      relay->runner = std::thread([relay, session_id, run] {
        auto emit = [&](const std::string& type, const OJson& payload) {
          return relay->emit(formatEvent(type, payload));
        };
        (void)emit("ready", OJson{{"session_id", session_id}});
        Status st = run(relay->ctx, emit);
        if (!st && !IsCancelled(st.error()))
          (void)emit("error", OJson{{"message", st.error().message}});
        (void)emit("end", OJson::object());
        std::lock_guard lock(relay->mu);
        relay->run_done = true;
        relay->cv.notify_all();
      });
    }
    std::unique_lock lock(relay->mu);
    for (;;) {
      if (!relay->pending.empty()) {
        std::string out;
        out.swap(relay->pending);
        if (out.size() >= kMaxPending) relay->cv.notify_all();  // a full queue has room again
        lock.unlock();
        if (!sink.write(out.data(), out.size())) {
          relay->hangUp();
          return false;
        }
        lock.lock();
        continue;
      }
      if (relay->run_done) {
        lock.unlock();
        sink.done();
        return true;
      }
      if (!relay->cv.wait_for(lock, kProbeInterval,
                              [&] { return !relay->pending.empty() || relay->run_done; })) {
        lock.unlock();
        if (!sink.is_writable()) {
          relay->hangUp();
          return false;
        }
        lock.lock();
      }
    }
  };
  // Runs when the response is destroyed, whatever happened: the turn is stopped (if
  // it still runs) and joined, so no thread outlives its connection.
  auto release = [relay](bool) {
    relay->hangUp();
    if (relay->runner.joinable()) relay->runner.join();
  };
  w.set_chunked_content_provider("text/event-stream; charset=utf-8", provider, release);
}

}  // namespace velk::server
