// State, setup and settings endpoints: every change takes the agent's current
// configuration, changes it, saves it and installs it, as one step.
#include <climits>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "mcp/mcp.h"
#include "server/endpoints.h"
#include "server/server.h"
#include "server/watch.h"
#include "tolm/client.h"

namespace velk::server {

namespace {

// Shows the agent's configuration to the page and applies the page's changes to it. A settings
// request passes three stages: decodeSettings() turns the JSON into optional fields,
// checkLengths() bounds their sizes, and the callback given to UpdateConfig checks the values,
// sets them and saves last, so a refused value ends it before anything is written. Work that may
// wait, such as testing a key or updating the MCP servers, is kept out of that callback. The
// methods that change the configuration answer with statePayload(), so the page gets the settings
// as they stand afterwards.
constexpr const char* kVersion = "0.3.1";

OJson modelList(const std::vector<tolm::Model>& models) {
  // No models are answered as null and not as an empty array; skills() does the same for its list.
  if (models.empty()) return nullptr;
  OJson list = OJson::array();
  for (const auto& m : models) list.push_back(OJson{{"id", m.id}, {"owned_by", m.owned_by}});
  return list;
}

// Length limits of the texts a settings request stores. Each is far above any real
// value; what passes is kept in config.json and repeated in every state answer.
constexpr size_t kMaxIDBytes = 256;                 // a model identifier, an MCP server's name
constexpr size_t kMaxKeyBytes = 1024;               // an API key
constexpr size_t kMaxURLBytes = 8192;               // an MCP server's address
constexpr size_t kMaxInstructionBytes = 64 * 1024;  // before the cut to 8000 characters

// "<subject> too long (N bytes, max M)"; the subject carries its verb ("model is").
Status checkLength(std::string_view subject, std::string_view value, size_t max) {
  // Counts bytes, not characters, and the limit itself still passes: a model of 256 bytes is
  // accepted, one of 257 gives "model is too long (257 bytes, max 256)".
  if (value.size() <= max) return {};
  return Err(ErrorKind::kInvalid,
             Str(subject, " too long (", value.size(), " bytes, max ", max, ")"));
}

// A settings body: every field optional; absent and null both leave a setting alone.
struct SettingsBody {
  // An empty optional leaves the setting alone, while an empty text is a value: "" for
  // custom_instructions clears them, and "" for model is refused.
  std::optional<std::string> model, workspace, permission, command_sandbox, thinking,
      custom_instructions;
  std::optional<bool> show_reasoning;
  std::optional<std::map<std::string, config::MCPServer>> mcp_servers;
  // The proxy's allowed networks and hosts: the whole list, replaced.
  std::optional<std::vector<std::string>> proxy_allow;
  // The sandboxed commands' caches, caps and passed variables.
  std::optional<std::string> sandbox_caches;
  // Wider than the int fields of the configuration, so that a number too large for those still
  // reaches the range check unchanged.
  std::optional<int64_t> sandbox_max_processes, sandbox_max_memory_mb, sandbox_max_tmp_mb;
  std::optional<std::vector<std::string>> sandbox_pass_env;
};

// The sandbox fields of a settings body.
Status decodeSandboxSettings(const Json& j, SettingsBody& b) {
  auto present = [&](const char* key) { return j.contains(key) && !j[key].is_null(); };
  if (present("sandbox_caches")) {
    std::string v;
    if (auto st = GetField(j, "sandbox_caches", v); !st) return st;
    b.sandbox_caches = std::move(v);
  }
  // Pairs each key with the field it fills. A fault in a later key leaves earlier fields of b set,
  // which does no harm because decodeSettings() then gives the fault and drops b.
  for (auto [key, out] : {std::pair{"sandbox_max_processes", &b.sandbox_max_processes},
                          std::pair{"sandbox_max_memory_mb", &b.sandbox_max_memory_mb},
                          std::pair{"sandbox_max_tmp_mb", &b.sandbox_max_tmp_mb}}) {
    if (!present(key)) continue;
    int64_t v = 0;
    if (auto st = GetField(j, key, v); !st) return st;
    *out = v;
  }
  if (present("sandbox_pass_env")) {
    std::vector<std::string> v;
    if (auto st = GetField(j, "sandbox_pass_env", v); !st) return st;
    b.sandbox_pass_env = std::move(v);
  }
  return {};
}

constexpr size_t kMaxPassEnv = 64;

// Accepts letters, digits and underscores, with no digit first: "_A1" passes, "1A", "A-B" and
// "A=B" do not. The ranges are spelled out, so the result does not depend on the locale.
bool validEnvName(std::string_view n) {
  if (n.empty() || n.size() > kMaxIDBytes || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// Checks the sandbox fields of a body and sets them on c.
Status applySandboxSettings(const SettingsBody& b, config::Config& c) {
  // Fields are set on c as they pass, so c can be half changed when a later one is refused. The
  // caller must return the fault and not save c.
  if (b.sandbox_caches) {
    auto v = sandbox::ParseCaches(ToLower(TrimSpace(*b.sandbox_caches)));
    if (!v)
      return Err(ErrorKind::kInvalid,
                 Str("unknown sandbox_caches value ", Quote(Clip(*b.sandbox_caches)),
                     "; valid values: read-only, writable"));
    // Stores the name belonging to the parsed value and not the text sent, so differences in case
    // or spacing do not reach the configuration.
    c.sandbox_caches = std::string(sandbox::Name(*v));
  }
  // One row for each limit, so that all of them share the check below. value and out refer into b
  // and c, and lo and hi are both allowed values.
  struct Cap {
    const char* key;
    const std::optional<int64_t>& value;
    int lo, hi;
    int& out;
  } caps[] = {
      {"sandbox_max_processes", b.sandbox_max_processes, sandbox::kMinProcesses,
       sandbox::kMaxProcesses, c.sandbox_max_processes},
      {"sandbox_max_memory_mb", b.sandbox_max_memory_mb, sandbox::kMinMemoryMB,
       sandbox::kMaxMemoryMB, c.sandbox_max_memory_mb},
      {"sandbox_max_tmp_mb", b.sandbox_max_tmp_mb, sandbox::kMinTmpMB, sandbox::kMaxTmpMB,
       c.sandbox_max_tmp_mb},
  };
  for (auto& cap : caps) {
    if (!cap.value) continue;
    // Compared before the cast, while the value still has 64 bits: 4294967297 cast to int first
    // would become 1 and lose the fact that it was too large.
    if (*cap.value < cap.lo || *cap.value > cap.hi)
      return Err(ErrorKind::kInvalid,
                 Str(cap.key, " must be a whole number from ", cap.lo, " to ", cap.hi));
    cap.out = static_cast<int>(*cap.value);
  }
  if (b.sandbox_pass_env) {
    if (b.sandbox_pass_env->size() > kMaxPassEnv)
      return Err(ErrorKind::kInvalid, Str("sandbox_pass_env holds too many names (",
                                          b.sandbox_pass_env->size(), ", max ", kMaxPassEnv, ")"));
    // Collected aside and moved into c only when every name has passed. A blank entry is refused
    // here, not dropped as in proxy_allow. An empty list is valid and clears the setting.
    std::vector<std::string> names;
    for (const auto& raw : *b.sandbox_pass_env) {
      std::string n = TrimSpace(raw);
      if (!validEnvName(n))
        return Err(ErrorKind::kInvalid,
                   "sandbox_pass_env: invalid variable name " + Quote(Clip(raw)));
      names.push_back(std::move(n));
    }
    c.sandbox_pass_env = std::move(names);
  }
  return {};
}

// Checks the form of the body, not the meaning of its values: a wrong type is refused here, while
// an unknown mode or a number out of range is left to the callback in settings().
Result<SettingsBody> decodeSettings(const Json& j) {
  SettingsBody b;
  if (auto st = ExpectObject(j, "settings"); !st) return Err(st.error());
  // Decodes into a local first, so out is only set when the field was present and of the right
  // type.
  auto str = [&](const char* key, std::optional<std::string>& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return {};
    std::string v;
    if (auto st = GetField(j, key, v); !st) return st;
    out = std::move(v);
    return {};
  };
  // All six fields are decoded before the loop starts; when several are faulty, the first in this
  // order is reported.
  for (auto st : {str("model", b.model), str("workspace", b.workspace),
                  str("permission", b.permission), str("command_sandbox", b.command_sandbox),
                  str("thinking", b.thinking), str("custom_instructions", b.custom_instructions)})
    if (!st) return Err(st.error());
  if (j.contains("show_reasoning") && !j["show_reasoning"].is_null()) {
    bool v = false;
    if (auto st = GetField(j, "show_reasoning", v); !st) return Err(st.error());
    b.show_reasoning = v;
  }
  if (j.contains("mcp_servers") && !j["mcp_servers"].is_null()) {
    auto table = config::MCPServersFromJson(j["mcp_servers"]);
    if (!table) return Err(table.error());
    // The table replaces the configured one as a whole later on, so a server missing from the
    // request is gone from the configuration and not merely left unchanged.
    b.mcp_servers = std::move(*table);
  }
  if (j.contains("proxy_allow") && !j["proxy_allow"].is_null()) {
    std::vector<std::string> list;
    if (auto st = GetField(j, "proxy_allow", list); !st) return Err(st.error());
    // Each entry trimmed; blank lines of the settings page's list are dropped.
    std::vector<std::string> kept;
    for (const auto& e : list)
      if (std::string t = TrimSpace(e); !t.empty()) kept.push_back(std::move(t));
    // A list of blank lines only becomes an empty list, which is still a value: it replaces the
    // configured entries with none.
    b.proxy_allow = std::move(kept);
  }
  if (auto st = decodeSandboxSettings(j, b); !st) return Err(st.error());
  return b;
}

Status checkLengths(const SettingsBody& b) {
  // An absent field counts as an empty text and passes. The view given to checkLength refers to a
  // temporary made by value_or, which lives only until the list is built, so the results must not
  // keep that view.
  for (auto st : {checkLength("model is", b.model.value_or(""), kMaxIDBytes),
                  checkLength("custom instructions are", b.custom_instructions.value_or(""),
                              kMaxInstructionBytes)})
    if (!st) return st;
  if (!b.mcp_servers) return {};
  for (const auto& [name, s] : *b.mcp_servers) {
    for (auto st : {checkLength("MCP server name is", name, kMaxIDBytes),
                    checkLength("MCP server command is", s.command, PATH_MAX),
                    checkLength("MCP server URL is", s.url, kMaxURLBytes)})
      if (!st) return st;
  }
  return {};
}

}  // namespace

OJson SortedObject(std::vector<std::pair<std::string, OJson>> fields) {
  // The object keeps the order of insertion, so sorting the pairs first is what orders the keys:
  // "ok" comes before "state" however the caller lists them. Keys must differ: a repeated one
  // would overwrite the other, and std::sort does not promise which of two equal keys comes last.
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson o = OJson::object();
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return o;
}

OJson Server::mcpTools() const {
  // Begins as an array so that no tools gives [] and not null.
  OJson list = OJson::array();
  for (const auto& t : mcp_->Tools()) list.push_back(mcp::ToJson(t));
  return list;
}

OJson Server::mcpStatuses() const {
  OJson list = OJson::array();
  for (const auto& s : mcp_->Statuses()) list.push_back(mcp::ToJson(s));
  return list;
}

OJson Server::statePayload() const {
  // One copy serves the whole answer, so the settings in it belong together even when another
  // request changes the configuration meanwhile. The MCP statuses are read separately from the
  // manager.
  config::Config c = agent_->Config();
  OJson servers = OJson::object();
  for (const auto& [name, s] : c.mcp_servers) servers[name] = config::ToJson(s);
  // The API key is not among the fields; the page only gets what KeyHint() makes of it. A new
  // setting has to be added here as well, or the page will not see it.
  return SortedObject({
      {"command_sandbox", c.command_sandbox},
      {"command_sandbox_modes", sandbox::SupportedModes()},
      {"sandbox_caches", c.sandbox_caches},
      {"sandbox_max_processes", c.sandbox_max_processes},
      {"sandbox_max_memory_mb", c.sandbox_max_memory_mb},
      {"sandbox_max_tmp_mb", c.sandbox_max_tmp_mb},
      {"sandbox_pass_env", c.sandbox_pass_env},
      {"configured", c.Configured()},
      {"key_hint", c.KeyHint()},
      {"model", c.model},
      {"workspace", c.workspace},
      {"permission", c.permission},
      {"show_reasoning", c.show_reasoning},
      {"thinking", c.thinking},
      {"custom_instructions", c.custom_instructions},
      {"recent", c.recent_workspaces ? OJson(*c.recent_workspaces) : OJson(nullptr)},
      {"base_url", c.base_url},
      {"platform", "linux-amd64"},
      {"version", kVersion},
      {"mcp", mcpStatuses()},
      {"mcp_servers", servers},
      {"proxy_allow", c.proxy_allow},
      {"home", config::Home()},
      {"data", config::DataDir()},
      {"api_keys_url", config::KeyPageURL()},
      {"docs_url", config::DocsURL()},
  });
}

void Server::state(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  writeJSON(w, 200, statePayload());
}

// Tries the key against the service before storing it, so a key that is refused leaves the
// configuration as it was. The answer passes on the models that this test returned.
void Server::setup(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  struct Body {
    std::string api_key, model;
  };
  auto body = readBody<Body>(r, [](const Json& j) -> Result<Body> {
    Body b;
    if (auto st = ExpectObject(j, "setup"); !st) return Err(st.error());
    for (auto st : {GetField(j, "api_key", b.api_key), GetField(j, "model", b.model)})
      if (!st) return Err(st.error());
    return b;
  });
  if (!body) return writeErr(w, 400, body.error().message);
  // Checked before the key is used, so an oversized text is neither sent out nor saved.
  for (auto st : {checkLength("API key is", body->api_key, kMaxKeyBytes),
                  checkLength("model is", body->model, kMaxIDBytes)})
    if (!st) return writeErr(w, 400, st.error().message);
  std::string key = TrimSpace(body->api_key);
  if (key.empty()) return writeErr(w, 400, "API key is required");

  ConnectionWatch watch(r.http, r.ctx);
  // The test ends after 30 seconds at the latest, or earlier when the context of the watch does.
  // The watch is declared first and so outlives the context derived from it.
  auto ctx = Context::WithTimeout(watch.ctx(), std::chrono::seconds(30));
  auto models = tolm::Test(ctx, config::DefaultBaseURL(), key);
  if (!models) return writeErr(w, 400, models.error().message);

  std::string model = TrimSpace(body->model);
  auto saved = agent_->UpdateConfig([&](config::Config& c) -> velk::Status {
    // The key is stored together with the address it was tested against, replacing a base URL set
    // earlier.
    c.api_key = key;
    c.base_url = config::DefaultBaseURL();
    // A model in the request wins, then the one already configured, and the default is used only
    // when both are empty. Entering a new key without a model therefore keeps the chosen model.
    if (!model.empty()) {
      c.model = model;
    } else if (c.model.empty()) {
      c.model = config::kDefaultModel;
    }
    return config::Save(c);
  });
  // The callback can only fail in Save, so its failure is the server's: 500 and not 400.
  if (!saved) return writeErr(w, 500, saved.error().message);
  writeJSON(
      w, 200,
      SortedObject({{"ok", true}, {"state", statePayload()}, {"models", modelList(*models)}}));
}

void Server::models(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  ConnectionWatch watch(r.http, r.ctx);
  auto ctx = Context::WithTimeout(watch.ctx(), std::chrono::seconds(25));
  auto list = agent_->Client().Models(ctx);
  // The fault lies with the service asked and not with this request, hence 502.
  if (!list) return writeErr(w, 502, list.error().message);
  writeJSON(w, 200,
            SortedObject({{"models", modelList(*list)}, {"default", agent_->Config().model}}));
}

void Server::skills(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  ConnectionWatch watch(r.http, r.ctx);
  auto list = agent_->Skills(watch.ctx());
  // Stays null when there are no skills; the array is only made for a list with entries.
  OJson out = nullptr;
  if (!list.empty()) {
    out = OJson::array();
    for (const auto& s : list)
      out.push_back(OJson{{"id", s.id}, {"name", s.name}, {"description", s.description}});
  }
  writeJSON(w, 200, SortedObject({{"skills", out}}));
}

// PUT and POST do the same: both change just the fields present in the body. The values are all
// applied in one callback, so one bad field refuses the whole request and none of the others is
// saved.
void Server::settings(Request& r, Response& w) const {
  if (r.Method() != "PUT" && r.Method() != "POST") return method(w);
  auto body = readBody<SettingsBody>(r, decodeSettings);
  if (!body) return writeErr(w, 400, body.error().message);
  if (auto st = checkLengths(*body); !st) return writeErr(w, 400, st.error().message);
  // Tells the two kinds of failure apart. It is 400 while the callback checks values and becomes
  // 500 just before Save, so a fault in the request and a failed write get different answers.
  int fail_status = 400;
  // The first question starts a trial sandbox: not under the configuration's lock.
  if (body->command_sandbox) (void)sandbox::Supported(sandbox::Mode::kWorkspace);
  auto saved = agent_->UpdateConfig([&](config::Config& c) -> velk::Status {
    if (body->model) {
      std::string m = TrimSpace(*body->model);
      if (m.empty()) return Err(ErrorKind::kInvalid, "model cannot be empty");
      c.model = m;
    }
    // Refused when SetWorkspace gives a fault, and then nothing of the request is saved.
    if (body->workspace)
      if (auto st = c.SetWorkspace(*body->workspace); !st) return st;
    // Only the exact text "auto" turns asking off. Anything else, "Auto" or a misspelling
    // included, becomes "ask".
    if (body->permission) c.permission = *body->permission == "auto" ? "auto" : "ask";
    if (body->command_sandbox) {
      // An unknown mode or one this machine cannot enforce is refused, never quietly
      // weakened.
      auto m = sandbox::Parse(ToLower(TrimSpace(*body->command_sandbox)));
      if (!m)
        return Err(ErrorKind::kInvalid,
                   Str("unknown command sandbox mode ", Quote(*body->command_sandbox),
                       "; valid modes: ", sandbox::ValidNames()));
      if (!sandbox::Supported(*m)) return Err(ErrorKind::kInvalid, sandbox::UnsupportedReason(*m));
      // The name of the parsed mode is stored, so text with other case or spaces ends up in one
      // form.
      c.command_sandbox = std::string(sandbox::Name(*m));
    }
    if (auto st = applySandboxSettings(*body, c); !st) return st;
    if (body->show_reasoning) c.show_reasoning = *body->show_reasoning;
    if (body->thinking) c.thinking = config::NormalizeThinking(*body->thinking);
    // Trimmed first, so that surrounding space does not count towards the 8000 characters. A
    // longer text is cut without an error, unless checkLengths() has refused it already.
    if (body->custom_instructions)
      c.custom_instructions = std::string(FirstRunes(TrimSpace(*body->custom_instructions), 8000));
    if (body->mcp_servers) c.SetMCPServers(*body->mcp_servers);
    if (body->proxy_allow) {
      // Parsed only to find faults. The result is dropped and the list is stored as text.
      if (auto allow = sandbox::ParseProxyAllow(*body->proxy_allow); !allow)
        return Err(allow.error());
      c.proxy_allow = *body->proxy_allow;
    }
    // Must stay after the last check and before Save: a check added below this line would report a
    // bad value as 500.
    fail_status = 500;
    return config::Save(c);
  });
  if (!saved) return writeErr(w, fail_status, saved.error().message);
  // Done after UpdateConfig has returned, because it may take up to 40 seconds. It uses the
  // configuration just saved and also runs when only the workspace changed. The settings are
  // already stored, so a server that fails to start does not undo them.
  if (body->mcp_servers || body->workspace) {
    ConnectionWatch watch(r.http, r.ctx);
    auto ctx = Context::WithTimeout(watch.ctx(), std::chrono::seconds(40));
    mcp_->Update(ctx, saved->mcp_servers);
  }
  writeJSON(w, 200, SortedObject({{"ok", true}, {"state", statePayload()}}));
}

// Sets the workspace, saves and installs; writes the failure answer and gives false.
bool Server::applyWorkspace(Response& w, const std::string& path) const {
  // Works as in settings(): a refused path is answered with 400, a failed save with 500.
  int fail_status = 400;
  auto saved = agent_->UpdateConfig([&](config::Config& c) -> velk::Status {
    if (auto st = c.SetWorkspace(path); !st) return st;
    fail_status = 500;
    return config::Save(c);
  });
  // The failure answer is complete here, so a caller that gets false must return without writing
  // another.
  if (!saved) writeErr(w, fail_status, saved.error().message);
  return saved.has_value();
}

void Server::workspace(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  auto body = readBody<std::string>(r, [](const Json& j) -> Result<std::string> {
    std::string p;
    if (auto st = ExpectObject(j, "workspace"); !st) return Err(st.error());
    if (auto st = GetField(j, "path", p); !st) return Err(st.error());
    return p;
  });
  if (!body) return writeErr(w, 400, body.error().message);
  // On failure w already holds the answer.
  if (!applyWorkspace(w, *body)) return;
  writeJSON(w, 200, SortedObject({{"ok", true}, {"state", statePayload()}}));
}

void Server::pickWorkspace(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  ConnectionWatch watch(r.http, r.ctx);
  auto folder = pickFolder(watch.ctx());
  // Without a folder the configuration is not touched. Every failure to pick one is answered with
  // 501.
  if (!folder) return writeErr(w, 501, folder.error().message);
  if (!applyWorkspace(w, *folder)) return;
  // "path" is the folder as picked; the workspace as stored is in the state.
  writeJSON(w, 200, SortedObject({{"ok", true}, {"path", *folder}, {"state", statePayload()}}));
}

void Server::mcpStatus(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  writeJSON(w, 200, SortedObject({{"servers", mcpStatuses()}, {"tools", mcpTools()}}));
}

void Server::mcpReload(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  ConnectionWatch watch(r.http, r.ctx);
  auto ctx = Context::WithTimeout(watch.ctx(), std::chrono::seconds(45));
  // Passes the configured servers to the manager again without changing or saving the
  // configuration. The statuses and tools are read afterwards, so the answer shows the outcome of
  // the update.
  mcp_->Update(ctx, agent_->Config().mcp_servers);
  writeJSON(w, 200,
            SortedObject({{"ok", true}, {"servers", mcpStatuses()}, {"tools", mcpTools()}}));
}

void Server::toolsList(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  OJson local = OJson::array();
  // The agent's own tools are listed by name alone, while those from MCP servers are whole
  // objects.
  for (const auto* t : agent_->LocalTools()) local.push_back(t->name);
  writeJSON(w, 200, SortedObject({{"local", local}, {"mcp", mcpTools()}}));
}

// The quit function is copied into a detached thread, so this handler returns without waiting for
// the shutdown it asked for. When SetQuit was not called, the answer is the same and nothing is
// started.
void Server::quitServer(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  writeJSON(w, 200, Json{{"ok", true}});
  // The answer goes out first; the shutdown lets requests in progress finish.
  if (quit_) std::thread(quit_).detach();
}

}  // namespace velk::server
