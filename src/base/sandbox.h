// The command sandbox: a command and everything it starts run inside a bubblewrap
// container that sees the machine read-only, may change only the workspace and a
// private temporary folder (and the package managers' caches when the user allows
// it), sees none of VELK's own folders, has its own process, IPC and network
// namespaces (so VELK's loopback port does not exist for it), runs under caps on
// processes, memory and temporary space, gets none of the caller's secret-looking
// environment variables and dies with its call.
//
// Inside, VELK's own executable runs first as the container's init (InitMain): it
// adds Landlock rules and a small seccomp filter as an inner layer, starts the
// forwarder to the HTTP proxy when the mode has network access, runs the command,
// counts the processes it starts, reports its wait status to the caller and ends,
// which ends every process left in the container. The init cannot be inspected or
// written through /proc by the command.
//
// Wrap and the mode queries are safe to call from any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// "off, workspace, workspace-offline".
std::string ValidNames();

// Whether a sandbox can be started on this machine: the first call starts a trial
// sandbox running "true" (a few milliseconds), later calls give its outcome. "off"
// is always supported. VELK_BWRAP, when set, names the bubblewrap program to use.
bool Supported(Mode m);
// The names of the supported modes, in the order off, workspace, workspace-offline.
std::vector<std::string> SupportedModes();
// Why a mode is not supported, e.g. "command sandbox \"workspace\" needs bubblewrap
// (bwrap), which could not start a sandbox here: <its error>".
std::string UnsupportedReason(Mode m);

// The executable run as the container's init: this process's own by default. Tests
// whose binary is not VELK's point it at VELK's.
void SetHelper(std::string path);

// The Landlock ABI version of the running kernel (0 when Landlock is unavailable or
// disabled). VELK_LANDLOCK_ABI, when set to a number, lowers it.
int ABIVersion();

// The package managers' cache folders under HOME (and XDG_CACHE_HOME): what a
// build run now could plant there, the user's next build outside would run. Only
// those that exist count.
std::vector<std::string> CacheFolders();

// What a command may do to the cache folders: read them only, or change them.
enum class Caches { kReadOnly, kWritable };
// "read-only" and "writable".
std::string_view Name(Caches c);
std::optional<Caches> ParseCaches(std::string_view name);

// Caps on what one sandboxed command may take. The process cap counts every process
// of the container (its init included); memory is the data size of each process;
// the temporary cap is the size of each private temporary folder (/tmp, /var/tmp,
// /dev/shm).
struct Caps {
  int max_processes = 512;
  int max_memory_mb = 4096;
  int max_tmp_mb = 1024;
};
inline constexpr int kMinProcesses = 8, kMaxProcesses = 65536;
inline constexpr int kMinMemoryMB = 64, kMaxMemoryMB = 1048576;
inline constexpr int kMinTmpMB = 1, kMaxTmpMB = 1048576;

// The user's choices that apply to every sandboxed command.
struct Policy {
  Caches caches = Caches::kReadOnly;
  Caps caps;
  // Secret-looking variables of the caller that the user lets in all the same.
  std::vector<std::string> pass_env;
};

// Whether an environment variable's name looks like it holds a secret: it contains
// TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE, CREDENTIAL, APIKEY, API_KEY,
// ACCESS_KEY, PRIVATE_KEY, COOKIE or AUTH (not AUTHOR), or ends with _KEY, _PAT,
// _PASS or _PWD; letters in any case. Such variables stay outside the sandbox.
bool IsSecretName(std::string_view name);

// The port of the HTTP proxy inside a sandbox with network access.
inline constexpr int kProxyPort = 3128;

// What a sandboxed command is confined to and what it runs.
struct Confinement {
  Mode mode = Mode::kOff;
  std::string workspace;  // absolute; bound writable
  std::string dir;        // the command's working folder
  // Folders no command may see (VELK's configuration and data folders): covered by
  // empty read-only folders. Created first when missing, so a command cannot make
  // them either.
  std::vector<std::string> hidden;
  // The Unix socket of the command's HTTP proxy endpoint (OpenProxy); used in
  // "workspace" mode.
  std::string proxy_socket;
  std::vector<std::string> command;  // program path and arguments
  Policy policy = {};
};

// How to start a sandboxed command: the program and arguments to spawn (the
// environment inside is the caller's, less its proxy settings and its secret-looking
// variables not in pass_env, with TMPDIR=/tmp and, in "workspace" mode, the proxy
// variables). The spawned process must get the write end of a pipe as descriptor 3:
// the command's raw wait status arrives there (ReadStatus).
struct Launch {
  std::vector<std::string> argv;
};
Result<Launch> Wrap(const Confinement& box);

// What the init reported on the read end of the status pipe once the sandbox ended.
struct Outcome {
  int status = 0;            // the command's raw wait status
  bool process_cap = false;  // a process could not start for the process cap
  bool tmp_full = false;     // a private temporary folder was found full
};
// nullopt when nothing arrived (the sandbox was killed or failed before the command
// started).
std::optional<Outcome> ReadStatus(int fd);

// What the HTTP proxy lets commands reach beyond public addresses (the proxy_allow
// setting): networks ("10.1.0.0/16", "fd12::/48", a single address) and host names
// (then whatever the name resolves to, as the command asked for it by that name).
// This machine's own addresses are never reachable; a cloud metadata address only
// when an entry names that address itself.
struct ProxyAllow {
  struct Net {
    int family = 0;   // AF_INET or AF_INET6
    uint32_t v4 = 0;  // host byte order
    in6_addr v6{};
    int prefix = 0;
  };
  std::vector<Net> nets;
  std::vector<std::string> hosts;  // lower case, without a final dot
};
// Parses the entries (each trimmed); the error names the first bad one, e.g.
// "proxy_allow entry \"10.0.0.0/33\": the prefix length is more than 32".
Result<ProxyAllow> ParseProxyAllow(const std::vector<std::string>& entries);
Status CheckProxyAllowEntry(std::string_view entry);

// One command's endpoint of the HTTP proxy for sandboxes with network access: a Unix
// socket serving CONNECT and absolute-form HTTP requests, at most 128 connections at
// once. It refuses this machine's own addresses (as the kernel routes them, in any
// IPv6 spelling), and private, shared, unique-local, link-local, multicast and
// metadata addresses unless allowed. Destroying it ends every connection made
// through it and removes the socket.
class ProxyEndpoint {
 public:
  ~ProxyEndpoint();
  ProxyEndpoint(const ProxyEndpoint&) = delete;
  ProxyEndpoint& operator=(const ProxyEndpoint&) = delete;
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<ProxyEndpoint>> OpenProxy(ProxyAllow allow);
  ProxyEndpoint(std::shared_ptr<void> impl, std::string path);
  std::shared_ptr<void> impl_;
  std::string path_;
};
// The sockets live in a private folder "velk-proxy-<pid>-*" in the temporary folder,
// removed when the process exits.
Result<std::unique_ptr<ProxyEndpoint>> OpenProxy(ProxyAllow allow);
// Removes the proxy folders left by processes that have ended (killed, or ended
// without their exit handlers).
void RemoveStaleProxyFolders();

// Whether argv asks for the container's init, and that init's main function.
bool IsInitCall(int argc, char** argv);
int InitMain(int argc, char** argv);

}  // namespace velk::sandbox
