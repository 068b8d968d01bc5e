#include "server/stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velk::server {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(250);

// Shared by the turn's thread (producer) and the connection's thread (writer).
struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  struct Pending {
    std::string text;
    bool written = false;
    Status result;
  };
  std::deque<std::shared_ptr<Pending>> queue;
  bool run_done = false;
  bool closed = false;  // the connection is gone or finished: emits fail at once
  Context ctx;
  std::thread runner;

  explicit Relay(Context c) : ctx(std::move(c)) {}

  // Called on the turn's thread: queue the event and wait until it was written.
  Status emit(std::string text) {
    auto p = std::make_shared<Pending>();
    p->text = std::move(text);
    std::unique_lock lock(mu);
    if (closed) return Err(ErrorKind::kClosed, "event stream closed");
    queue.push_back(p);
    cv.notify_all();
    cv.wait(lock, [&] { return p->written || closed; });
    if (!p->written) return Err(ErrorKind::kClosed, "event stream closed");
    return p->result;
  }

  void close() {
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
  w.set_header("Connection", "keep-alive");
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
      if (!relay->queue.empty()) {
        auto p = relay->queue.front();
        relay->queue.pop_front();
        lock.unlock();
        bool ok = sink.write(p->text.data(), p->text.size());
        lock.lock();
        p->written = true;
        if (!ok) p->result = Err(ErrorKind::kClosed, "write event: connection closed");
        relay->cv.notify_all();
        if (!ok) {
          relay->closed = true;
          lock.unlock();
          relay->ctx.Cancel();
          return false;
        }
        continue;
      }
      if (relay->run_done) {
        lock.unlock();
        sink.done();
        return true;
      }
      if (!relay->cv.wait_for(lock, kProbeInterval,
                              [&] { return !relay->queue.empty() || relay->run_done; })) {
        lock.unlock();
        bool alive = sink.is_writable();
        lock.lock();
        if (!alive) {
          relay->closed = true;
          relay->cv.notify_all();
          lock.unlock();
          relay->ctx.Cancel();
          return false;
        }
      }
    }
  };
  // Runs when the response is destroyed, whatever happened: the turn is stopped (if
  // it still runs) and joined, so no thread outlives its connection.
  auto release = [relay](bool) {
    relay->close();
    relay->ctx.Cancel();
    if (relay->runner.joinable()) relay->runner.join();
  };
  w.set_chunked_content_provider("text/event-stream; charset=utf-8", provider, release);
}

}  // namespace velk::server
