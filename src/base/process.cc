#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto setup = [&](Stdio mode, int target, int pipe_end) {
    switch (mode) {
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kPipe:
        posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
        break;
      case Stdio::kStdout:
        posix_spawn_file_actions_adddup2(&fa, 1, target);
        break;
      case Stdio::kInherit:
        break;
    }
  };
  setup(o.in, 0, inp[0]);
  setup(o.out, 1, outp[1]);
  setup(o.err, 2, errp[1]);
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

  // Environment: inherited entries, with the overrides replacing same-named ones.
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
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, o.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc, "fork/exec");

  Child c;
  c.pid = pid;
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
