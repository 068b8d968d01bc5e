// run_command: one shell command line in a workspace folder under a time limit.
//
// The shell runs in a process group of its own. When the time limit passes or the
// run is cancelled, the whole group is killed, so children left in the background
// end with it. When the shell has ended but background processes still hold the
// output pipe, the call waits a short grace period for them, then kills the group
// and answers; processes that redirected their output elsewhere are left running.
//
// With a command sandbox set, the shell runs inside a container (base/sandbox.h)
// whose first process reports the shell's wait status through a pipe; a write the
// command may not make fails with the system's own error in the output. The
// container ends with the shell, so nothing it started survives the call. A command
// that ran into one of the container's caps gets a note saying which, before the
// trailer.
//
// The shell is reaped only after every kill of its group, so the group's id cannot
// have been reused by an unrelated process when the signal is sent.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"
#include "tools/tools.h"

namespace velk::tools {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultTimeoutSec = 120;
constexpr int64_t kMaxTimeoutSec = 600;
constexpr size_t kOutputKept = 122880;
// How long output held open by background processes is awaited after the shell ended.
constexpr auto kDrainGrace = 500ms;
// How often the shell's end is checked while its output pipe is still open.
constexpr int kExitCheckMs = 50;

struct ShellRun {
  std::string output;  // the first kOutputKept bytes
  bool truncated = false;
  bool timed_out = false;
  std::string failure;             // start error or exit text; empty on success
  std::vector<std::string> notes;  // caps of the sandbox that the command ran into
};

// Texts by which a failing program says an allocation failed: the command may have
// run into the sandbox's memory cap, which the kernel does not report otherwise.
constexpr std::string_view kOutOfMemory[] = {
    "cannot allocate memory", "out of memory", "outofmemory", "memoryerror", "bad_alloc",
    "memory allocation of"};

bool saysOutOfMemory(const std::string& output) {
  std::string low = ToLower(output);
  for (auto t : kOutOfMemory)
    if (low.find(t) != std::string::npos) return true;
  return false;
}

void addCapNotes(ShellRun& res, const sandbox::Outcome& o, const sandbox::Caps& caps) {
  if (o.process_cap)
    res.notes.push_back(Str("… process limit reached: a command may run ", caps.max_processes,
                            " processes at once (setting sandbox_max_processes)"));
  if (o.tmp_full)
    res.notes.push_back(Str("… temporary space full: /tmp, /var/tmp and /dev/shm hold ",
                            caps.max_tmp_mb, " MB each (setting sandbox_max_tmp_mb)"));
  if (!process::Success(o.status) && saysOutOfMemory(res.output))
    res.notes.push_back(Str("… memory limit may have been reached: each process may use ",
                            caps.max_memory_mb, " MB (setting sandbox_max_memory_mb)"));
}

bool shellExited(pid_t pid) {
  siginfo_t si{};
  return ::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

void waitShellExit(pid_t pid) {
  siginfo_t si{};
  while (::waitid(P_PID, pid, &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

ShellRun execShell(const Context& run, const std::string& command, const std::string& dir,
                   const Runtime& rt) {
  ShellRun res;
  // The command's own proxy endpoint: its connections end with the call.
  std::unique_ptr<sandbox::ProxyEndpoint> proxy;
  process::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", command};
  opts.env = {{"VELK_CLIENT", "1"}, {"NO_COLOR", "1"}};
  // A sandbox that cannot be set up stops the command: it never runs unconfined.
  int status_pipe[2] = {-1, -1};
  if (rt.command_sandbox != sandbox::Mode::kOff) {
    sandbox::Confinement box{
        rt.command_sandbox, rt.workspace,     dir, {config::Home(), config::DataDir()}, "",
        opts.argv,          rt.sandbox_policy};
    if (box.mode == sandbox::Mode::kWorkspace) {
      auto allow = sandbox::ParseProxyAllow(rt.proxy_allow);
      if (!allow) {
        res.failure = "command sandbox: " + allow.error().message;
        return res;
      }
      auto opened = sandbox::OpenProxy(std::move(*allow));
      if (!opened) {
        res.failure = opened.error().message;
        return res;
      }
      proxy = std::move(*opened);
      box.proxy_socket = proxy->path();
    }
    auto launch = sandbox::Wrap(box);
    if (launch && ::pipe2(status_pipe, O_CLOEXEC) != 0)
      launch = Err(SysError("command sandbox: pipe", "", errno));
    if (!launch) {
      res.failure = launch.error().message;
      return res;
    }
    opts.argv = std::move(launch->argv);
    opts.fd3 = status_pipe[1];
  }
  opts.dir = dir;
  opts.in = process::Stdio::kNull;
  opts.out = process::Stdio::kPipe;
  opts.err = process::Stdio::kStdout;
  opts.new_process_group = true;
  auto child = process::Spawn(opts);
  if (status_pipe[1] >= 0) ::close(status_pipe[1]);
  if (!child) {
    if (status_pipe[0] >= 0) ::close(status_pipe[0]);
    res.failure = child.error().message;
    return res;
  }
  const pid_t pid = child->pid;
  const int out = child->out;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::optional<OnDoneGuard> killer;
  killer.emplace(run, [pid, wake] {
    ::kill(-pid, SIGKILL);
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });

  size_t total = 0;
  bool eof = false;
  std::optional<Clock::time_point> exited_at;
  char buf[65536];
  for (;;) {
    if (eof) {
      // Nothing holds the pipe any more; the shell ends now or is killed by the token.
      waitShellExit(pid);
      res.timed_out = run.Done() && IsDeadline(run.Err().error());
      break;
    }
    if (!exited_at && shellExited(pid)) {
      exited_at = Clock::now();
      res.timed_out = run.Done() && IsDeadline(run.Err().error());
    }
    int timeout_ms = kExitCheckMs;
    if (exited_at) {
      auto left = kDrainGrace - (Clock::now() - *exited_at);
      if (left <= 0ns) break;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{out, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents) {
      ssize_t got = ::read(out, buf, sizeof buf);
      if (got > 0) {
        size_t g = static_cast<size_t>(got);
        if (total < kOutputKept) res.output.append(buf, std::min(g, kOutputKept - total));
        total += g;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (wake >= 0 && fds[1].revents) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
  }
  killer.reset();
  // Background processes that still hold the pipe lose their output channel now.
  if (!eof) ::kill(-pid, SIGKILL);
  ::close(out);
  if (wake >= 0) ::close(wake);
  int status = process::Wait(pid);
  if (status_pipe[0] >= 0) {
    // The shell's own status; without one the container was killed or never ran it.
    if (auto inner = sandbox::ReadStatus(status_pipe[0])) {
      status = inner->status;
      addCapNotes(res, *inner, rt.sandbox_policy.caps);
    }
    ::close(status_pipe[0]);
  }
  res.truncated = total > kOutputKept;
  if (!process::Success(status)) res.failure = process::ExitText(status);
  return res;
}

}  // namespace

Result<std::string> runCommand(const Context& ctx, std::string_view raw, Runtime& rt) {
  auto args = decodeArgs(raw);
  if (!args) return Err(args.error());
  std::string command, cwd;
  int64_t timeout_sec = 0;
  if (auto st = GetField(*args, "command", command); !st) return Err(st.error());
  if (auto st = GetField(*args, "cwd", cwd); !st) return Err(st.error());
  if (auto st = GetField(*args, "timeout_sec", timeout_sec); !st) return Err(st.error());
  if (TrimSpace(command).empty()) return Err(ErrorKind::kInvalid, "command is required");
  // The shell would only ever see the text before a NUL byte, and run it.
  if (command.find('\0') != std::string::npos)
    return Err(ErrorKind::kInvalid, "command contains a NUL byte");

  auto dir = safePath(&rt, cwd, false);
  if (!dir) return Err(dir.error());
  // VELK's own folders are no place to run in, however the path names them.
  if (auto r = reach(&rt, cwd, false, "stat"); !r && isOwnFolderError(r.error()))
    return Err(r.error());
  auto info = fs::Stat(*dir);
  if (!info || !info->IsDir()) return Err(ErrorKind::kInvalid, "cwd is not a directory");

  int64_t limit = timeout_sec < 1 ? kDefaultTimeoutSec : std::min(timeout_sec, kMaxTimeoutSec);
  Context run = Context::WithTimeout(ctx, std::chrono::seconds(limit));
  ShellRun res = execShell(run, command, *dir, rt);

  std::string answer = std::move(res.output);
  if (res.truncated) answer += "\n… output truncated at 120 KB";
  for (const auto& note : res.notes) answer += "\n" + note;
  if (res.timed_out) return answer + Str("\n[timed out after ", limit, "s]");
  if (!res.failure.empty()) return answer + "\n[exit: " + res.failure + "]";
  if (TrimSpace(answer).empty()) return std::string("(no output)");
  return answer;
}

}  // namespace velk::tools
