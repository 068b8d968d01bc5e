// The outer layer of the command sandbox: the bubblewrap command line, the trial
// that tells whether sandboxes start here, and the status pipe.
#include "base/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace velk::sandbox {

namespace {

// Cache folders of the usual compilers and package managers, relative to HOME.
constexpr const char* kHomeCaches[] = {".cache", ".npm", ".cargo/registry", ".cargo/git",
                                       "go/pkg", ".m2",  ".gradle/caches"};

// Parts of names that mark an environment variable as a secret (upper case).
constexpr std::string_view kSecretParts[] = {"TOKEN",      "SECRET",      "PASSWORD", "PASSWD",
                                             "PASSPHRASE", "CREDENTIAL",  "APIKEY",   "API_KEY",
                                             "ACCESS_KEY", "PRIVATE_KEY", "COOKIE"};
constexpr std::string_view kSecretEnds[] = {"_KEY", "_PAT", "_PASS", "_PWD"};

// Where the proxy's socket appears inside the sandbox (the private /tmp).
constexpr const char* kProxyInside = "/tmp/.velk-proxy.sock";

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex helper_mu;
std::string& helperPath() {
  static std::string p;
  return p;
}

std::string helper() {
  std::lock_guard lock(helper_mu);
  std::string& p = helperPath();
  if (p.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) p.assign(buf, static_cast<size_t>(n));
  }
  return p;
}

std::string bwrapProgram() {
  std::string named = TrimSpace(env("VELK_BWRAP"));
  auto found = process::LookPath(named.empty() ? "bwrap" : named);
  return found ? *found : "";
}

// The real location of a folder (links resolved), so that a bind lands where the
// command's paths lead.
std::string real(const std::string& p) {
  auto r = path::EvalSymlinks(p);
  return r ? *r : path::Clean(p);
}

struct Trial {
  bool ok = false;
  std::string reason;
};

Trial runTrial();

const Trial& trial() {
  static const Trial t = runTrial();
  return t;
}

}  // namespace

std::string_view Name(Mode m) {
  switch (m) {
    case Mode::kWorkspace:
      return "workspace";
    case Mode::kWorkspaceOffline:
      return "workspace-offline";
    case Mode::kOff:
      break;
  }
  return "off";
}

std::optional<Mode> Parse(std::string_view name) {
  for (Mode m : {Mode::kOff, Mode::kWorkspace, Mode::kWorkspaceOffline})
    if (name == Name(m)) return m;
  return std::nullopt;
}

std::string Normalize(const std::string& value) {
  auto m = Parse(ToLower(TrimSpace(value)));
  return std::string(Name(m.value_or(Mode::kOff)));
}

std::string ValidNames() { return "off, workspace, workspace-offline"; }

bool Supported(Mode m) { return m == Mode::kOff || trial().ok; }

std::vector<std::string> SupportedModes() {
  std::vector<std::string> out;
  for (Mode m : {Mode::kOff, Mode::kWorkspace, Mode::kWorkspaceOffline})
    if (Supported(m)) out.emplace_back(Name(m));
  return out;
}

std::string UnsupportedReason(Mode m) {
  return Str("command sandbox ", Quote(Name(m)),
             " needs bubblewrap (bwrap), which could not start a sandbox here: ", trial().reason);
}

void SetHelper(std::string path) {
  // Started in another working folder: a relative name would not be found there.
  if (auto abs = path::Abs(path)) path = *abs;
  std::lock_guard lock(helper_mu);
  helperPath() = std::move(path);
}

std::string_view Name(Caches c) { return c == Caches::kWritable ? "writable" : "read-only"; }

std::optional<Caches> ParseCaches(std::string_view name) {
  for (Caches c : {Caches::kReadOnly, Caches::kWritable})
    if (name == Name(c)) return c;
  return std::nullopt;
}

bool IsSecretName(std::string_view name) {
  std::string up(name);
  for (char& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (auto part : kSecretParts)
    if (up.find(part) != std::string::npos) return true;
  for (auto end : kSecretEnds)
    if (up.ends_with(end)) return true;
  // AUTH as in GITHUB_AUTH or AUTHORIZATION, but not GIT_AUTHOR_NAME.
  for (size_t at = up.find("AUTH"); at != std::string::npos; at = up.find("AUTH", at + 1)) {
    std::string_view rest = std::string_view(up).substr(at + 4);
    if (!rest.starts_with("OR") || rest.starts_with("ORIZ")) return true;
  }
  return false;
}

std::vector<std::string> CacheFolders() {
  std::string home = path::Clean(env("HOME"));
  std::vector<std::string> out;
  // A variable pointing at the root or the home folder itself would open everything.
  auto add = [&](const std::string& p) {
    if (!path::IsAbs(p)) return;
    std::string c = path::Clean(p);
    if (c != "/" && c != home && isDir(c)) out.push_back(c);
  };
  if (path::IsAbs(home) && home != "/")
    for (const char* rel : kHomeCaches) add(path::Join(home, rel));
  if (std::string xdg = env("XDG_CACHE_HOME"); !xdg.empty()) add(xdg);
  return out;
}

Result<Launch> Wrap(const Confinement& s) {
  if (s.mode == Mode::kOff) return Err(ErrorKind::kInvalid, "command sandbox: mode is off");
  if (s.workspace.empty() || !path::IsAbs(s.workspace))
    return Err(ErrorKind::kInvalid, "command sandbox: no workspace selected");
  if (s.command.empty()) return Err(ErrorKind::kInvalid, "command sandbox: no command");
  std::string bwrap = bwrapProgram();
  if (bwrap.empty()) return Err(ErrorKind::kInvalid, "command sandbox: bwrap is not installed");
  std::string init = helper();
  if (init.empty()) return Err(ErrorKind::kInvalid, "command sandbox: own executable not found");
  if (s.mode == Mode::kWorkspace && s.proxy_socket.empty())
    return Err(ErrorKind::kInvalid, "command sandbox: no proxy for the network");

  // Whether p lies in folder dir (or is it).
  auto within = [](const std::string& p, const std::string& dir) {
    auto rel = path::Rel(dir, p);
    return rel && *rel != ".." && !rel->starts_with("../");
  };
  const std::string ws = real(s.workspace);
  std::vector<std::string> hidden;
  for (const auto& h : s.hidden) {
    if (h.empty()) continue;
    auto made_abs = path::Abs(h);
    if (!made_abs) return Err(made_abs.error());
    std::string abs = path::Clean(*made_abs);
    // Made now, so that a command cannot create it (and plant files) where it may write.
    if (!isDir(abs))
      if (auto st = fs::MkdirAll(abs, 0700); !st) return Err(st.error());
    abs = real(abs);
    if (within(ws, abs))
      return Err(ErrorKind::kInvalid,
                 "command sandbox: the workspace lies inside VELK's own folder " + abs);
    hidden.push_back(abs);
  }

  std::vector<std::string> emptied = {"/tmp"};
  const std::string tmp_size = std::to_string(
      static_cast<int64_t>(std::clamp(s.policy.caps.max_tmp_mb, kMinTmpMB, kMaxTmpMB)) << 20);

  std::vector<std::string> a = {bwrap,
                                "--die-with-parent",
                                "--new-session",
                                "--as-pid-1",
                                "--unshare-ipc",
                                "--unshare-pid",
                                "--unshare-net",
                                "--unshare-uts",
                                "--unshare-cgroup-try",
                                "--cap-drop",
                                "ALL",
                                "--ro-bind",
                                "/",
                                "/",
                                "--dev",
                                "/dev",
                                "--size",
                                tmp_size,
                                "--tmpfs",
                                "/dev/shm",
                                "--proc",
                                "/proc",
                                "--remount-ro",
                                "/proc",
                                "--size",
                                tmp_size,
                                "--tmpfs",
                                "/tmp"};
  auto add = [&a](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
  // Other places where sockets of the user's services live (D-Bus, agents, docker).
  for (const char* d : {"/var/tmp", "/run"})
    if (isDir(d)) {
      add({"--size", tmp_size, "--tmpfs", d});
      emptied.push_back(d);
    }
  if (std::string rt = env("XDG_RUNTIME_DIR"); path::IsAbs(rt) && isDir(rt)) {
    std::string r = real(rt);
    if (r != "/" && !r.starts_with("/run/")) {
      add({"--size", tmp_size, "--tmpfs", r});
      emptied.push_back(r);
    }
  }
  // velk's own binary starts the command inside; one that lives in a folder emptied
  // above (a build under /tmp, say) is put back, read-only, at its own path.
  for (const auto& e : emptied)
    if (within(init, real(e))) {
      add({"--ro-bind", init, init});
      break;
    }
  std::vector<std::string> writable = {ws, "/tmp", "/var/tmp", "/dev/shm"};
  add({"--bind", ws, ws});
  // Folders inside the workspace that a command must not change: VELK's own and the
  // read-only caches. Each bind takes its source from the machine's own tree, so a
  // later bind of a folder above would cover an earlier one below: writable caches
  // first, then the pinned folders, then the read-only caches and the hidden folders.
  std::vector<std::string> guarded = hidden, read_only;
  for (const auto& c : CacheFolders()) {
    std::string r = real(c);
    if (s.policy.caches == Caches::kWritable) {
      add({"--bind", r, r});
      writable.push_back(r);
    } else if (within(r, ws)) {
      read_only.push_back(r);
      guarded.push_back(r);
    }
  }
  // A guarded folder could be uncovered by renaming or replacing a folder above it
  // inside the workspace (the mounts would move away with it, and a new folder of the
  // same name take its place). Each such folder is bound onto itself: a mount point
  // can be neither renamed, removed nor replaced, and its contents stay as writable
  // as they were.
  std::vector<std::string> pinned;
  for (const auto& g : guarded) {
    if (!within(g, ws)) continue;
    auto rel = path::Rel(ws, g);
    if (!rel || *rel == ".") continue;
    std::string at = ws;
    auto parts = Split(*rel, "/");
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      at = path::Join(at, parts[i]);
      if (std::find(pinned.begin(), pinned.end(), at) == pinned.end()) pinned.push_back(at);
    }
  }
  // Outer folders first, so that the inner ones are bound on top of them.
  std::sort(pinned.begin(), pinned.end(),
            [](const std::string& x, const std::string& y) { return x.size() < y.size(); });
  for (const auto& p : pinned) add({"--bind", p, p});
  for (const auto& r : read_only) add({"--ro-bind", r, r});
  for (const auto& h : hidden) add({"--tmpfs", h, "--remount-ro", h});
  if (s.mode == Mode::kWorkspace) add({"--ro-bind", s.proxy_socket, kProxyInside});
  if (!s.dir.empty()) add({"--chdir", s.dir});
  // Proxies of the caller's network mean nothing inside; "workspace" sets its own.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "ftp_proxy", "FTP_PROXY", "no_proxy", "NO_PROXY"})
    add({"--unsetenv", v});
  // Secrets of the caller's environment stay out, except those the user lets in.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (name.empty() || !IsSecretName(name)) continue;
    if (std::find(s.policy.pass_env.begin(), s.policy.pass_env.end(), name) !=
        s.policy.pass_env.end())
      continue;
    add({"--unsetenv", name});
  }
  add({"--setenv", "TMPDIR", "/tmp"});
  if (s.mode == Mode::kWorkspace) {
    std::string url = Str("http://127.0.0.1:", kProxyPort);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      add({"--setenv", v, url});
    for (const char* v : {"no_proxy", "NO_PROXY"}) add({"--setenv", v, "localhost,127.0.0.1,::1"});
  }
  add({"--", init, "--sandbox-init"});
  for (const auto& w : writable) add({"--write", w});
  // The private temporary folders, whose filling up the command is told about.
  for (const auto& e : emptied) add({"--watch", e});
  add({"--watch", "/dev/shm"});
  add({"--max-processes",
       std::to_string(std::clamp(s.policy.caps.max_processes, kMinProcesses, kMaxProcesses)),
       "--max-memory-mb",
       std::to_string(std::clamp(s.policy.caps.max_memory_mb, kMinMemoryMB, kMaxMemoryMB))});
  if (s.mode == Mode::kWorkspace) add({"--proxy", kProxyInside});
  a.push_back("--");
  a.insert(a.end(), s.command.begin(), s.command.end());

  Launch l;
  l.argv = std::move(a);
  return l;
}

std::optional<Outcome> ReadStatus(int fd) {
  unsigned char buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  if (got != sizeof buf) return std::nullopt;
  auto word = [&](int at) {
    return static_cast<unsigned>(buf[at]) | static_cast<unsigned>(buf[at + 1]) << 8 |
           static_cast<unsigned>(buf[at + 2]) << 16 | static_cast<unsigned>(buf[at + 3]) << 24;
  };
  Outcome o;
  o.status = static_cast<int>(word(0));
  unsigned flags = word(4);
  o.process_cap = flags & 1u;
  o.tmp_full = flags & 2u;
  return o;
}

namespace {

// Starts a sandbox (without network) running "exit 0" in a scratch workspace and
// checks that the command itself ran and succeeded.
Trial runTrial() {
  Trial t;
  std::string tmpl = (env("TMPDIR").empty() ? "/tmp" : env("TMPDIR")) + "/velk-trial-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    t.reason = "cannot make a trial folder";
    return t;
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() { ::rmdir(dir.c_str()); }
  } cleanup{tmpl};
  auto launch = Wrap({Mode::kWorkspaceOffline, tmpl, tmpl, {}, "", {"/bin/sh", "-c", "exit 0"}});
  if (!launch) {
    t.reason = launch.error().message;
    return t;
  }
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    t.reason = "pipe: " + std::string(strerror(errno));
    return t;
  }
  process::SpawnOptions o;
  o.argv = launch->argv;
  o.out = process::Stdio::kPipe;
  o.err = process::Stdio::kStdout;
  o.fd3 = status_pipe[1];
  o.new_process_group = true;
  auto child = process::Spawn(o);
  ::close(status_pipe[1]);
  if (!child) {
    ::close(status_pipe[0]);
    t.reason = child.error().message;
    return t;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{child->out, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(-child->pid, SIGKILL);
      out += "(timed out)";
      break;
    }
    char buf[512];
    ssize_t n = ::read(child->out, buf, sizeof buf);
    if (n > 0 && out.size() < 4096) out.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  ::close(child->out);
  int status = process::Wait(child->pid);
  auto inner = ReadStatus(status_pipe[0]);
  ::close(status_pipe[0]);
  t.ok = process::Success(status) && inner && inner->status == 0;
  if (!t.ok) {
    std::string first = TrimSpace(out.substr(0, out.find('\n')));
    t.reason = first.empty() ? process::ExitText(status) : first;
  }
  return t;
}

}  // namespace

}  // namespace velk::sandbox
