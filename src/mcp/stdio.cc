#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/process.h"
#include "base/text.h"

namespace velk::mcp {

namespace {

constexpr size_t kReadChunk = 64 << 10;
// How long the reader and the relay may take to pass on what the child wrote
// before it ended.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);

// A child that has gone away must turn writes into errors, not end the program.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until fd is readable or the wake pipe is; false when woken (or on error).
bool waitReadable(int fd, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents) return false;
    return true;
  }
}

// The wait status (as waitpid gives it) of a child that waitid reported.
int waitStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(info.si_status, 0);
    case CLD_KILLED:
      return W_EXITCODE(0, info.si_status);
    case CLD_DUMPED:
      return W_EXITCODE(0, info.si_status) | WCOREFLAG;
  }
  return -1;
}

// Writes all of s to fd (our standard error), retrying on short writes.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether a text given to exec holds a NUL byte: the program would see only the
// part before it.
bool cutByNul(const config::MCPServer& s) {
  auto has = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  if (has(s.command)) return true;
  for (const auto& a : s.args)
    if (has(a)) return true;
  for (const auto& [k, v] : s.env)
    if (has(k) || has(v)) return true;
  return false;
}

}  // namespace

std::shared_ptr<stdioClient> newStdioClient(const std::string& name,
                                            const config::MCPServer& settings) {
  auto c = std::make_shared<stdioClient>(name);
  c->start(settings);
  return c;
}

void stdioClient::start(const config::MCPServer& settings) {
  ignoreSigpipe();
  if (cutByNul(settings))
    return record(Error{ErrorKind::kInvalid,
                        "MCP server command, arguments or environment contain a NUL byte"});
  auto path = process::LookPath(settings.command);
  if (!path) return record(path.error());
  process::SpawnOptions o;
  o.argv.push_back(*path);
  o.argv.insert(o.argv.end(), settings.args.begin(), settings.args.end());
  for (const auto& [k, v] : settings.env) o.env.emplace_back(k, v);
  o.in = o.out = o.err = process::Stdio::kPipe;
  // Its own process group, so that Close also ends what a wrapper (npx, a
  // shell script) started; it also keeps the terminal's Ctrl-C away from it.
  o.new_process_group = true;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return record(SysError("pipe", "", errno));
  auto child = process::Spawn(o);
  if (!child) {
    // The server works without its error output relayed. A second start without
    // that pipe succeeds when the pipe was what could not be made, and fails
    // again when the cause was another (the first error is the one recorded).
    o.err = process::Stdio::kNull;
    auto bare = process::Spawn(o);
    if (!bare) return record(child.error());
    child = std::move(bare);
  }
  pid_ = child->pid;
  in_ = child->in;
  out_ = child->out;
  errfd_ = child->err;
  // Writes wait with the caller's token instead of blocking in the kernel.
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] { readLoop(); });
  if (errfd_ >= 0) {
    relay_ = std::thread([this] { relayLoop(); });
  } else {
    std::lock_guard lock(mu_);
    relay_done_ = true;
  }
  waiter_ = std::thread([this] { waitLoop(); });
}

stdioClient::~stdioClient() {
  Close();
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) {
    // The child is gone; what it wrote last is still passed on unless a process
    // it left behind keeps the pipes open.
    std::unique_lock lock(mu_);
    done_cv_.wait_for(lock, kDrainGrace, [&] { return reader_done_ && relay_done_; });
  }
  if (wake_[1] >= 0) writeAll(wake_[1], "x");
  if (reader_.joinable()) reader_.join();
  if (relay_.joinable()) relay_.join();
  closeFd(out_);
  closeFd(errfd_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

// Why signalling the group is safe. The child leads a process group whose id is
// its process id. A process id, in its use as a group id too, is not handed out
// again while any process still carries it: as long as the leader is not
// collected (a zombie still counts), nobody else can own a group of that id, and
// -pid names our group: the leader and whatever it started that is still in it,
// also after a wrapper script has exited and left its server behind. Once the
// leader is collected and its group has emptied, the id may go to an unrelated
// process at any time, so a kill after collecting could hit a stranger's group.
// Hence the waiter only notes that the leader ended (waitid with WNOWAIT) and
// the leader is collected here, right after the group kill, under proc_mu_.
// Killing a group whose members are all gone but the zombie leader is harmless.
void stdioClient::endGroup() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  if (!leader_exited_) return;  // the waiter collects it once it has ended
  (void)process::Wait(pid_);
  reaped_ = true;
}

void stdioClient::Close() {
  closing_ = true;
  {
    std::lock_guard lock(proc_mu_);
    close_requested_ = true;
    endGroup();
  }
  // A writer waiting for room notices closing_ within one poll interval.
  std::unique_lock lock(write_mu_);
  write_cv_.wait(lock, [&] { return !writing_; });
  closeFd(in_);
}

void stdioClient::record(Error e) {
  std::lock_guard lock(err_mu_);
  if (!err_) err_ = std::move(e);
}

std::optional<Error> stdioClient::recorded() const {
  std::lock_guard lock(err_mu_);
  return err_;
}

velk::Status stdioClient::Err() const {
  if (auto e = recorded()) return velk::Err(*e);
  return {};
}

Error stdioClient::closedError() const {
  if (auto e = recorded()) return *e;
  return Error{ErrorKind::kClosed, "MCP connection closed"};
}

velk::Status stdioClient::acquireWrite(const Context& ctx) {
  // Registered before the mutex is taken: it runs at once when ctx has ended.
  OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(write_mu_);
    write_cv_.notify_all();
  });
  std::unique_lock lock(write_mu_);
  write_cv_.wait(lock, [&] { return !writing_ || ctx.Done(); });
  if (writing_) return ctx.Err();
  writing_ = true;
  return {};
}

void stdioClient::releaseWrite() {
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
  }
  write_cv_.notify_all();
}

velk::Status stdioClient::writeInput(const Context& ctx, const std::string& line) {
  if (auto st = acquireWrite(ctx); !st) return st;
  auto st = writeLine(ctx, line);
  releaseWrite();
  return st;
}

// Writes one message while holding writing_, which keeps in_ open.
velk::Status stdioClient::writeLine(const Context& ctx, const std::string& line) {
  if (in_ < 0) return velk::Err(closedError());
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(in_, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && e == EAGAIN) {
      // The child is not reading: wait for room, but only as long as the caller does.
      if (auto st = ctx.Err(); !st || closing_) {
        // Half a message on the pipe would garble every later one.
        if (off > 0) record(Error{ErrorKind::kClosed, "MCP input broken by an abandoned write"});
        if (!st) return st;
        return velk::Err(closedError());
      }
      pollfd p{in_, POLLOUT, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    return velk::Err(SysError("write to MCP server", "", e));
  }
  return {};
}

Result<std::string> stdioClient::request(const Context& ctx, const std::string& method,
                                         const OJson& params) {
  if (auto e = recorded()) return velk::Err(*e);
  auto s = std::make_shared<slot>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Nothing would ever wake a request entered after the waiter emptied the table.
    if (exited_) return velk::Err(closedError());
    id = ++last_id_;
    pending_.emplace(id, s);
  }
  std::string line = encodeRequest(id, method, params);
  line += '\n';
  if (auto st = writeInput(ctx, line); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return velk::Err(st.error());
  }
  std::optional<rpcResponse> resp;
  bool closed = false;
  {
    OnDoneGuard guard(ctx, [s] {
      std::lock_guard l(s->mu);
      s->cancelled = true;
      s->cv.notify_all();
    });
    std::unique_lock l(s->mu);
    s->cv.wait(l, [&] { return s->resp || s->closed || s->cancelled; });
    resp = std::move(s->resp);
    closed = s->closed;
  }
  if (resp) {
    if (resp->has_error) return velk::Err("MCP " + method + ": " + resp->error.message);
    return std::move(resp->result);
  }
  if (closed) return velk::Err(closedError());
  {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }
  // A response that arrives from now on finds no queue and is dropped.
  auto st = ctx.Err();
  return velk::Err(st.error());
}

void stdioClient::notify(const Context& ctx, const std::string& method) {
  (void)writeInput(ctx, encodeRequest(0, method, OJson()) + "\n");
}

void stdioClient::dispatch(std::string_view line) {
  // The reader thread must outlive any message: one that cannot be handled (memory
  // ran out on it) is recorded as the connection's error and dropped.
  try {
    deliver(line);
  } catch (...) {
    record(Wrap("read MCP output", CurrentException()));
  }
}

void stdioClient::deliver(std::string_view line) {
  auto resp = parseResponseLine(line);
  if (!resp || resp->id == 0) return;  // log text, notifications, requests without ids
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(resp->id);
    if (it == pending_.end()) return;  // nobody waits for it any more
    s = std::move(it->second);
    pending_.erase(it);
  }
  std::lock_guard l(s->mu);
  s->resp = std::move(*resp);
  s->cv.notify_all();
}

void stdioClient::readLoop() {
  std::string buf;
  size_t start = 0;  // first byte of the line being gathered
  char chunk[kReadChunk];
  for (;;) {
    if (!waitReadable(out_, wake_[0])) break;
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      record(SysError("read MCP output", "", errno));
      break;
    }
    if (n == 0) break;
    size_t scan = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n', scan)) != std::string::npos; scan = start) {
      std::string line = TrimSpace(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      if (!line.empty()) dispatch(line);
    }
    if (buf.size() - start > kMaxLine) {
      record(Error{ErrorKind::kTooLarge, "read MCP output: line longer than 8 MiB"});
      break;
    }
    buf.erase(0, start);
    start = 0;
  }
  if (start < buf.size()) {
    std::string line = TrimSpace(std::string_view(buf).substr(start));
    if (!line.empty() && line.size() <= kMaxLine) dispatch(line);
  }
  std::lock_guard lock(mu_);
  reader_done_ = true;
  done_cv_.notify_all();
}

void stdioClient::relayLoop() {
  std::string buf;
  char chunk[8192];
  // A line longer than the limit is relayed in pieces so that the child never blocks on it.
  auto emit = [&](std::string_view text) {
    while (!text.empty()) {
      std::string line = TrimSpace(text.substr(0, kMaxErrLine));
      if (!line.empty()) writeAll(STDERR_FILENO, "[mcp:" + name_ + "] " + line + "\n");
      text.remove_prefix(std::min(text.size(), kMaxErrLine));
    }
  };
  for (;;) {
    if (!waitReadable(errfd_, wake_[0])) break;
    ssize_t n = ::read(errfd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() >= kMaxErrLine) {
      emit(std::string_view(buf).substr(0, kMaxErrLine));
      buf.erase(0, kMaxErrLine);
    }
  }
  emit(buf);
  std::lock_guard lock(mu_);
  relay_done_ = true;
  done_cv_.notify_all();
}

void stdioClient::waitLoop() {
  // Learn how the child ended without collecting it (see endGroup).
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  int status = rc == 0 ? waitStatus(info) : -1;
  {
    std::lock_guard lock(proc_mu_);
    leader_exited_ = true;
    // Collected by someone else: its id may already be another's, never signal it.
    if (rc < 0) reaped_ = true;
    if (close_requested_) endGroup();
  }
  if (!process::Success(status)) {
    record(Error{ErrorKind::kClosed, "MCP process exited: " + process::ExitText(status)});
  }
  std::unordered_map<int64_t, std::shared_ptr<slot>> pending;
  {
    std::unique_lock lock(mu_);
    // Responses written just before the end are still in the pipe; let the reader pass them on.
    done_cv_.wait_for(lock, kDrainGrace, [&] { return reader_done_; });
    exited_ = true;
    pending.swap(pending_);
  }
  for (auto& [id, s] : pending) {
    std::lock_guard l(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
}

}  // namespace velk::mcp
