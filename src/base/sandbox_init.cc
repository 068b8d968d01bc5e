// The inner layer of the command sandbox, run as the container's first process:
// Landlock rules (writes only where the container binds folders writable, no device
// nodes, no device ioctls beyond the terminal's, no signals or abstract sockets
// outside), a seccomp filter (ordinary socket families only, no terminal input
// injection, no io_uring that would bypass the filter, no keyrings), the forwarder
// that offers the proxy's Unix socket as a loopback TCP port, then the command.
//
// The Landlock records and flags are declared here rather than taken from whatever
// <linux/landlock.h> the build machine has (older headers lack the newer rights).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/sandbox.h"
#include "base/text.h"

extern char** environ;

namespace velk::sandbox {

namespace {

// System call numbers: the same on every architecture (the generic table).
#ifdef SYS_landlock_create_ruleset
constexpr long kSysCreateRuleset = SYS_landlock_create_ruleset;
constexpr long kSysAddRule = SYS_landlock_add_rule;
constexpr long kSysRestrictSelf = SYS_landlock_restrict_self;
#else
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
#endif

constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

// The ruleset's handled rights: the net field exists from ABI 4, the scopes from
// ABI 6. The kernel takes the size it is given.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// Filesystem rights (bit numbers fixed by the kernel). Reading and execution are
// never handled.
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kRemoveDir = 1ull << 4;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeChar = 1ull << 6;
constexpr uint64_t kMakeDir = 1ull << 7;
constexpr uint64_t kMakeReg = 1ull << 8;
constexpr uint64_t kMakeSock = 1ull << 9;
constexpr uint64_t kMakeFifo = 1ull << 10;
constexpr uint64_t kMakeBlock = 1ull << 11;
constexpr uint64_t kMakeSym = 1ull << 12;
constexpr uint64_t kRefer = 1ull << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ull << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ull << 15;  // ABI 5

constexpr uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;        // ABI 6

uint64_t handledFS(int abi) {
  uint64_t m = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
               kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) m |= kRefer;
  if (abi >= 3) m |= kTruncate;
  if (abi >= 5) m |= kIoctlDev;
  return m;
}

// The harmless devices, and the terminal ones (the container's own pseudo-terminals;
// /dev/tty is only ever a terminal of the container, which has its own session).
constexpr const char* kPlainDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                         "/dev/urandom"};
constexpr const char* kTerminalDevices[] = {"/dev/tty", "/dev/ptmx", "/dev/pts"};

[[noreturn]] void die(const std::string& what, int err) {
  std::string msg = "command sandbox: " + what + ": " + ToLower(strerror(err)) + "\n";
  (void)!::write(2, msg.data(), msg.size());
  ::_exit(126);
}

void addRule(int ruleset, const char* p, uint64_t rights) {
  int fd = ::open(p, O_PATH | O_CLOEXEC);
  if (fd < 0) return;  // a folder or device this machine does not have
  PathBeneathAttr attr{rights, fd};
  if (::syscall(kSysAddRule, ruleset, kRulePathBeneath, &attr, 0) != 0) {
    int e = errno;
    die(Str("landlock rule for ", p), e);
  }
  ::close(fd);
}

void restrictLandlock(const std::vector<std::string>& writable) {
  const int abi = ABIVersion();
  if (abi < 1) return;
  const uint64_t fs = handledFS(abi);
  RulesetAttr attr{fs, 0, 0};
  size_t size = sizeof attr.handled_access_fs;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  long rs = ::syscall(kSysCreateRuleset, &attr, size, 0);
  if (rs < 0) die("landlock ruleset", errno);
  const int fd = static_cast<int>(rs);
  for (const auto& w : writable) addRule(fd, w.c_str(), fs & ~(kMakeChar | kMakeBlock | kIoctlDev));
  for (const char* d : kPlainDevices) addRule(fd, d, fs & (kWriteFile | kTruncate));
  for (const char* d : kTerminalDevices) addRule(fd, d, fs & (kWriteFile | kTruncate | kIoctlDev));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("no_new_privs", errno);
  if (::syscall(kSysRestrictSelf, fd, 0) != 0) die("landlock", errno);
  ::close(fd);
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

void installSeccomp() {
  if (kAuditArch == 0) return;
  std::vector<sock_filter> f;
  auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jeq = [&](uint32_t k, uint8_t t, uint8_t e) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, t, e));
  };
  auto ret = [&](uint32_t v) { stmt(BPF_RET | BPF_K, v); };
  auto errno_of = [](int e) { return SECCOMP_RET_ERRNO | static_cast<uint32_t>(e); };
  auto arg = [](int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); };
  const uint32_t allow = SECCOMP_RET_ALLOW;

  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jeq(kAuditArch, 1, 0);
  ret(errno_of(ENOSYS));  // another ABI (32-bit programs) gets no system calls
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));  // the x32 ABI
  ret(errno_of(ENOSYS));
#endif
  // socket and socketpair: the Unix, IP and netlink families only (no vsock, packet,
  // bluetooth and the like, which the network namespace may not cover).
  for (long nr : {static_cast<long>(SYS_socket), static_cast<long>(SYS_socketpair)}) {
    jeq(static_cast<uint32_t>(nr), 0, 10);
    stmt(BPF_LD | BPF_W | BPF_ABS, arg(0));
    for (uint32_t fam : {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK}) {
      jeq(fam, 0, 1);
      ret(allow);
    }
    ret(errno_of(EAFNOSUPPORT));
  }
  jeq(SYS_ioctl, 0, 6);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg(1));
  jeq(TIOCSTI, 0, 1);
  ret(errno_of(EPERM));
  jeq(TIOCLINUX, 0, 1);
  ret(errno_of(EPERM));
  ret(allow);
  for (long nr : {SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_keyctl,
                  SYS_add_key, SYS_request_key}) {
    jeq(static_cast<uint32_t>(nr), 0, 1);
    ret(errno_of(nr == SYS_keyctl || nr == SYS_add_key || nr == SYS_request_key ? EPERM : ENOSYS));
  }
  ret(allow);

  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("no_new_privs", errno);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) die("seccomp", errno);
}

// Copies both ways between two connected sockets until both directions ended.
void relay(int a, int b) {
  bool open_a = true, open_b = true;  // whether reading from a / b may still give data
  char buf[65536];
  while (open_a || open_b) {
    pollfd p[2] = {{open_a ? a : -1, POLLIN, 0}, {open_b ? b : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? open_a : open_b) = false;
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

int listenProxyPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("proxy port", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kProxyPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    die(Str("proxy port ", kProxyPort), errno);
  return fd;
}

// One connection to the loopback port, relayed to the proxy's Unix socket by a
// process of its own.
void forwardOne(int listener, const std::string& socket_path) {
  int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return;
  if (::fork() == 0) {
    int flags = ::fcntl(c, F_GETFL);
    ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
    int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (u >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) relay(c, u);
    ::_exit(0);
  }
  ::close(c);
}

void report(int status) {
  unsigned char b[4] = {static_cast<unsigned char>(status), static_cast<unsigned char>(status >> 8),
                        static_cast<unsigned char>(status >> 16),
                        static_cast<unsigned char>(status >> 24)};
  (void)!::write(3, b, sizeof b);
}

}  // namespace

int ABIVersion() {
  static const int abi = [] {
    long v = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    int kernel = v < 0 ? 0 : static_cast<int>(v);
    const char* cap_env = getenv("VELK_LANDLOCK_ABI");
    std::string cap = TrimSpace(cap_env ? cap_env : "");
    if (!cap.empty() && cap.find_first_not_of("0123456789") == std::string::npos && cap.size() < 4)
      kernel = std::min(kernel, std::stoi(cap));
    return kernel;
  }();
  return abi;
}

bool IsInitCall(int argc, char** argv) {
  return argc > 1 && std::strcmp(argv[1], "--sandbox-init") == 0;
}

int InitMain(int argc, char** argv) {
  // Descriptor 3 is the status pipe; nothing else of the caller's may reach the command.
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  const bool has_status = ::fcntl(3, F_SETFD, FD_CLOEXEC) == 0;
  std::vector<std::string> writable;
  std::string proxy;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) break;
    if (flag == "--write")
      writable.emplace_back(argv[++i]);
    else if (flag == "--proxy")
      proxy = argv[++i];
  }
  if (i + 1 >= argc) die("usage", EINVAL);
  char** command = argv + i + 1;

  int listener = proxy.empty() ? -1 : listenProxyPort();
  restrictLandlock(writable);
  installSeccomp();
  // The command is started like posix_spawn does (no copy of this process's memory);
  // this process then serves the forwarder's port and waits, so nothing is forked
  // before the command runs.
  sigset_t chld, none;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigemptyset(&none);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) die("signalfd", errno);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, command[0], nullptr, &attr, command, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::string msg = Str("fork/exec ", command[0], ": ", ToLower(strerror(err)), "\n");
    (void)!::write(2, msg.data(), msg.size());
    if (has_status) report(127 << 8);
    return 127;
  }
  // As the first process of the container this one adopts every orphan; it reaps
  // them until the command ends, then leaves, which ends the container.
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(p, listener >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return 126;
    if (listener >= 0 && p[1].revents) forwardOne(listener, proxy);
    if (!p[0].revents) continue;
    signalfd_siginfo si;
    while (::read(sfd, &si, sizeof si) > 0) {
    }
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got <= 0) break;
      if (got != pid) continue;
      if (has_status) report(status);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
  }
}

}  // namespace velk::sandbox
