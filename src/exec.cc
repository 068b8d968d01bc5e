// `velk exec`: flags, the prompt, the run's settings, the signals, and the two ways
// of showing a turn (text for people, JSON lines for programs).
#include "exec.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "config/config.h"
#include "mcp/mcp.h"
#include "store/store.h"

namespace velk::exec {
namespace {

// The longest message standard input may hold: what the page may send in one body.
constexpr size_t kMaxStdinBytes = 2 << 20;
// How long the configured MCP servers have to connect before the turn starts.
constexpr std::chrono::seconds kMCPStartLimit{45};
constexpr const char* kRefusal =
    "permission denied: not allowed in this run; use -auto to allow changes";

struct Options {
  std::optional<std::string> workspace;
  std::string session;
  std::optional<std::string> model;
  std::optional<std::string> thinking;
  std::optional<std::string> sandbox;
  bool auto_allow = false;
  bool json = false;
  bool no_mcp = false;
  std::vector<std::string> prompt;
};

std::string usage() {
  return "Usage: velk exec [flags] PROMPT...\n\n"
         "Runs one turn with the model and prints its answer. The words of PROMPT are the\n"
         "message; a single - reads it from standard input.\n\n"
         "  -auto\n    \tlet changing tools run without asking (otherwise they are refused)\n"
         "  -json\n    \tprint every run event as one JSON line\n"
         "  -model string\n    \tmodel for this run\n"
         "  -no-mcp\n    \tdo not connect the configured MCP servers\n"
         "  -sandbox string\n    \tcommand sandbox for this run: off, workspace or "
         "workspace-offline\n"
         "  -session string\n    \tcontinue this session (default: a new one)\n"
         "  -thinking string\n    \tthinking level for this run: off, low, medium, high or max\n"
         "  -workspace string\n    \tworkspace directory (default: the current directory)\n";
}

// A usage error: the message, then the usage text; status 2.
struct UsageError {
  std::string message;
};

bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True")
    return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return out = false, true;
  return false;
}

// The option syntax of velk itself: -name or --name, the value as the next argument
// or after "="; a boolean flag alone means true. Flags end at the first word that is
// not one, or after "--"; every word from there on belongs to the prompt.
std::variant<Options, UsageError, bool> parseArgs(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return UsageError{"bad flag syntax: " + Clip(arg)};
    if (name == "h" || name == "help") return true;
    bool* flag = name == "auto"     ? &o.auto_allow
                 : name == "json"   ? &o.json
                 : name == "no-mcp" ? &o.no_mcp
                                    : nullptr;
    if (flag) {
      bool b = true;
      if (has_value && !parseBool(value, b))
        return UsageError{"invalid boolean value " + Quote(Clip(value)) + " for -" + name};
      *flag = b;
      continue;
    }
    std::optional<std::string>* text = name == "workspace"  ? &o.workspace
                                       : name == "model"    ? &o.model
                                       : name == "thinking" ? &o.thinking
                                       : name == "sandbox"  ? &o.sandbox
                                                            : nullptr;
    if (!text && name != "session")
      return UsageError{"flag provided but not defined: -" + Clip(name)};
    if (!has_value) {
      if (i + 1 >= argc) return UsageError{"flag needs an argument: -" + name};
      value = argv[++i];
    }
    if (text)
      *text = value;
    else
      o.session = value;
  }
  for (; i < argc; ++i) o.prompt.push_back(argv[i]);
  return o;
}

// The flags' values that need more than their syntax checked.
std::optional<UsageError> checkValues(Options& o) {
  if (o.model && TrimSpace(*o.model).empty()) return UsageError{"-model needs a model id"};
  if (o.thinking) {
    std::string t = ToLower(TrimSpace(*o.thinking));
    if (t != "off" && t != "low" && t != "medium" && t != "high" && t != "max")
      return UsageError{"invalid value " + Quote(Clip(*o.thinking)) +
                        " for -thinking: want off, low, medium, high or max"};
    o.thinking = t;
  }
  if (o.sandbox && !sandbox::Parse(*o.sandbox))
    return UsageError{"invalid value " + Quote(Clip(*o.sandbox)) +
                      " for -sandbox: want off, workspace or workspace-offline"};
  if (o.prompt.empty()) return UsageError{"no prompt given"};
  return std::nullopt;
}

// Writes all of text to fd; the platform's error when it cannot.
Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Err(ErrorKind::kClosed, Str("write ", fd == 1 ? "standard output" : "standard error",
                                         ": ", ErrnoText(errno)));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void say(std::string_view text) { (void)writeAll(2, text); }

// The message from standard input, at most kMaxStdinBytes.
Result<std::string> readStdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("read standard input: " + ErrnoText(errno));
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > kMaxStdinBytes)
      return Err(ErrorKind::kTooLarge, "standard input is larger than 2 MiB");
    text.append(buf, static_cast<size_t>(n));
  }
}

// Text for a terminal: control characters other than line breaks and tabs are
// dropped, so that a model cannot move the cursor, recolour or retitle the
// terminal that shows its answer.
std::string forTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) continue;
    out += c;
  }
  return out;
}

// One line of tool activity: control characters shown as spaces, at most 100 code
// points.
std::string oneLine(std::string_view text) {
  std::string t = forTerminal(text);
  for (char& c : t)
    if (c == '\n' || c == '\t') c = ' ';
  t = TrimSpace(t);
  std::string cut(FirstRunes(t, 100));
  return cut.size() < t.size() ? cut + "…" : cut;
}

// "read_file src/x.c": the tool's name and the argument that says the most about
// the call (its command, pattern or path), when the arguments carry one.
std::string callSummary(const OJson& call) {
  std::string line = oneLine(call.value("name", ""));
  auto args = ParseJson(call.value("arguments", ""));
  if (args && args->is_object())
    for (const char* key : {"command", "pattern", "path"}) {
      auto it = args->find(key);
      if (it != args->end() && it->is_string()) {
        line += " " + oneLine(it->get<std::string>());
        break;
      }
    }
  return line;
}

// SIGINT and SIGTERM: blocked in every thread and taken by one thread of their own.
// Before Arm they end the process at once (nothing is started yet that needs
// saving); after it the first one cancels the run, which then ends as a stop ends
// it, and a second one ends the process at once.
class Signals {
 public:
  static Signals& Start() {
    static Signals* s = new Signals;  // never destroyed: its thread outlives Main
    return *s;
  }
  void Arm(Context ctx) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }
  // The signal that stopped the run; 0 when none did.
  int Caught() {
    std::lock_guard lock(mu_);
    return caught_;
  }

 private:
  Signals() {
    sigemptyset(&sigs_);
    sigaddset(&sigs_, SIGINT);
    sigaddset(&sigs_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs_, nullptr);
    std::thread([this] { take(); }).detach();
  }
  void take() {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs_, &sig) != 0) continue;
      std::optional<Context> ctx;
      {
        std::lock_guard lock(mu_);
        if (ctx_ && caught_ == 0) {
          caught_ = sig;
          ctx = ctx_;
        }
      }
      if (!ctx) std::_Exit(128 + sig);
      ctx->Cancel();
    }
  }

  sigset_t sigs_;
  std::mutex mu_;
  std::optional<Context> ctx_;
  int caught_ = 0;
};

// Shows a turn's events: as JSON lines, or as text for people.
class Printer {
 public:
  explicit Printer(bool json) : json_(json), tty_(::isatty(1) == 1) {}

  Status Event(const std::string& type, const OJson& payload) {
    if (json_) return line(type, payload);
    if (type == "delta") return text(payload);
    if (type == "assistant_done") return endText();
    if (type == "tool") return announce(payload.value("call", OJson::object()));
    if (type == "tool_result") return result(payload.value("call", OJson::object()));
    return {};
  }
  // The run's failure: an "error" line with -json, else one line on standard error.
  void Failure(const std::string& message) {
    if (json_) {
      OJson data = OJson::object();
      data["message"] = message;
      (void)line("error", data);
    }
    say("velk exec: " + forTerminal(message) + "\n");
  }

 private:
  Status line(const std::string& type, const OJson& payload) {
    OJson j = OJson::object();
    j["type"] = type;
    j["data"] = payload;
    return writeAll(1, Dump(j) + "\n");
  }
  Status text(const OJson& payload) {
    std::string piece = payload.value("text", "");
    if (tty_) piece = forTerminal(piece);
    if (piece.empty()) return {};
    open_line_ = piece.back() != '\n';
    return writeAll(1, piece);
  }
  // Every message's text ends its line, so the next one (or a tool line) starts clean.
  Status endText() {
    if (!open_line_) return {};
    open_line_ = false;
    return writeAll(1, "\n");
  }
  Status announce(const OJson& call) {
    announced_.insert(call.value("id", ""));
    say("▸ " + callSummary(call) + "\n");
    return {};
  }
  Status result(const OJson& call) {
    // Calls refused before their announcement (unknown tool, bad arguments).
    if (!announced_.count(call.value("id", ""))) say("▸ " + callSummary(call) + "\n");
    if (call.value("status", "") == "error")
      say("  ✗ " + oneLine(call.value("error", "")) + "\n");
    else
      say("  ✓\n");
    return {};
  }

  const bool json_;
  const bool tty_;
  bool open_line_ = false;
  std::set<std::string> announced_;
};

std::string usageLine(const store::Usage& u) {
  return Str("usage: ", u.prompt_tokens, " prompt + ", u.completion_tokens,
             " completion = ", u.total_tokens, " tokens (", u.cache_hit_tokens, " cached), ",
             u.requests, u.requests == 1 ? " request" : " requests", "\n");
}

store::Usage minus(const store::Usage& a, const store::Usage& b) {
  return {a.prompt_tokens - b.prompt_tokens,         a.completion_tokens - b.completion_tokens,
          a.total_tokens - b.total_tokens,           a.cache_hit_tokens - b.cache_hit_tokens,
          a.cache_miss_tokens - b.cache_miss_tokens, a.requests - b.requests};
}

std::string noKeyText() {
  return "no API key configured: run velk and enter your TOLM API key on its first screen, "
         "or set \"api_key\" in " +
         path::Join(config::Home(), "config.json") + " (get a key at " + config::KeyPageURL() + ")";
}

// The run's settings: the configuration file's, with this run's flags over them.
// Nothing here is saved.
Result<config::Config> runConfig(const Options& o) {
  auto loaded = config::Load();
  if (!loaded) return Err(Wrap("config", loaded.error()));
  config::Config cfg = std::move(*loaded);
  std::string ws = o.workspace ? TrimSpace(*o.workspace) : ".";
  if (auto st = cfg.SetWorkspace(ws.empty() ? "." : ws); !st)
    return Err(Wrap("workspace", st.error()));
  if (o.model) cfg.model = TrimSpace(*o.model);
  if (o.thinking) cfg.thinking = *o.thinking;
  if (o.sandbox) cfg.command_sandbox = std::string(sandbox::Name(*sandbox::Parse(*o.sandbox)));
  // Without -auto nobody can allow a change, whatever the settings say: such calls
  // are refused (the agent is told to refuse them) rather than run.
  cfg.permission = o.auto_allow ? "auto" : "ask";
  if (!cfg.Configured()) return Err(noKeyText());
  return cfg;
}

// The session to run: the one named by -session (it must exist and not be running
// in another process), else a new one, saved so that the page lists it at once.
Result<store::Session> takeSession(store::Manager& sessions, const Options& o,
                                   const config::Config& cfg) {
  if (o.session.empty()) {
    store::Session s = store::NewSession(cfg.workspace);
    if (auto st = sessions.Save(s); !st) return Err(Wrap("storage", st.error()));
    return s;
  }
  if (!store::ValidID(o.session)) return Err("invalid session id " + Quote(Clip(o.session)));
  if (sessions.RunLocked(o.session))
    return Err("session " + o.session + " is running in another VELK process");
  auto s = sessions.Load(o.session);
  if (!s) {
    if (IsNotFound(s.error())) return Err("session " + o.session + " not found");
    return Err(Wrap("session " + o.session, s.error()));
  }
  return s;
}

}  // namespace

int Main(int argc, char** argv) {
  Signals& signals = Signals::Start();
  signal(SIGPIPE, SIG_IGN);

  auto parsed = parseArgs(argc, argv);
  if (std::holds_alternative<bool>(parsed)) {
    say(usage());
    return 0;
  }
  std::optional<UsageError> bad;
  if (auto* e = std::get_if<UsageError>(&parsed)) bad = *e;
  Options o = bad ? Options{} : std::get<Options>(parsed);
  if (!bad) bad = checkValues(o);
  std::string text;
  if (!bad) {
    if (o.prompt.size() == 1 && o.prompt[0] == "-") {
      auto in = readStdin();
      if (!in) {
        Printer(o.json).Failure(in.error().message);
        return 1;
      }
      text = std::move(*in);
    } else {
      text = Join(o.prompt, " ");
    }
    if (TrimSpace(text).empty()) bad = UsageError{"the prompt is empty"};
  }
  if (bad) {
    say("velk exec: " + bad->message + "\n" + usage());
    return 2;
  }

  Printer out(o.json);
  auto cfg = runConfig(o);
  if (!cfg) {
    out.Failure(cfg.error().message);
    return 1;
  }
  auto sessions = store::Manager::New(config::DataDir());
  if (!sessions) {
    out.Failure(Wrap("storage", sessions.error()).message);
    return 1;
  }

  Context root = Context::WithCancel(Context::Background());
  signals.Arm(root);
  std::shared_ptr<mcp::Manager> servers;
  if (!o.no_mcp && !cfg->mcp_servers.empty()) {
    servers = mcp::Manager::New(cfg->mcp_servers);
    servers->Update(Context::WithTimeout(root, kMCPStartLimit), cfg->mcp_servers);
    for (const auto& s : servers->Statuses())
      if (!s.error.empty()) say("mcp " + s.name + ": " + forTerminal(s.error) + "\n");
    // Stopped while the servers connected: no turn was started, nothing to save.
    if (int sig = signals.Caught()) {
      servers->Close();
      return 128 + sig;
    }
  }
  auto session = takeSession(**sessions, o, *cfg);
  if (!session) {
    if (servers) servers->Close();
    out.Failure(session.error().message);
    return signals.Caught() ? 128 + signals.Caught() : 1;
  }
  if (o.session.empty()) say("session " + session->id + "\n");

  auto agent = agent::Agent::New(*cfg, *sessions, servers);
  if (!o.auto_allow) agent->SetPermissionRefusal(kRefusal);
  Status st = agent->Run(
      root, session->id, text,
      [&](const std::string& type, const OJson& payload) { return out.Event(type, payload); });
  if (servers) servers->Close();

  int sig = signals.Caught();
  if (!st) {
    if (sig && IsCancelled(st.error()))
      out.Failure(sig == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)");
    else
      out.Failure(st.error().message);
  }
  if (!o.json)
    if (auto after = (*sessions)->Load(session->id))
      say(usageLine(minus(after->usage, session->usage)));
  if (sig) return 128 + sig;
  return st ? 0 : 1;
}

}  // namespace velk::exec
