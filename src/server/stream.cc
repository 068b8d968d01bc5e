#include "server/stream.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velk::server {

namespace {

// Events queued by a turn and not yet written are held up to this size; a turn
// that gets ahead of a slow connection waits for it.
constexpr size_t kMaxPending = 256 * 1024;

// The turn's side (producer) and the connection's side (the server pulls pieces).
class Relay : public BodySource {
 public:
  Relay(Context ctx, std::string session_id, RunFn run)
      : ctx_(std::move(ctx)), session_id_(std::move(session_id)), run_(std::move(run)) {}
  ~Relay() override { stopAndJoin(); }

  void Start() override {
    std::lock_guard lock(mu_);
    if (closed_ || runner_.joinable()) return;
    runner_ = std::thread([this] { runTurn(); });
  }

  void Pull(Ready ready) override {
    std::unique_lock lock(mu_);
    if (!pending_.empty()) {
      std::string out;
      out.swap(pending_);
      cv_.notify_all();  // a full queue has room again
      lock.unlock();
      ready(std::move(out), false);
      return;
    }
    if (run_done_ || closed_) {
      lock.unlock();
      ready("", true);
      return;
    }
    waiter_ = std::move(ready);
  }

  void Release() override { stopAndJoin(); }

 private:
  void runTurn() {
    auto emit = [this](const std::string& type, const OJson& payload) {
      return push(formatEvent(type, payload));
    };
    (void)emit("ready", OJson{{"session_id", session_id_}});
    Status st = run_(ctx_, emit);
    if (!st && !IsCancelled(st.error()))
      (void)emit("error", OJson{{"message", st.error().message}});
    (void)emit("end", OJson::object());
    Ready ready;
    {
      std::lock_guard lock(mu_);
      run_done_ = true;
      ready = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (ready) ready("", true);
  }

  // Queues an event; hands everything queued to a waiting writer at once, so a fast
  // turn costs one hand-over per batch rather than one per event.
  Status push(const std::string& text) {
    if (ctx_.Done()) return Err(ErrorKind::kClosed, "event stream closed");
    std::unique_lock lock(mu_);
    if (pending_.size() >= kMaxPending)
      cv_.wait(lock, [&] { return pending_.size() < kMaxPending || closed_; });
    if (closed_) return Err(ErrorKind::kClosed, "event stream closed");
    if (waiter_) {
      Ready ready = std::move(waiter_);
      waiter_ = nullptr;
      lock.unlock();
      ready(text, false);
      return {};
    }
    pending_ += text;
    return {};
  }

  // The connection is gone or finished: the turn is cancelled, and from that moment
  // every emit fails (an emit that fails always meets a cancelled token). The turn's
  // thread is joined, so no turn outlives its connection.
  void stopAndJoin() {
    ctx_.Cancel();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiter_ = nullptr;
      cv_.notify_all();
    }
    if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
  }

  Context ctx_;
  const std::string session_id_;
  RunFn run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;  // events queued and not yet taken, in order
  Ready waiter_;         // the writer waiting for the next piece
  bool run_done_ = false;
  bool closed_ = false;
  std::thread runner_;
};

}  // namespace

std::string formatEvent(const std::string& type, const OJson& payload) {
  return "event: " + type + "\ndata: " + Dump(payload) + "\n\n";
}

void streamRun(Response& w, const Context& parent, const std::string& session_id, RunFn run) {
  w.status = 200;
  w.set_header("Cache-Control", "no-store");
  // The engine keeps this while the connection stays open and says "close" instead
  // on a connection's last answer.
  w.set_header("Connection", "keep-alive");
  w.set_header("X-Accel-Buffering", "no");
  w.set_stream("text/event-stream; charset=utf-8",
               std::make_shared<Relay>(Context::WithCancel(parent), session_id, std::move(run)));
}

}  // namespace velk::server
