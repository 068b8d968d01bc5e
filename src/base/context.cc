#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velk {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorKind reason = ErrorKind::kCancelled;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callback running right now (so Unregister can wait for it to finish).
  uint64_t running = 0;
  std::thread::id running_thread;
  std::shared_ptr<State> parent;
  uint64_t parent_reg = 0;
  // The time this context waits for in the timer's queue, if it has one.
  std::optional<Clock::time_point> timer_at;

  ~State();
};

// One thread ends contexts whose deadlines pass. It is started on first use.
struct ContextTimer {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue;

  static ContextTimer& Get() {
    static ContextTimer* t = [] {
      auto* timer = new ContextTimer;
      std::thread([timer] { timer->loop(); }).detach();
      return timer;
    }();
    return *t;
  }

  void add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu);
    queue.emplace(at, std::move(s));
    cv.notify_one();
  }

  // Drops the entries at `at` whose context is gone. A context with a long deadline
  // (a minute for an MCP exchange, longer for a tool) is mostly dropped well before
  // it; without this its entry, and the memory of its state that the entry's weak
  // reference holds, would stay until the deadline passed.
  void removeExpired(Clock::time_point at) {
    std::lock_guard lock(mu);
    auto [it, end] = queue.equal_range(at);
    while (it != end) it = it->second.expired() ? queue.erase(it) : std::next(it);
  }

  size_t pending() {
    std::lock_guard lock(mu);
    return queue.size();
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        cv.wait(lock);
        continue;
      }
      auto it = queue.begin();
      if (auto at = it->first; Clock::now() < at) {
        // A copy: the entry may be removed while this waits (its context dropped).
        cv.wait_until(lock, at);
        continue;
      }
      auto weak = it->second;
      queue.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) Context(s).finish(ErrorKind::kDeadlineExceeded);
      lock.lock();
    }
  }
};

Context::State::~State() {
  if (parent && parent_reg) {
    Context p(parent);
    p.Unregister(parent_reg);
  }
  // This state's own entry is expired by now (no owner is left), so it is among the
  // ones removed. The timer thread never holds its lock while it owns a state.
  if (timer_at) ContextTimer::Get().removeExpired(*timer_at);
}

size_t Context::PendingDeadlines() { return ContextTimer::Get().pending(); }

Context Context::Background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  s->parent = parent.s_;
  std::weak_ptr<State> weak = s;
  Context child(s);
  std::weak_ptr<State> parent_weak = parent.s_;
  uint64_t id = parent.OnDone([weak, parent_weak] {
    auto c = weak.lock();
    auto p = parent_weak.lock();
    if (!c || !p) return;
    ErrorKind why;
    {
      std::lock_guard lock(p->mu);
      why = p->reason;
    }
    Context(c).finish(why);
  });
  {
    std::lock_guard lock(s->mu);
    s->parent_reg = id;
  }
  return child;
}

Context Context::WithTimeout(const Context& parent, Duration d) {
  Context child = WithCancel(parent);
  auto at = Clock::now() + d;
  {
    std::lock_guard lock(child.s_->mu);
    if (!child.s_->deadline || at < *child.s_->deadline) child.s_->deadline = at;
    child.s_->timer_at = at;
  }
  ContextTimer::Get().add(at, child.s_);
  return child;
}

void Context::finish(ErrorKind kind) const {
  std::unique_lock lock(s_->mu);
  if (s_->done) return;
  s_->done = true;
  s_->reason = kind;
  s_->cv.notify_all();
  // Callbacks stay in the table until the moment each one starts, so an Unregister
  // before that removes it for good, and one after it waits for it to return.
  while (!s_->callbacks.empty()) {
    auto node = s_->callbacks.extract(s_->callbacks.begin());
    s_->running = node.key();
    s_->running_thread = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // destroy what it captured before waking waiters
    lock.lock();
    s_->running = 0;
    s_->cv.notify_all();
  }
}

void Context::Cancel() const {
  if (s_ == Background().s_) return;
  finish(ErrorKind::kCancelled);
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Status Context::Err() const {
  std::lock_guard lock(s_->mu);
  if (!s_->done) return {};
  if (s_->reason == ErrorKind::kDeadlineExceeded)
    return velk::Err(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
  return velk::Err(ErrorKind::kCancelled, "context canceled");
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> cb) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Context::Unregister(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(s_->mu);
  if (s_->callbacks.erase(id)) return;  // never started, and now never will
  // Started: wait for it to return, unless it is this thread's own caller (the callback
  // unregistering itself, or something it ends doing so), which would wait forever.
  if (s_->running == id && s_->running_thread == std::this_thread::get_id()) return;
  s_->cv.wait(lock, [&] { return s_->running != id; });
}

}  // namespace velk
