#include "server/stream.h"

namespace velk::server {

namespace {

// The connection's side of a queue.
class QueueSource : public BodySource {
 public:
  QueueSource(std::shared_ptr<agent::EventQueue> q, std::function<void()> on_release)
      : q_(std::move(q)), on_release_(std::move(on_release)) {}
  ~QueueSource() override { Release(); }

  void Start() override {}
  void Pull(Ready ready) override { q_->Pull(std::move(ready)); }
  void Release() override {
    q_->Close();
    if (auto fn = std::exchange(on_release_, nullptr)) fn();
  }

 private:
  std::shared_ptr<agent::EventQueue> q_;
  std::function<void()> on_release_;
};

void streamHeaders(Response& w) {
  w.status = 200;
  w.set_header("Cache-Control", "no-store");
  // No "Connection" header of our own: the server states the connection's fate
  // itself ("Connection: close" on its last answer), and a second value would
  // contradict it.
  w.set_header("X-Accel-Buffering", "no");
}

}  // namespace

void streamEvents(Response& w, std::shared_ptr<agent::EventQueue> q,
                  std::function<void()> on_release) {
  streamHeaders(w);
  w.set_stream("text/event-stream; charset=utf-8",
               std::make_shared<QueueSource>(std::move(q), std::move(on_release)));
}

void streamOnce(Response& w, const std::vector<std::pair<std::string, OJson>>& events) {
  auto q = std::make_shared<agent::EventQueue>();
  std::string text;
  for (const auto& [type, payload] : events) text += agent::WireEvent(0, type, payload);
  q->Preload(text);
  q->Finish();
  streamEvents(w, std::move(q));
}

}  // namespace velk::server
