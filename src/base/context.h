// Cancellation tokens with optional deadlines.
//
// A Context is a cheap, copyable handle to shared state. Children end when their
// parent ends. Anything that blocks takes a Context and either polls Done() or
// registers an OnDone callback that wakes it (abort a transfer, kill a child,
// notify a condition variable). All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velk {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context Background();
  // A child that ends when Cancel() is called or the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends when the duration has passed (DeadlineExceeded).
  static Context WithTimeout(const Context& parent, Duration d);

  // Ends this context (and its children) with kCancelled. Idempotent.
  void Cancel() const;
  bool Done() const;
  // The reason once done: kCancelled ("context canceled") or kDeadlineExceeded
  // ("context deadline exceeded"); success while still running.
  Status Err() const;
  // Waits until done or the duration passed; true when done.
  bool WaitFor(Duration d) const;
  void Wait() const;
  // The deadline of this context or its nearest ancestor with one.
  std::optional<Clock::time_point> Deadline() const;

  // Runs cb once when the context ends (immediately, on this thread, if it already
  // has). The callback runs without locks held and must not block. Returns an id
  // for Unregister. Once Unregister returns the callback has finished and will not run;
  // it waits for a callback running on another thread, so call it without holding a
  // lock that the callback takes. Called from inside the callback, it returns at once.
  uint64_t OnDone(std::function<void()> cb) const;
  void Unregister(uint64_t id) const;

  // How many deadlines the timer is waiting for: one per live context made by
  // WithTimeout whose deadline has not passed (a dropped context's goes with it).
  static size_t PendingDeadlines();

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void finish(ErrorKind kind) const;
  std::shared_ptr<State> s_;
  friend struct ContextTimer;
};

// Registers a callback for the lifetime of the guard.
class OnDoneGuard {
 public:
  OnDoneGuard(const Context& ctx, std::function<void()> cb)
      : ctx_(ctx), id_(ctx.OnDone(std::move(cb))) {}
  ~OnDoneGuard() { ctx_.Unregister(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace velk
