/*
 * Builds the settings from defaults, environment variables and a JSON file, and decides which
 * folders may serve as workspace. Load starts from Default, lays the file's values over it,
 * normalizes the result and drops workspaces that are now refused; Save normalizes again and
 * writes the file. Folders are judged by file identity rather than by path text, so a symbolic
 * link to a system folder is refused like the folder itself. The one piece of shared state here is
 * the mutex that makes saves take turns.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/durable.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/sandbox.h"
#include "base/text.h"

namespace velk::config {

namespace {

// Covers creating the folder and writing the file, within this process only. It doesn't guard the
// Config, which Save changes before taking the lock.
std::mutex save_mu;

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// A relative value in the xdg variable is ignored, as the XDG base directory rules ask. The result
// is "" when HOME is needed but missing, and callers must handle that.
std::string userDir(const char* xdg, const char* fallback) {
  std::string x = env(xdg);
  if (!x.empty() && path::IsAbs(x)) return x;
  std::string home = env("HOME");
  if (home.empty()) return "";
  return path::Join(home, fallback);
}

std::string path() { return path::Join(Home(), "config.json"); }

// A cap outside its range is brought into it; none (0 or less) is the default.
int normalizeCap(int v, int def, int lo, int hi) { return v <= 0 ? def : std::clamp(v, lo, hi); }

// An unknown cache mode becomes read-only, and the name is stored in its canonical spelling.
// Running this again on its own result changes nothing, which matters as Load, Save and
// SandboxPolicy each apply it.
void normalizeSandboxPolicy(Config& c) {
  auto caches = sandbox::ParseCaches(ToLower(TrimSpace(c.sandbox_caches)));
  c.sandbox_caches = sandbox::Name(caches.value_or(sandbox::Caches::kReadOnly));
  const sandbox::Caps def;
  c.sandbox_max_processes = normalizeCap(c.sandbox_max_processes, def.max_processes,
                                         sandbox::kMinProcesses, sandbox::kMaxProcesses);
  c.sandbox_max_memory_mb = normalizeCap(c.sandbox_max_memory_mb, def.max_memory_mb,
                                         sandbox::kMinMemoryMB, sandbox::kMaxMemoryMB);
  c.sandbox_max_tmp_mb =
      normalizeCap(c.sandbox_max_tmp_mb, def.max_tmp_mb, sandbox::kMinTmpMB, sandbox::kMaxTmpMB);
  std::vector<std::string> names;
  for (auto& n : c.sandbox_pass_env) {
    std::string t = TrimSpace(n);
    // Keeps the first of equal names and their order: " A", "B", "A" becomes "A", "B".
    if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(t);
  }
  c.sandbox_pass_env = std::move(names);
}

void normalize(Config& c) {
  if (c.model.empty()) c.model = kDefaultModel;
  // The comparison is exact, so "Auto" or a misspelling also ends up as "ask".
  if (c.permission != "auto") c.permission = "ask";
  c.thinking = NormalizeThinking(c.thinking);
  c.command_sandbox = NormalizeSandbox(c.command_sandbox);
  for (auto& e : c.proxy_allow) e = TrimSpace(e);
  // Runs after the trimming so that entries of white space alone go too.
  std::erase(c.proxy_allow, std::string());
  normalizeSandboxPolicy(c);
}

}  // namespace

// VELK_HOME is taken as it stands, even when relative. The last resort "velk" is relative as well
// and so depends on the working directory.
std::string Home() {
  std::string h = TrimSpace(env("VELK_HOME"));
  if (!h.empty()) return h;
  std::string d = userDir("XDG_CONFIG_HOME", ".config");
  if (d.empty()) return "velk";
  return path::Join(d, "velk");
}

std::string DataDir() {
  std::string h = TrimSpace(env("VELK_DATA_DIR"));
  if (!h.empty()) return h;
  std::string d = userDir("XDG_CACHE_HOME", ".cache");
  if (d.empty()) return path::Join(Home(), "velk");
  return path::Join(d, "velk");
}

// A folder that doesn't exist yet is left out, so the list is built anew for each check instead of
// being kept. stat follows links, which gives the identity of the real folder.
std::vector<fs::FileId> OwnFolders() {
  std::vector<fs::FileId> out;
  for (const std::string& d : {Home(), DataDir()}) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(fs::IdOf(st));
  }
  return out;
}

namespace {

// Folders refused as a workspace themselves: the root, and the shared ones whose
// folders below belong to whoever made them.
constexpr const char* kRefusedFolders[] = {"/", "/tmp", "/var", "/var/tmp"};
// Folders refused as a workspace with everything below them: the system's own.
constexpr const char* kRefusedTrees[] = {
    "/proc",    "/sys",       "/dev",       "/etc",      "/boot",    "/run",      "/bin",
    "/sbin",    "/lib",       "/lib32",     "/lib64",    "/libx32",  "/usr",      "/var/lib",
    "/var/log", "/var/cache", "/var/spool", "/var/mail", "/var/run", "/var/lock", "/var/backups"};

// Names missing on this system are skipped. Where /bin is a link to /usr/bin, it yields the
// identity of /usr/bin.
template <size_t N>
std::vector<fs::FileId> idsOf(const char* const (&names)[N]) {
  std::vector<fs::FileId> out;
  for (const char* n : names) {
    struct stat st;
    if (::stat(n, &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(fs::IdOf(st));
  }
  return out;
}

bool contains(const std::vector<fs::FileId>& ids, const fs::FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Why the folder open at fd cannot be a workspace, or "" when it can; judged by the
// identities of the folder and of those above it.
// The error is the errno value of a folder that could not be looked at.
std::expected<std::string, int> refusal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  // Works on the open descriptor, so a rename or a swapped link after the open doesn't change
  // which folder is judged.
  const fs::FileId id = fs::IdOf(st);
  const auto exact = idsOf(kRefusedFolders);
  const auto trees = idsOf(kRefusedTrees);
  // Comes before the home exception, so /tmp stays refused even when HOME is /tmp. Folders below
  // /tmp are not matched by this test.
  if (contains(exact, id)) return std::string("a system folder");
  // The home folder stays allowed where it lies in a system tree (a service account's
  // home in /var/lib), unless it is one of the refused folders itself.
  bool in_home = false;
  std::string home = env("HOME");
  struct stat hs;
  if (path::IsAbs(home) && ::stat(home.c_str(), &hs) == 0 && S_ISDIR(hs.st_mode) &&
      !contains(exact, fs::IdOf(hs)) && !contains(trees, fs::IdOf(hs))) {
    // A failed lookup counts as not in the home folder, so the stricter tree test below still
    // runs.
    auto in = fs::WithinAny(fd, {fs::IdOf(hs)});
    in_home = in && *in;
  }
  // With HOME=/var/lib/svc, /var/lib/svc/work skips this test and can be used, while
  // /var/lib/other is refused.
  if (!in_home) {
    auto in = fs::WithinAny(fd, trees);
    if (!in) return std::unexpected(in.error());
    if (*in) return std::string("a system folder");
  }
  // Applies inside the home folder too, because that is where the settings and data folders lie by
  // default, such as ~/.config/velk.
  auto own = fs::WithinAny(fd, OwnFolders());
  if (!own) return std::unexpected(own.error());
  if (*own) return std::string("in VELK's own folder");
  return std::string();
}

}  // namespace

namespace {

// Whether the folder at p exists and CheckWorkspace refuses it (a folder gone since
// is not judged: the recent list keeps it).
bool refused(const std::string& p) {
  // A folder that can't be opened or examined counts as not refused here, whereas CheckWorkspace
  // reports it as an error. Code that must be sure has to call CheckWorkspace.
  fs::Fd fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  auto why = refusal(fd.get());
  return why && !why->empty();
}

}  // namespace

Status CheckWorkspace(const std::string& p) {
  // O_PATH is enough to identify the folder and needs no read permission on it; O_DIRECTORY makes
  // the open fail for anything that isn't a directory.
  fs::Fd fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Err(SysError("open", Clip(p), errno));
  auto why = refusal(fd.get());
  if (!why) return Err(SysError("open", Clip(p), why.error()));
  if (why->empty()) return {};
  std::string shown = Clip(p);
  char real[PATH_MAX];
  // Adds the resolved path when it differs, so a user who picked a link sees why it was refused,
  // as in "/home/u/x (/etc)".
  if (::realpath(p.c_str(), real) && p != real) shown += Str(" (", Clip(real), ")");
  return Err(ErrorKind::kInvalid, Str("workspace cannot be ", *why, ": ", shown));
}

std::string UploadsDir() { return path::Join(DataDir(), "uploads"); }

// The environment variable wins over the address set at build time, and a blank value counts as
// unset.
std::string DefaultBaseURL() {
  std::string v = TrimSpace(env("VELK_BASE_URL"));
  return v.empty() ? VELK_DEFAULT_BASE_URL : v;
}
std::string KeyPageURL() { return VELK_KEY_PAGE_URL; }
std::string DocsURL() { return VELK_DOCS_URL; }

// Ignores case and outer white space, so " High " gives "high"; other text, the empty string
// included, gives "off".
std::string NormalizeThinking(const std::string& value) {
  std::string v = ToLower(TrimSpace(value));
  if (v == "low" || v == "medium" || v == "high" || v == "max") return v;
  return "off";
}

std::string NormalizeSandbox(const std::string& value) { return sandbox::Normalize(value); }

// Normalizes a scratch copy of just the sandbox fields. The policy is thus within its limits even
// if cfg was changed by hand since the last normalize, and cfg itself stays as it was.
sandbox::Policy SandboxPolicy(const Config& cfg) {
  Config c;
  c.sandbox_caches = cfg.sandbox_caches;
  c.sandbox_max_processes = cfg.sandbox_max_processes;
  c.sandbox_max_memory_mb = cfg.sandbox_max_memory_mb;
  c.sandbox_max_tmp_mb = cfg.sandbox_max_tmp_mb;
  c.sandbox_pass_env = cfg.sandbox_pass_env;
  normalizeSandboxPolicy(c);
  sandbox::Policy p;
  p.caches = sandbox::ParseCaches(c.sandbox_caches).value_or(sandbox::Caches::kReadOnly);
  p.caps = {c.sandbox_max_processes, c.sandbox_max_memory_mb, c.sandbox_max_tmp_mb};
  p.pass_env = std::move(c.sandbox_pass_env);
  return p;
}

Config Default() {
  Config c;
  c.base_url = DefaultBaseURL();
  c.model = kDefaultModel;
  c.permission = "ask";
  c.command_sandbox = "off";
  normalizeSandboxPolicy(c);
  c.show_reasoning = true;
  c.thinking = "off";
  char buf[PATH_MAX];
  std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
  // A process started in "/" didn't choose a project folder, so the home folder is tried instead.
  if (cwd.empty() || cwd == "/") {
    std::string home = env("HOME");
    if (!home.empty()) cwd = home;
  }
  if (!cwd.empty() && refused(cwd)) {
    std::string home = env("HOME");
    // Leaves the workspace empty when the home folder is refused too; callers must expect an empty
    // one.
    cwd = !home.empty() && !refused(home) ? home : "";
  }
  c.workspace = cwd;
  return c;
}

bool Config::Configured() const { return !TrimSpace(api_key).empty(); }

// Keys of eight bytes or fewer give no hint, since four shown characters would be half of the key
// or more. A nine-byte key shows its last four.
std::string Config::KeyHint() const {
  std::string k = TrimSpace(api_key);
  if (k.size() > 8) return "\u2026" + k.substr(k.size() - 4);
  return "";
}

// The tests all come before the first assignment, so a failed call leaves the workspace and the
// recent list unchanged.
Status Config::SetWorkspace(const std::string& p) {
  std::string t = TrimSpace(p);
  if (t.empty()) return Err(ErrorKind::kInvalid, "workspace path is required");
  // Longer than the system takes, or cut short by a NUL byte: no folder has that name.
  if (t.size() >= PATH_MAX)
    return Err(ErrorKind::kInvalid,
               Str("workspace path is too long (", t.size(), " bytes, max ", PATH_MAX - 1, ")"));
  if (t.find('\0') != std::string::npos)
    return Err(ErrorKind::kInvalid, "workspace path contains a NUL byte");
  // Making the path absolute can lengthen it, hence the second length test below.
  auto abs = path::Abs(t);
  if (!abs) return Err(abs.error());
  if (abs->size() >= PATH_MAX)
    return Err(ErrorKind::kInvalid,
               Str("workspace path is too long (", abs->size(), " bytes, max ", PATH_MAX - 1, ")"));
  // The error names the path, but no more of it than any error quotes.
  struct stat st;
  // Done apart from CheckWorkspace so that a missing path and a path to a file get separate
  // messages.
  if (::stat(abs->c_str(), &st) != 0) return Err(SysError("stat", Clip(*abs), errno));
  if (!S_ISDIR(st.st_mode)) return Err(ErrorKind::kInvalid, "workspace must be a directory");
  if (auto ok = CheckWorkspace(*abs); !ok) return ok;
  workspace = *abs;
  // The new folder goes first, then the old entries in their order without repeating it, up to
  // eight in total. Choosing B from A, B, C gives B, A, C. Refused folders drop out on the way,
  // but ones that no longer exist stay.
  std::vector<std::string> recent{*abs};
  if (recent_workspaces) {
    for (const auto& w : *recent_workspaces) {
      if (recent.size() >= 8) break;
      if (w != *abs && !refused(w)) recent.push_back(w);
    }
  }
  recent_workspaces = std::move(recent);
  return {};
}

void Config::SetMCPServers(std::map<std::string, MCPServer> table) {
  mcp_servers = std::move(table);
}

OJson ToJson(const MCPServer& s) {
  OJson j = OJson::object();
  if (!s.command.empty()) j["command"] = s.command;
  if (!s.args.empty()) j["args"] = s.args;
  if (!s.env.empty()) j["env"] = OJson(s.env);
  if (!s.url.empty()) j["url"] = s.url;
  if (!s.headers.empty()) j["headers"] = OJson(s.headers);
  // Written even when false, so that a disabled server stays disabled after a reload.
  j["enabled"] = s.enabled;
  return j;
}

// The result holds the API key in plain form, which is why Save writes it with mode 0600.
OJson ToJson(const Config& c) {
  OJson j = OJson::object();
  j["api_key"] = c.api_key;
  j["base_url"] = c.base_url;
  j["model"] = c.model;
  j["workspace"] = c.workspace;
  j["permission"] = c.permission;
  if (!c.command_sandbox.empty() && c.command_sandbox != "off")
    j["command_sandbox"] = c.command_sandbox;
  if (!c.proxy_allow.empty()) j["proxy_allow"] = c.proxy_allow;
  {
    // Sandbox values equal to the defaults are left out. Load starts from Default, so an absent
    // key reads back as the default.
    const sandbox::Caps def;
    if (!c.sandbox_caches.empty() && c.sandbox_caches != sandbox::Name(sandbox::Caches::kReadOnly))
      j["sandbox_caches"] = c.sandbox_caches;
    if (c.sandbox_max_processes > 0 && c.sandbox_max_processes != def.max_processes)
      j["sandbox_max_processes"] = c.sandbox_max_processes;
    if (c.sandbox_max_memory_mb > 0 && c.sandbox_max_memory_mb != def.max_memory_mb)
      j["sandbox_max_memory_mb"] = c.sandbox_max_memory_mb;
    if (c.sandbox_max_tmp_mb > 0 && c.sandbox_max_tmp_mb != def.max_tmp_mb)
      j["sandbox_max_tmp_mb"] = c.sandbox_max_tmp_mb;
    if (!c.sandbox_pass_env.empty()) j["sandbox_pass_env"] = c.sandbox_pass_env;
  }
  j["show_reasoning"] = c.show_reasoning;
  j["thinking"] = c.thinking;
  j["custom_instructions"] = c.custom_instructions;
  OJson servers = OJson::object();
  for (const auto& [name, s] : c.mcp_servers) servers[name] = ToJson(s);  // std::map: sorted
  j["mcp_servers"] = servers;
  // An unset list is written as null and an empty one as [], so the two stay distinct; FromJson
  // skips null.
  j["recent_workspaces"] = c.recent_workspaces ? OJson(*c.recent_workspaces) : OJson(nullptr);
  return j;
}

Result<MCPServer> MCPServerFromJson(const Json& j) {
  MCPServer s;
  if (auto st = ExpectObject(j, "MCPServer"); !st) return Err(st.error());
  // The braces run the six reads before the loop looks at a result, so with several bad fields the
  // first in this order is reported.
  for (auto st : {GetField(j, "command", s.command), GetField(j, "args", s.args),
                  GetField(j, "env", s.env), GetField(j, "url", s.url),
                  GetField(j, "headers", s.headers), GetField(j, "enabled", s.enabled)})
    if (!st) return Err(st.error());
  return s;
}

// One bad entry fails the whole table, and no partial map is returned.
Result<std::map<std::string, MCPServer>> MCPServersFromJson(const Json& table) {
  if (!table.is_object()) return Err(TypeError(table, "mcp_servers", "map[string]MCPServer"));
  std::map<std::string, MCPServer> servers;
  for (auto it = table.begin(); it != table.end(); ++it) {
    auto s = MCPServerFromJson(*it);  // null reads as an empty object
    if (!s) return Err(s.error());
    servers[it.key()] = std::move(*s);
  }
  return servers;
}

// Writes straight into c, so after an error some fields may already hold new values. Load discards
// its Config in that case; other callers should do so too.
Status FromJson(const Json& j, Config& c) {
  if (auto st = ExpectObject(j, "Config"); !st) return st;
  for (auto st :
       {GetField(j, "api_key", c.api_key), GetField(j, "base_url", c.base_url),
        GetField(j, "model", c.model), GetField(j, "workspace", c.workspace),
        GetField(j, "permission", c.permission), GetField(j, "command_sandbox", c.command_sandbox),
        GetField(j, "show_reasoning", c.show_reasoning), GetField(j, "thinking", c.thinking),
        GetField(j, "custom_instructions", c.custom_instructions)})
    if (!st) return st;
  for (auto st : {GetField(j, "sandbox_caches", c.sandbox_caches),
                  GetField(j, "sandbox_max_processes", c.sandbox_max_processes),
                  GetField(j, "sandbox_max_memory_mb", c.sandbox_max_memory_mb),
                  GetField(j, "sandbox_max_tmp_mb", c.sandbox_max_tmp_mb)})
    if (!st) return st;
  if (auto it = j.find("sandbox_pass_env"); it != j.end() && !it->is_null())
    if (auto st = GetField(j, "sandbox_pass_env", c.sandbox_pass_env); !st) return st;
  // A missing key or null keeps the servers c already has; an object replaces them all.
  if (auto it = j.find("mcp_servers"); it != j.end() && !it->is_null()) {
    auto servers = MCPServersFromJson(*it);
    if (!servers) return Err(servers.error());
    c.mcp_servers = std::move(*servers);
  }
  if (auto st = GetField(j, "proxy_allow", c.proxy_allow); !st) return st;
  if (auto it = j.find("recent_workspaces"); it != j.end() && !it->is_null()) {
    std::vector<std::string> recent;
    if (auto st = GetField(j, "recent_workspaces", recent); !st) return st;
    c.recent_workspaces = std::move(recent);
  }
  return {};
}

Result<Config> Load() {
  Config c = Default();
  auto data = fs::ReadFile(path());
  if (!data) {
    // No file yet is the normal first start and gives the defaults. Other read errors are passed
    // on, so an unreadable file isn't mistaken for an absent one and later overwritten.
    if (IsNotFound(data.error())) return c;
    return Err(data.error());
  }
  auto j = ParseJson(*data);
  if (!j) return Err(Wrap("invalid config", j.error()));
  if (auto st = FromJson(*j, c); !st) return Err(Wrap("invalid config", st.error()));
  // The address in the file is read but not used: the environment or the built-in value replaces
  // it on each load.
  c.base_url = DefaultBaseURL();
  normalize(c);
  // A workspace stored before such folders were refused is not taken up again.
  if (!c.workspace.empty() && path::IsAbs(c.workspace) && refused(c.workspace))
    c.workspace = Default().workspace;
  // Uses refused rather than CheckWorkspace, so entries whose folder is gone or can't be opened
  // remain in the list.
  if (c.recent_workspaces) std::erase_if(*c.recent_workspaces, refused);
  return c;
}

// Changes the caller's Config: after the call c holds the normalized values, the same as those in
// the file. This is so even if the write then fails.
Status Save(Config& c) {
  if (c.base_url.empty()) c.base_url = DefaultBaseURL();
  normalize(c);
  std::lock_guard lock(save_mu);
  // The folder has to exist before the write; 0700 and the file's 0600 keep other users away from
  // the key.
  if (auto st = fs::MkdirAll(Home(), 0700); !st) return st;
  std::string text = Dump(ToJson(c), 2) + "\n";
  return fs::WriteFileDurable(path(), text, 0600);
}

}  // namespace velk::config
