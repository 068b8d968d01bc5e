// The inner layer of the command sandbox, run as the container's first process:
// Landlock rules (writes only where the container binds folders writable, no device
// nodes, no device ioctls beyond the terminal's, no signals or abstract sockets
// outside), a seccomp filter (ordinary socket families only, no terminal input
// injection, no io_uring that would bypass the filter, no keyrings), the forwarder
// that offers the proxy's Unix socket as a loopback TCP port, then the command.
//
// The command's own creation of processes (not threads) is reported to this process
// through a seccomp listener, which lets a new process start only while the
// container holds fewer than its cap; each process's data size is capped by
// RLIMIT_DATA. This process is not dumpable, so the command can reach neither its
// descriptors (the status pipe) nor its memory through /proc.
//
// The Landlock records and flags are declared here rather than taken from whatever
// <linux/landlock.h> the build machine has (older headers lack the newer rights).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Counts the processes of the container for the process cap: those /proc lists, and
// those admitted whose process id the kernel has not handed out yet (each id handed
// out since an admission absorbs one), so that forks in flight count and a process
// that came and went between two counts is not counted for ever.
class ProcessCount {
 public:
  explicit ProcessCount(size_t cap) : cap_(cap) {}
  // Whether one more process may start now; counts it as started when so.
  bool Admit() {
    long last = lastPid();
    if (last != last_pid_) {
      // Ids go round at the largest one; then count the change as large.
      long handed = last > last_pid_ ? last - last_pid_ : static_cast<long>(pending_);
      pending_ -= std::min(pending_, static_cast<size_t>(handed));
      last_pid_ = last;
    }
    // An admitted fork that failed for another reason never takes an id.
    auto now = std::chrono::steady_clock::now();
    if (now - admitted_at_ > std::chrono::seconds(1)) pending_ = 0;
    if (running() + pending_ >= cap_) {
      refused_ = true;
      return false;
    }
    ++pending_;
    admitted_at_ = now;
    return true;
  }
  bool refused() const { return refused_; }

 private:
  // The last process id handed out in this container's namespace.
  static long lastPid() {
    char buf[32] = {};
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 ? std::strtol(buf, nullptr, 10) : -1;
  }
  // The processes of this container (its /proc lists only those).
  static size_t running() {
    size_t n = 0;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    if (d) ::closedir(d);
    return n;
  }
  size_t cap_;
  long last_pid_ = -1;
  size_t pending_ = 0;
  std::chrono::steady_clock::time_point admitted_at_;
  bool refused_ = false;
};

// One connection to the loopback port, relayed to the proxy's Unix socket by a
// process of its own, which counts against the process cap.
void forwardOne(int listener, const std::string& socket_path, ProcessCount& count) {
  int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return;
  if (!count.Admit()) {
    ::close(c);
    return;
  }
  if (::fork() == 0) {
    ::close(3);  // the status pipe is the init's alone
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

// The status record (ReadStatus): the wait status, then the flags, little-endian.
void report(int status, unsigned flags) {
  unsigned char b[8];
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<unsigned char>(static_cast<unsigned>(status) >> (8 * i));
    b[4 + i] = static_cast<unsigned char>(flags >> (8 * i));
  }
  (void)!::write(3, b, sizeof b);
}

// The filter that hands each creation of a process (fork, vfork, clone without
// CLONE_THREAD) to the listener; clone3, whose flags a filter cannot read, answers
// ENOSYS, on which the C library and the language runtimes fall back to clone.
// Gives the listener, or -1 when the kernel cannot.
int installCountingFilter() {
  if (kAuditArch == 0) return -1;
  std::vector<sock_filter> f;
  auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jeq = [&](uint32_t k, uint8_t t, uint8_t e) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, t, e));
  };
  const uint32_t allow = SECCOMP_RET_ALLOW, notify = SECCOMP_RET_USER_NOTIF;
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jeq(kAuditArch, 1, 0);
  stmt(BPF_RET | BPF_K, allow);  // the first filter refuses other ABIs already
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  jeq(SYS_clone3, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
#if defined(SYS_fork)
  for (long nr : {static_cast<long>(SYS_fork), static_cast<long>(SYS_vfork)}) {
    jeq(static_cast<uint32_t>(nr), 0, 1);
    stmt(BPF_RET | BPF_K, notify);
  }
#endif
  jeq(SYS_clone, 0, 3);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args));  // the flags' low half
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0));
  stmt(BPF_RET | BPF_K, notify);
  stmt(BPF_RET | BPF_K, allow);
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  long fd =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// Hands the listener (or none) to the init over the socket.
void sendListener(int sock, int fd) {
  char byte = fd >= 0 ? 'l' : 'n';
  iovec iov{&byte, 1};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  (void)!::sendmsg(sock, &m, MSG_NOSIGNAL);
}

int receiveListener(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n;
  while ((n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return -1;
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Starts the command in a child of its own: the data-size cap and the counting filter
// are set there, so that they bind the command and not this process. Gives the
// child's id; *listener is the counting filter's listener, or -1.
pid_t startCommand(char** command, long max_memory_mb, int* listener) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) die("socketpair", errno);
  pid_t pid = ::fork();
  if (pid < 0) die("fork", errno);
  if (pid == 0) {
    ::close(sp[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    rlim_t bytes = static_cast<rlim_t>(max_memory_mb) << 20;
    rlimit data{bytes, bytes};
    ::setrlimit(RLIMIT_DATA, &data);
    int l = installCountingFilter();
    sendListener(sp[1], l);
    if (l >= 0) ::close(l);
    ::close(sp[1]);
    ::execve(command[0], command, environ);
    std::string msg = Str("fork/exec ", command[0], ": ", ToLower(strerror(errno)), "\n");
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(127);
  }
  ::close(sp[1]);
  *listener = receiveListener(sp[0]);
  ::close(sp[0]);
  return pid;
}

// Answers one creation of a process: it goes on when the cap allows, else it fails
// with EAGAIN, as a fork over the system's own limits does.
void answerOne(int listener, ProcessCount& count, std::vector<char>& req, std::vector<char>& resp) {
  std::fill(req.begin(), req.end(), 0);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req.data()) != 0) return;
  auto* n = reinterpret_cast<seccomp_notif*>(req.data());
  std::fill(resp.begin(), resp.end(), 0);
  auto* r = reinterpret_cast<seccomp_notif_resp*>(resp.data());
  r->id = n->id;
  if (count.Admit())
    r->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  else
    r->error = -EAGAIN;
  (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, r);  // the caller may be gone
}

// Whether one of the private temporary folders has no room (or no inode) left.
bool anyFull(const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    struct statfs st;
    if (::statfs(f.c_str(), &st) != 0) continue;
    if ((st.f_blocks > 0 && st.f_bavail == 0) || (st.f_files > 0 && st.f_ffree == 0)) return true;
  }
  return false;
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
  // Not dumpable: the command may not open this process's descriptors (the status
  // pipe), memory or environment through /proc.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Descriptor 3 is the status pipe; nothing else of the caller's may reach the command.
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  const bool has_status = ::fcntl(3, F_SETFD, FD_CLOEXEC) == 0;
  std::vector<std::string> writable, watched;
  std::string proxy;
  long max_processes = Caps{}.max_processes, max_memory_mb = Caps{}.max_memory_mb;
  auto number = [](const char* v, long lo, long hi) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (!end || *end || n < lo || n > hi) die(Str("bad number ", v), EINVAL);
    return n;
  };
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (flag == "--write")
      writable.emplace_back(value);
    else if (flag == "--watch")
      watched.emplace_back(value);
    else if (flag == "--proxy")
      proxy = value;
    else if (flag == "--max-processes")
      max_processes = number(value, kMinProcesses, kMaxProcesses);
    else if (flag == "--max-memory-mb")
      max_memory_mb = number(value, kMinMemoryMB, kMaxMemoryMB);
    else
      die("unknown flag " + flag, EINVAL);
  }
  if (i + 1 >= argc) die("usage", EINVAL);
  char** command = argv + i + 1;

  int listener = proxy.empty() ? -1 : listenProxyPort();
  restrictLandlock(writable);
  installSeccomp();
  // The command is started before anything else is forked; this process then serves
  // the forwarder's port, answers the command's creations of processes and waits.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) die("signalfd", errno);
  int counting = -1;
  const pid_t pid = startCommand(command, max_memory_mb, &counting);
  ProcessCount count(static_cast<size_t>(max_processes));
  seccomp_notif_sizes sizes{};
  if (counting >= 0 && ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
    sizes = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), sizeof(seccomp_data)};
  std::vector<char> req(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> resp(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  bool tmp_full = false;
  auto flags = [&] { return (count.refused() ? 1u : 0u) | (tmp_full ? 2u : 0u); };
  // As the first process of the container this one adopts every orphan; it reaps
  // them until the command ends, then leaves, which ends the container.
  for (;;) {
    pollfd p[3] = {{sfd, POLLIN, 0}, {listener, POLLIN, 0}, {counting, POLLIN, 0}};
    int ready = ::poll(p, 3, watched.empty() ? -1 : 200);
    if (ready < 0 && errno != EINTR) return 126;
    if (!tmp_full && !watched.empty()) tmp_full = anyFull(watched);
    if (ready <= 0) continue;
    if (p[2].revents & POLLIN) answerOne(counting, count, req, resp);
    if (p[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      ::close(counting);  // no process of the command is left to report
      counting = -1;
    }
    if (listener >= 0 && p[1].revents) forwardOne(listener, proxy, count);
    if (!p[0].revents) continue;
    signalfd_siginfo si;
    while (::read(sfd, &si, sizeof si) > 0) {
    }
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got <= 0) break;
      if (got != pid) continue;
      if (!tmp_full && !watched.empty()) tmp_full = anyFull(watched);
      if (has_status) report(status, flags());
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
  }
}

}  // namespace velk::sandbox
