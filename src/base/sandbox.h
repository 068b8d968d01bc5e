// The command sandbox: Linux Landlock rules that let a process and everything it
// starts read everywhere but change files only in named folders, and optionally
// open no TCP connections at all.
//
// The rules are built in the parent (Build opens the folders and fills a ruleset);
// the child that is about to exec applies them with RestrictSelf, which makes only
// async-signal-safe system calls. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velk::sandbox {

enum class Mode { kOff, kWorkspace, kWorkspaceOffline };

// "off", "workspace" and "workspace-offline".
std::string_view Name(Mode m);
// The mode of an exact name; nullopt for anything else.
std::optional<Mode> Parse(std::string_view name);
// The value trimmed and lowered if it names a mode; anything else gives "off".
std::string Normalize(const std::string& value);

// The Landlock ABI version of the running kernel (0 when Landlock is unavailable or
// disabled). Asked once, then remembered. The environment variable VELK_LANDLOCK_ABI,
// when set to a number, lowers it: VELK then behaves as on an older kernel.
int ABIVersion();
// Whether this kernel can enforce the mode: "workspace" needs Landlock, and
// "workspace-offline" needs ABI 4 (TCP rules). "off" always.
bool Supported(Mode m);
// The names of the modes this kernel can enforce, in the order off, workspace,
// workspace-offline; always holds "off".
std::vector<std::string> SupportedModes();
// Why the kernel cannot enforce the mode, e.g. "command sandbox \"workspace-offline\"
// needs Landlock ABI 4 for network rules; this kernel has ABI 3".
std::string UnsupportedReason(Mode m);

// A Landlock ruleset ready to be applied in a child. Move-only; closes its descriptor
// (close-on-exec, so children started elsewhere never hold it).
class Ruleset {
 public:
  Ruleset() = default;
  explicit Ruleset(int fd) : fd_(fd) {}
  Ruleset(Ruleset&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Ruleset& operator=(Ruleset&& o) noexcept;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  ~Ruleset();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The folders a confined command may change, besides the workspace: the temporary
// folders (TMPDIR or /tmp, /var/tmp, /dev/shm) and the user's cache folders under
// HOME (~/.cache and the package managers' caches). Only those that exist count.
std::vector<std::string> WritableFolders();

// The ruleset of a mode other than off for a command working in the workspace: every
// write-type access the kernel knows is handled, and granted only beneath the
// workspace and WritableFolders(); the /dev/null-like devices may be written;
// offline, TCP bind and connect are handled with no port allowed. Reads and
// execution are not restricted. Fails when the kernel cannot enforce the mode or the
// workspace cannot be opened.
Result<Ruleset> Build(Mode m, const std::string& workspace);

// Applies a ruleset to the calling thread, which must be single-threaded and about
// to exec (no_new_privs is set first, as the kernel requires for unprivileged use).
// Async-signal-safe: only raw system calls. Gives 0 or the errno of the failed call.
int RestrictSelf(int ruleset_fd);

}  // namespace velk::sandbox
