// The agent: holds the shared configuration, the model-service client, the session
// store, the local tools, the MCP manager and the skill cache, and runs chat turns.
//
// A turn (Run) records the user's message, then asks the model for a streamed answer,
// relays it as events, records the assistant message, executes the tool calls it
// asked for (asking the user's permission where needed) and asks again, until the
// model answers without tool calls or the turn ends otherwise.
//
// Events of a turn, in order: "message" (the user Message), "session" {id, title};
// per step "assistant" {id}, "delta" / "reasoning" {id, text} per streamed piece,
// "assistant_done" (the assistant Message); per tool call "tool" {call, message_id},
// "permission" {arguments, id, session_id, tool} when the user must allow it,
// "tool_result" {call, message_id, session_id}; finally "done" {session}. A
// permission request that stops waiting is followed by "permission_resolved"
// {allow, id}.
//
// A turn belongs to the agent, not to whoever started it: the run registry
// (agent/runs.h) logs its events with sequence numbers, and streams attach to it and
// leave freely. Start runs a turn on a thread of its own; Run on the caller's.
//
// Threads: every method may be called from any thread. A turn runs on its caller's
// thread and calls emit on that thread only. The agent's lock guards the
// configuration, the client and the table of running turns and is held only for
// look-ups, never across a model request, a tool call or an emit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/runs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "mcp/mcp.h"
#include "skills/skills.h"
#include "store/store.h"
#include "tolm/client.h"
#include "tolm/types.h"
#include "tools/tools.h"

namespace velk::agent {

// The event callback of a turn: the event type and its payload (a record in field
// order, or a small object with sorted keys). An error stops the turn and is
// returned by Run.
using Emit = std::function<Status(const std::string& type, const OJson& payload)>;

// Model requests per turn.
inline constexpr int kMaxSteps = 40;
// Time a tool call may take, counted from the end of the permission wait.
inline constexpr std::chrono::seconds kToolTimeout{600};
// Time the user has to answer a permission request.
inline constexpr std::chrono::seconds kPermissionTimeout{300};
// Argument text shown in a permission request, in bytes.
inline constexpr size_t kPermissionArgsBytes = 6000;

// One file of a turn's checkpoint as the page sees it: its workspace path, "created"
// or "modified" by the turn, and its state now: "ok" (as VELK last left it),
// "changed" (edited since by someone else, deleted included) or "too_large".
struct CheckpointEntry {
  std::string path;
  std::string action;
  std::string state;
};

struct TurnCheckpoint {
  std::string message_id;  // the user message that started the turn
  std::vector<CheckpointEntry> files;
};

// A request to rewind a session to the moment before one of its user messages.
struct RewindRequest {
  std::string message_id;
  bool files = false;                  // restore the files the turns changed
  bool conversation = false;           // remove the messages from that one on
  bool dry_run = false;                // only tell what would be done
  std::vector<std::string> overwrite;  // "changed" paths the user lets the rewind replace
};

// What a rewind does (or would do) to one file: result is "deleted", "restored",
// "skipped" or "conflict"; reason tells why a file was skipped when that is not
// evident from its state.
struct RewindEntry {
  CheckpointEntry file;
  std::string result;
  std::string reason;
};

struct RewindOutcome {
  std::vector<RewindEntry> files;  // by path
  std::string text;                // the removed message's text with conversation
  bool conflict = false;           // refused: changed files not named in overwrite
};

// A standing permission of one session, given with "allow for this chat": calls of
// tool run without asking. For run_command the rule holds a command prefix of one or
// two words, and only commands that begin with those words and hold no shell operator
// match it.
struct PermissionRule {
  std::string tool;
  std::string prefix;  // run_command only

  bool operator==(const PermissionRule&) const = default;
};

// The prefix a rule for this command records: its first word, plus the second when
// that is a plain subcommand (not starting with "-", without "/" or "."). Nothing for
// an empty command or one holding a shell operator (; & | ` $( > < or a line break),
// which no rule ever matches.
std::optional<std::string> CommandPrefix(std::string_view command);
// Whether a rule with this prefix lets the command run: the command holds no shell
// operator and its first words are the prefix's words ("ls" matches "ls src" but not
// "lsblk" or "ls | sh").
bool CommandMatches(std::string_view command, std::string_view prefix);
// The rules an allowing "for this chat" answer records for the call: the command
// prefix for run_command (none when the command has no prefix), all three file
// tools for write_file, edit_file and apply_patch, the tool itself otherwise.
std::vector<PermissionRule> RulesFor(const store::ToolCall& call);

// The tracker that records a turn's file changes under its user message.
std::unique_ptr<tools::ChangeTracker> newTurnTracker(store::Checkpoints& checkpoints,
                                                     const std::string& session_id,
                                                     const std::string& message_id,
                                                     const std::string& workspace);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // An agent with a client built from cfg's base URL and key, a fresh tool registry,
  // an empty skill cache and no turns. Uploads are read from config::DataDir().
  // mcp may be null (no MCP tools; calls of "mcp__" tools then fail).
  static std::shared_ptr<Agent> New(config::Config cfg, std::shared_ptr<store::Manager> store,
                                    std::shared_ptr<mcp::Manager> mcp);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // A copy of the current configuration.
  config::Config Config() const;
  // Installs cfg and builds a new model client from its base URL and key (always,
  // changed or not). A running turn uses the new client from its next step.
  void SetConfig(config::Config cfg);
  // Changes the configuration as one step: fn gets a copy of the current record and
  // may change and save it; when it succeeds the record is installed as by SetConfig.
  // Updates are serialised, so none is lost; readers see the old record until the new
  // one is installed. The agent's lock is not held while fn runs (it may write files).
  // Returns the installed record, or fn's error (then nothing changes). fn must not call
  // SetConfig or UpdateConfig itself.
  Result<config::Config> UpdateConfig(const std::function<Status(config::Config&)>& fn);

  // The current model client.
  tolm::Client Client() const;
  // The service's skills through the skill cache (never fails; may be empty).
  std::vector<tolm::Skill> Skills(const Context& ctx);
  // The built-in tools in name order.
  std::vector<const tools::Tool*> LocalTools() const;

  // Whether a turn of the session is in progress.
  bool Running(const std::string& session_id) const;
  // Cancels the session's turn; nothing when none runs.
  void Cancel(const std::string& session_id);
  // Hands the user's answer to a waiting permission request without blocking. Unknown
  // or finished requests and second answers are ignored. With for_session an allowing
  // answer also records the request's rules for its session, so that later matching
  // calls of that session are not asked about (a command with a shell operator gives
  // no rule: only that call is allowed).
  void ResolvePermission(const std::string& id, bool allow, bool for_session = false);
  // The rules of a session in the order they were given; they live as long as the
  // process.
  std::vector<PermissionRule> Rules(const std::string& session_id) const;
  void ClearRules(const std::string& session_id);

  // Runs one turn of the session with the user's text and uploaded images. Returns
  // when the turn has ended: success means it finished with a final answer. A turn
  // whose session is deleted meanwhile never writes its files again.
  // rerun_of: the user message a regeneration replaces; the checkpoint of its turn
  // becomes the new message's. The turn ends when ctx does; emit gets the agent's
  // events (an error from it stops the turn), and the registry logs them as well.
  Status Run(const Context& ctx, const std::string& session_id, const std::string& text,
             const Emit& emit, const std::vector<store::Attachment>& attachments = {},
             const std::string& rerun_of = "");
  // Starts a turn on a thread of its own and gives its run at once. The turn goes on
  // until it ends, is cancelled (Cancel, Shutdown) or the process ends; first, when
  // given, is attached before the first event, so it receives the whole run.
  // Errors: "this session is already running" (kExists), "VELK is shutting down".
  Result<std::shared_ptr<LiveRun>> Start(const std::string& session_id, const std::string& text,
                                         const std::vector<store::Attachment>& attachments,
                                         const std::string& rerun_of,
                                         const std::shared_ptr<EventQueue>& first);
  // The runs in progress and the page-wide streams.
  RunRegistry& Runs() { return registry_; }
  // Refuses new turns, stops every running one (each saves what it has, as a stop
  // does) and waits up to grace for them to end. True when all ended in time.
  bool Shutdown(std::chrono::milliseconds grace) { return registry_.Shutdown(grace); }

  // The checkpoints of the session's turns, in message order. Errors: "session not
  // found" (kNotFound).
  Result<std::vector<TurnCheckpoint>> Checkpoints(const std::string& session_id);
  // Rewinds the session to before the user message req.message_id: the files its
  // turn and all later turns changed get their earlier state back (each path once,
  // from the earliest of those turns), and with req.conversation the messages from
  // that one on are removed. A file changed since VELK last wrote it is replaced only
  // when req.overwrite names it; otherwise the outcome has conflict set and nothing
  // changes. Every path is confined again to the current workspace; one that leads
  // outside is skipped. The session counts as running meanwhile. Errors: "session is
  // already running" (kExists), "session not found" / "message not found"
  // (kNotFound), the platform's errors while restoring.
  Result<RewindOutcome> Rewind(const std::string& session_id, const RewindRequest& req);

  // The tools offered to the model: the local ones in name order, then the MCP tools
  // in the manager's order.
  std::vector<tolm::ToolDef> toolDefs() const;

  // How long a permission request waits for an answer (tests shorten it).
  void SetPermissionTimeout(std::chrono::milliseconds d) { permission_timeout_ = d; }
  // Adds a local tool beside the built-in ones (tests add tools that misbehave). Call
  // before the first turn starts.
  void AddTool(tools::Tool t) { tools_.add(std::move(t)); }

 private:
  Agent(config::Config cfg, std::shared_ptr<store::Manager> store,
        std::shared_ptr<mcp::Manager> mcp);

  // A permission request's one-slot queue: the first answer fills it, later ones are
  // dropped.
  struct PermSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
    std::string session_id;
    std::vector<PermissionRule> rules;  // what "allow for this chat" records
  };

  // Runs a registered turn to its end: logs its events (and hands them to outer when
  // given), then "error" and "end", and unregisters it.
  Status drive(const std::shared_ptr<LiveRun>& live, const std::string& text,
               const std::vector<store::Attachment>& attachments, const std::string& rerun_of,
               const Emit* outer);
  Status runTurn(const Context& ctx, LiveRun& live, const std::string& session_id,
                 const std::string& text, const Emit& emit,
                 const std::vector<store::Attachment>& attachments, const std::string& rerun_of);
  Result<RewindOutcome> rewind(const std::string& session_id, const RewindRequest& req);
  Status save(const Context& ctx, store::Session& s);
  Result<std::string> execute(const Context& ctx, store::Session& s, const store::ToolCall& call,
                              const config::Config& cfg, const Emit& emit);
  // Runs the local tool (or, when local is null, the MCP tool) of an admitted call.
  Result<std::string> runTool(const Context& run, store::Session& s, const store::ToolCall& call,
                              const config::Config& cfg, const tools::Tool* local,
                              std::string_view args);
  // preview: added to the request when it is an object (the dry run of a file change).
  Result<bool> askPermission(const Context& ctx, const std::string& session_id,
                             const store::ToolCall& call, const Emit& emit,
                             const OJson& preview = nullptr);
  // Waits for the slot's answer, the end of ctx or the permission time-out.
  Result<bool> waitAnswer(const Context& ctx, PermSlot& slot);
  // Whether a rule of the session allows the call.
  bool allowedByRule(const std::string& session_id, const store::ToolCall& call) const;

  mutable std::mutex mu_;  // guards cfg_ and client_
  config::Config cfg_;
  tolm::Client client_;
  std::shared_ptr<store::Manager> store_;
  tools::Registry tools_;
  std::shared_ptr<mcp::Manager> mcp_;
  skills::Cache skills_;
  RunRegistry registry_;
  // The parent of the turns that Start runs: they belong to no request.
  Context life_ = Context::WithCancel(Context::Background());
  mutable std::mutex perm_mu_;  // guards perms_ and rules_
  std::map<std::string, std::shared_ptr<PermSlot>> perms_;
  std::map<std::string, std::vector<PermissionRule>> rules_;  // by session
  std::mutex config_writer_mu_;  // serialises UpdateConfig and SetConfig
  std::chrono::milliseconds permission_timeout_ = kPermissionTimeout;
};

}  // namespace velk::agent
