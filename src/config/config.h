// The user's settings (config.json in the home folder) and the two folders VELK
// keeps its files in.
//
// One Config exists per process. It is not synchronised itself: its owner (the
// agent) guards reads and writes with its lock. Save serialises writers of the file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sandbox.h"

namespace velk::config {

inline constexpr const char* kDefaultModel = "tolm/marmota";

struct MCPServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  bool enabled = false;

  bool operator==(const MCPServer&) const = default;
};

struct Config {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string workspace;
  std::string permission;
  // Confinement of run_command: "off", "workspace" or "workspace-offline"
  // (sandbox::Name). Written to the file only when not "off".
  std::string command_sandbox;
  // What sandboxed commands may reach through the proxy beyond public addresses:
  // networks and host names (sandbox::ParseProxyAllow). Written only when not empty.
  std::vector<std::string> proxy_allow;
  // Sandboxed commands: whether the package caches are "read-only" or "writable",
  // the caps per command, and the secret-looking environment variables let in all
  // the same. Each is written to the file only when it differs from its default.
  std::string sandbox_caches;
  int sandbox_max_processes = 0;
  int sandbox_max_memory_mb = 0;
  int sandbox_max_tmp_mb = 0;
  std::vector<std::string> sandbox_pass_env;
  bool show_reasoning = true;
  std::string thinking;
  std::string custom_instructions;
  std::map<std::string, MCPServer> mcp_servers;
  // Absent until a workspace was set; written as null then.
  std::optional<std::vector<std::string>> recent_workspaces;

  bool Configured() const;
  std::string KeyHint() const;
  // Validates the folder (CheckWorkspace) and makes it the workspace, first in the
  // recent list; folders that CheckWorkspace refuses leave the list.
  Status SetWorkspace(const std::string& path);
  void SetMCPServers(std::map<std::string, MCPServer> table);
};

// VELK_HOME, else $XDG_CONFIG_HOME/velk or $HOME/.config/velk, else "velk".
std::string Home();
// VELK_DATA_DIR, else $XDG_CACHE_HOME/velk or $HOME/.cache/velk, else Home()/velk.
std::string DataDir();
// VELK's own folders, Home() and DataDir(), by identity: those of them that exist now.
// Nothing that acts for the model or the page reaches them (see tools::ownFolders).
std::vector<fs::FileId> OwnFolders();
// Whether the folder at path can serve as a workspace. The folder is opened (links
// followed: a link to "/" is "/") and judged by its identity and its parents': the
// root folder, the system's own folders (/proc, /sys, /dev, /etc, /boot, /run, /usr,
// /bin, /sbin, /lib*, the system's parts of /var, and the shared /tmp, /var/tmp and
// /var themselves) and VELK's own folders and what lies below them are refused with
// "workspace cannot be a system folder: <path>" or "workspace cannot be in VELK's own
// folder: <path>". The user's home folder and what lies below it stay allowed, also
// where the home folder lies in one of the system's folders. A folder that cannot be
// opened fails with the platform's error.
Status CheckWorkspace(const std::string& path);
// The folder of uploaded images: "uploads" in the data directory.
std::string UploadsDir();
// The service's base URL: VELK_BASE_URL when set, else the build's default.
std::string DefaultBaseURL();
std::string KeyPageURL();
std::string DocsURL();

// The defaults; the workspace is the working folder, or the home folder when the
// working folder cannot serve as one (CheckWorkspace), or none.
Config Default();
// The settings file over the defaults. A stored workspace that CheckWorkspace refuses
// gives way to the default one, and refused folders leave the recent list.
Result<Config> Load();
// Normalises cfg in place, then writes config.json atomically and durably (flushed
// to the disk before it replaces the old file; 0600, home 0700).
Status Save(Config& cfg);
std::string NormalizeThinking(const std::string& value);
// The value trimmed and lowered if it names a command sandbox mode, else "off".
std::string NormalizeSandbox(const std::string& value);

// The sandbox settings of the record, normalised, as the command runner takes them.
sandbox::Policy SandboxPolicy(const Config& cfg);

// The record's JSON forms: fields in order, maps sorted.
OJson ToJson(const Config& cfg);
OJson ToJson(const MCPServer& s);
// Decodes into `into`: absent keys keep their values, unknown keys are ignored,
// wrong types are errors.
Status FromJson(const Json& j, Config& into);
Result<MCPServer> MCPServerFromJson(const Json& j);
// The MCP server table, name to server record; a null record reads as an empty one.
Result<std::map<std::string, MCPServer>> MCPServersFromJson(const Json& table);

}  // namespace velk::config
