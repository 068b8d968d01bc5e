#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/path.h"
#include "base/sandbox.h"
#include "base/text.h"

extern char** environ;

namespace velk::process {

namespace {

bool isExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void closeBoth(int fds[2]) {
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Err(ErrorKind::kNotFound, "exec: " + Quote(name) + ": executable file not found");
  }
  const char* env = getenv("PATH");
  std::string paths = env ? env : "";
  for (auto& dir : Split(paths, ":")) {
    std::string cand = path::Join(dir.empty() ? "." : dir, name);
    if (isExecutable(cand)) return cand;
  }
  return Err(ErrorKind::kNotFound, "exec: " + Quote(name) + ": executable file not found in $PATH");
}

namespace {

// The environment: inherited entries, with the overrides replacing same-named ones.
std::vector<std::string> childEnv(const SpawnOptions& o) {
  std::map<std::string, std::string> over;
  for (auto& [k, v] : o.env) over[k] = v;
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!over.count(key)) envs.push_back(std::move(entry));
  }
  for (auto& [k, v] : o.env) {
    auto it = over.find(k);
    if (it == over.end()) continue;  // already emitted (repeated key: last value wins)
    envs.push_back(k + "=" + it->second);
    over.erase(it);
  }
  return envs;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& e : items) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

// Gives the pid, or the errno of the failed start and the name of its step.
struct Started {
  pid_t pid = -1;
  int err = 0;
  const char* op = "fork/exec";
};

Started posixSpawn(const SpawnOptions& o, const int src[3], char* const* argv, char* const* envp) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int target = 0; target < 3; ++target) {
    Stdio mode = target == 0 ? o.in : target == 1 ? o.out : o.err;
    if (mode == Stdio::kNull)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    else if (src[target] >= 0)
      posix_spawn_file_actions_adddup2(&fa, src[target], target);
  }
  // The child gets descriptors 0 to 2 and nothing else. Many of ours are not
  // close-on-exec (the connections the HTTP library accepts, files other threads open
  // right now), and a shell or MCP server holding them, or whatever it leaves running,
  // would keep a browser's connection open. glibc closes them with close_range and
  // falls back to walking /proc/self/fd, after the dup2s above.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  Started s;
  s.err = posix_spawn(&s.pid, o.argv[0].c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return s;
}

// What a sandboxed child does between the clone and the exec, prepared in full by
// the parent. The child shares our memory until it executes the program, so it only
// reads this record and writes the failure fields.
struct ChildPlan {
  int src[3];  // descriptor that becomes 0, 1, 2; -1 keeps ours
  const char* dir;
  bool new_group;
  int ruleset;
  const char* prog;
  char* const* argv;
  char* const* envp;
  int err;
  const char* op;
};

// The kernel's sigaction record, for resetting handlers with the raw system call.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// Runs on its own small stack in the clone, with every signal blocked. Only raw
// system calls: nothing here may take a lock, allocate or touch state the parent's
// other threads use. Not instrumented by the sanitizers for the same reason.
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* arg) {
  auto* c = static_cast<ChildPlan*>(arg);
  auto fail = [c](const char* op) {
    c->err = errno;
    c->op = op;
    ::syscall(SYS_exit, 127);
  };
  KernelSigaction dfl{};  // SIG_DFL is the null handler
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  for (int target = 0; target < 3; ++target) {
    int from = c->src[target];
    if (from < 0) continue;
    long rc = from == target ? ::syscall(SYS_fcntl, target, F_SETFD, 0)
                             : ::syscall(SYS_dup3, from, target, 0);
    if (rc < 0) fail("fork/exec");
  }
  if (c->new_group && ::syscall(SYS_setpgid, 0, 0) != 0) fail("fork/exec");
  if (c->dir && ::syscall(SYS_chdir, c->dir) != 0) fail("fork/exec");
  // Everything but 0 to 2 and the ruleset goes, as on the posix_spawn path.
  const unsigned r = static_cast<unsigned>(c->ruleset);
  if (r > 3 && ::syscall(SYS_close_range, 3u, r - 1, 0u) != 0) fail("fork/exec");
  if (::syscall(SYS_close_range, r + 1, ~0u, 0u) != 0) fail("fork/exec");
  if (int e = sandbox::RestrictSelf(c->ruleset); e != 0) {
    errno = e;
    fail("command sandbox");
  }
  ::syscall(SYS_close, c->ruleset);
  uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  ::syscall(SYS_execve, c->prog, c->argv, c->envp);
  fail("fork/exec");
  return 127;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's wrapper of clone takes every clone for a fork and resets its own
// records from inside the child, which here shares our memory: the parent is then
// reported racing with itself and dies at its next new thread. The child runs no
// instrumented code, so the sanitizer has nothing to follow there: call the C
// library's clone under its other name, which the sanitizer leaves alone.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define VELK_CLONE __clone
#else
#define VELK_CLONE ::clone
#endif

// Like posix_spawn (a clone that shares our memory and suspends us until the exec),
// with the sandbox applied in the child.
Started sandboxedSpawn(const SpawnOptions& o, const int src[3], char* const* argv,
                       char* const* envp) {
  Started s;
  int null_fds[3] = {-1, -1, -1};
  ChildPlan plan{{src[0], src[1], src[2]},
                 o.dir.empty() ? nullptr : o.dir.c_str(),
                 o.new_process_group,
                 o.sandbox_ruleset,
                 o.argv[0].c_str(),
                 argv,
                 envp,
                 0,
                 nullptr};
  auto closeNull = [&] {
    for (int fd : null_fds)
      if (fd >= 0) ::close(fd);
  };
  for (int target = 0; target < 3; ++target) {
    Stdio mode = target == 0 ? o.in : target == 1 ? o.out : o.err;
    if (mode != Stdio::kNull) continue;
    null_fds[target] = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (null_fds[target] < 0) {
      s.err = errno;
      closeNull();
      return s;
    }
    plan.src[target] = null_fds[target];
  }
  if (o.sandbox_ruleset < 3) {
    s.err = EBADF;
    s.op = "command sandbox";
    closeNull();
    return s;
  }
  constexpr size_t kStack = 128 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    s.err = errno;
    closeNull();
    return s;
  }
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  s.pid = VELK_CLONE(childMain, static_cast<char*>(stack) + kStack,
                     CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  closeNull();
  if (s.pid < 0) {
    s.err = clone_err;
  } else if (plan.err != 0) {
    // The child has ended before its exec; reap it and report the step that failed.
    Wait(s.pid);
    s.pid = -1;
    s.err = plan.err;
    s.op = plan.op;
  }
  return s;
}

}  // namespace

Result<Child> Spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return Err(ErrorKind::kInvalid, "spawn: no program");
  int inp[2] = {-1, -1}, outp[2] = {-1, -1}, errp[2] = {-1, -1};
  auto fail = [&](int e, const char* what) {
    closeBoth(inp), closeBoth(outp), closeBoth(errp);
    return Err(SysError(what, o.argv[0], e));
  };
  if (o.in == Stdio::kPipe && pipe2(inp, O_CLOEXEC) != 0) return fail(errno, "pipe");
  if (o.out == Stdio::kPipe && pipe2(outp, O_CLOEXEC) != 0) return fail(errno, "pipe");
  if (o.err == Stdio::kPipe && pipe2(errp, O_CLOEXEC) != 0) return fail(errno, "pipe");
  // The descriptor each of 0 to 2 is made from; -1 when it is inherited or opened
  // from /dev/null.
  auto source = [](Stdio mode, int pipe_end) {
    return mode == Stdio::kPipe ? pipe_end : mode == Stdio::kStdout ? 1 : -1;
  };
  const int src[3] = {source(o.in, inp[0]), source(o.out, outp[1]), source(o.err, errp[1])};

  std::vector<std::string> envs = childEnv(o);
  std::vector<std::string> args = o.argv;
  std::vector<char*> envp = pointers(envs), argv = pointers(args);
  Started s = o.sandbox_ruleset >= 0 ? sandboxedSpawn(o, src, argv.data(), envp.data())
                                     : posixSpawn(o, src, argv.data(), envp.data());
  if (s.err != 0) return fail(s.err, s.op);

  Child c;
  c.pid = s.pid;
  if (inp[0] >= 0) ::close(inp[0]);
  if (outp[1] >= 0) ::close(outp[1]);
  if (errp[1] >= 0) ::close(errp[1]);
  c.in = inp[1];
  c.out = outp[0];
  c.err = errp[0];
  return c;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    return "signal: " + ToLower(name);
  }
  return "exit status " + std::to_string(status);
}

bool Success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace velk::process
