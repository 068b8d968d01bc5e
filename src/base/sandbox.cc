// Landlock through its three system calls. The kernel interface is small and stable,
// so its records and flags are declared here rather than taken from whatever
// <linux/landlock.h> the build machine has (older headers lack the newer rights).
#include "base/sandbox.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/path.h"
#include "base/text.h"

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

// The ruleset's handled rights; the net field exists from ABI 4. The kernel takes
// the size it is given, so ABIs before 4 get only the first field.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// Filesystem rights (bit numbers fixed by the kernel). The read and execute rights
// are never handled, so reading stays unrestricted.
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

// Network rights (ABI 4).
constexpr uint64_t kNetBindTCP = 1ull << 0;
constexpr uint64_t kNetConnectTCP = 1ull << 1;

// Every write-type right this ABI knows.
uint64_t handledFS(int abi) {
  uint64_t m = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
               kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) m |= kRefer;
  if (abi >= 3) m |= kTruncate;
  if (abi >= 5) m |= kIoctlDev;
  return m;
}

// Devices anyone may write to (and use terminal ioctls on). A rule on a file that is
// not a folder may only carry file rights.
constexpr const char* kDevices[] = {"/dev/null",    "/dev/zero", "/dev/full", "/dev/random",
                                    "/dev/urandom", "/dev/tty",  "/dev/ptmx", "/dev/pts"};
constexpr uint64_t kDeviceRights = kWriteFile | kTruncate | kIoctlDev;

// Cache folders of the usual compilers and package managers, relative to HOME.
constexpr const char* kHomeCaches[] = {".cache", ".npm", ".cargo/registry", ".cargo/git",
                                       "go/pkg", ".m2",  ".gradle/caches",  ".cache/pip"};

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds one path-beneath rule; a path that does not exist is skipped.
Status addPath(int ruleset, const std::string& p, uint64_t rights, bool required) {
  int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (!required && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) return {};
    return Err(SysError("command sandbox: open", p, errno));
  }
  PathBeneathAttr attr{rights, fd};
  long rc = ::syscall(kSysAddRule, ruleset, kRulePathBeneath, &attr, 0);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Err(SysError("command sandbox: add rule for", p, e));
  return {};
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

int ABIVersion() {
  static const int abi = [] {
    long v = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    int kernel = v < 0 ? 0 : static_cast<int>(v);
    std::string cap = TrimSpace(env("VELK_LANDLOCK_ABI"));
    if (!cap.empty() && cap.find_first_not_of("0123456789") == std::string::npos && cap.size() < 4)
      kernel = std::min(kernel, std::stoi(cap));
    return kernel;
  }();
  return abi;
}

bool Supported(Mode m) {
  switch (m) {
    case Mode::kOff:
      return true;
    case Mode::kWorkspace:
      return ABIVersion() >= 1;
    case Mode::kWorkspaceOffline:
      return ABIVersion() >= 4;
  }
  return false;
}

std::vector<std::string> SupportedModes() {
  std::vector<std::string> out;
  for (Mode m : {Mode::kOff, Mode::kWorkspace, Mode::kWorkspaceOffline})
    if (Supported(m)) out.emplace_back(Name(m));
  return out;
}

std::string UnsupportedReason(Mode m) {
  std::string head = "command sandbox " + Quote(Name(m));
  if (ABIVersion() == 0) return head + " needs Landlock, which this kernel does not offer";
  return Str(head, " needs Landlock ABI 4 for network rules; this kernel has ABI ", ABIVersion());
}

Ruleset& Ruleset::operator=(Ruleset&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Ruleset::~Ruleset() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> WritableFolders() {
  std::string home = path::Clean(env("HOME"));
  // A variable pointing at the root or the home folder itself would open everything.
  auto usable = [&](const std::string& p) {
    if (!path::IsAbs(p)) return false;
    std::string c = path::Clean(p);
    return c != "/" && c != home && isDir(c);
  };
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (usable(p)) out.push_back(path::Clean(p));
  };
  std::string tmp = env("TMPDIR");
  add(tmp.empty() ? "/tmp" : tmp);
  add("/var/tmp");
  add("/dev/shm");
  if (path::IsAbs(home) && home != "/") {
    for (const char* rel : kHomeCaches) add(path::Join(home, rel));
  }
  if (std::string xdg = env("XDG_CACHE_HOME"); !xdg.empty()) add(xdg);
  return out;
}

Result<Ruleset> Build(Mode m, const std::string& workspace) {
  if (m == Mode::kOff) return Err(ErrorKind::kInvalid, "command sandbox: mode is off");
  if (!Supported(m)) return Err(ErrorKind::kInvalid, UnsupportedReason(m));
  const int abi = ABIVersion();
  const uint64_t fs = handledFS(abi);
  RulesetAttr attr{fs, 0};
  size_t size = sizeof attr.handled_access_fs;
  if (m == Mode::kWorkspaceOffline) {
    // Handled with no rule at all: every TCP bind and connect is refused.
    attr.handled_access_net = kNetBindTCP | kNetConnectTCP;
    size = sizeof attr;
  }
  long fd = ::syscall(kSysCreateRuleset, &attr, size, 0);
  if (fd < 0) return Err(SysError("command sandbox: create", "ruleset", errno));
  Ruleset rs(static_cast<int>(fd));

  if (workspace.empty() || !path::IsAbs(workspace))
    return Err(ErrorKind::kInvalid, "command sandbox: no workspace selected");
  if (auto st = addPath(rs.fd(), workspace, fs, true); !st) return Err(st.error());
  for (const auto& dir : WritableFolders())
    if (auto st = addPath(rs.fd(), dir, fs, false); !st) return Err(st.error());
  for (const char* dev : kDevices)
    if (auto st = addPath(rs.fd(), dev, kDeviceRights & fs, false); !st) return Err(st.error());
  return rs;
}

int RestrictSelf(int ruleset_fd) {
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) return errno;
  if (::syscall(kSysRestrictSelf, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace velk::sandbox
