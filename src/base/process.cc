#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/path.h"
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
  if (o.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, o.fd3, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, o.fd3 >= 0 ? 4 : 3);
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

  // A descriptor below 3 would be replaced by the standard ones before it is copied.
  SpawnOptions moved;
  const SpawnOptions* opts = &o;
  if (o.fd3 >= 0 && o.fd3 < 3) {
    moved = o;
    moved.fd3 = ::fcntl(o.fd3, F_DUPFD_CLOEXEC, 3);
    if (moved.fd3 < 0) return fail(errno, "fork/exec");
    opts = &moved;
  }
  std::vector<std::string> envs = childEnv(o);
  std::vector<std::string> args = o.argv;
  std::vector<char*> envp = pointers(envs), argv = pointers(args);
  Started s = posixSpawn(*opts, src, argv.data(), envp.data());
  if (opts == &moved) ::close(moved.fd3);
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
