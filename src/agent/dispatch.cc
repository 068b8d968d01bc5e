// Tool dispatch: the tool definitions offered to the model, the execution of one call
// (checks, announcement, permission, time limit) and the permission handshake with
// the browser.
#include <algorithm>

#include "agent/agent.h"
#include "base/ids.h"
#include "base/text.h"
#include "tools/preview.h"

namespace velk::agent {

namespace {

bool isMCPName(const std::string& name) { return name.size() >= 5 && name.starts_with("mcp__"); }

OJson emptySchema() {
  OJson j = OJson::object();
  j["type"] = "object";
  j["properties"] = OJson::object();
  return j;
}

tolm::ToolDef def(const std::string& name, const std::string& description, OJson params) {
  if (params.is_null()) params = emptySchema();
  return tolm::ToolDef{"function", tolm::FunctionDef{name, description, std::move(params)}};
}

// The argument text shown to the user: cut to its first bytes when long.
std::string shownArguments(const std::string& args) {
  if (args.size() <= kPermissionArgsBytes) return args;
  return args.substr(0, kPermissionArgsBytes) + "…";
}

}  // namespace

std::vector<tolm::ToolDef> Agent::toolDefs() const {
  std::vector<tolm::ToolDef> defs;
  for (const tools::Tool* t : tools_.List())
    defs.push_back(def(t->name, t->description, OJson(t->parameters)));
  if (mcp_)
    for (auto& t : mcp_->Tools()) defs.push_back(def(t.name, t.description, std::move(t.schema)));
  return defs;
}

Result<std::string> Agent::execute(const Context& ctx, store::Session& s,
                                   const store::ToolCall& call, const config::Config& cfg,
                                   const Emit& emit) {
  const tools::Tool* local = tools_.Get(call.name);
  bool is_mcp = isMCPName(call.name);
  if (!local && !is_mcp) return Err(ErrorKind::kNotFound, "unknown tool " + Quote(Clip(call.name)));
  std::string_view args = call.arguments.empty() ? std::string_view("{}") : call.arguments;
  // Lenient like every other JSON we read: a lone surrogate escape is a replacement
  // character, not a reason to refuse the call.
  if (!ParseJson(args)) return Err(ErrorKind::kInvalid, "tool arguments are not valid JSON");

  OJson announce = OJson::object();
  announce["call"] = store::ToJson(call);
  announce["message_id"] = "";
  if (auto st = emit("tool", announce); !st) return Err(st.error());

  if ((is_mcp || local->permission) && cfg.permission != "auto" && !allowedByRule(s.id, call)) {
    // The user sees what a file change would do before allowing it.
    OJson preview;
    if (local) {
      tools::Runtime dry{cfg.workspace, nullptr, nullptr};
      if (auto p = tools::PreviewCall(call.name, args, dry)) {
        preview = OJson::object();
        preview["diff"] = p->diff;
        if (!p->error.empty()) preview["error"] = p->error;
        preview["truncated"] = p->truncated;
      }
    }
    auto allowed = askPermission(ctx, s.id, call, emit, preview);
    if (!allowed) return Err(allowed.error());
    if (!*allowed) return Err(ErrorKind::kPermission, "permission denied by the user");
  }

  Context run = Context::WithTimeout(ctx, kToolTimeout);
  Result<std::string> out;
  // A tool that throws (out of memory on a huge input, a library's exception) fails
  // this call alone; the turn goes on and the model hears the error.
  try {
    out = runTool(run, s, call, cfg, local, args);
  } catch (...) {
    out = Err(CurrentException());
  }
  run.Cancel();  // releases the deadline
  return out;
}

Result<std::string> Agent::runTool(const Context& run, store::Session& s,
                                   const store::ToolCall& call, const config::Config& cfg,
                                   const tools::Tool* local, std::string_view args) {
  Result<std::string> out;
  if (!local) {
    if (mcp_)
      out = mcp_->Call(run, call.name, args);
    else
      out = Err(ErrorKind::kNotFound, "unknown MCP tool " + Quote(Clip(call.name)));
  } else {
    tools::Runtime rt{cfg.workspace, &s, nullptr};
    rt.command_sandbox = sandbox::Parse(cfg.command_sandbox).value_or(sandbox::Mode::kOff);
    // The writing tools record what they change under the turn's user message.
    std::unique_ptr<tools::ChangeTracker> tracker;
    for (auto m = s.messages.rbegin(); m != s.messages.rend(); ++m)
      if (m->role == "user") {
        tracker = newTurnTracker(store_->CheckpointStore(), s.id, m->id, cfg.workspace);
        break;
      }
    rt.changes = tracker.get();
    out = local->run(run, args, rt);
  }
  return out;
}

Result<bool> Agent::askPermission(const Context& ctx, const std::string& session_id,
                                  const store::ToolCall& call, const Emit& emit,
                                  const OJson& preview) {
  std::string id = NewID();
  auto slot = std::make_shared<PermSlot>();
  slot->session_id = session_id;
  slot->rules = RulesFor(call);
  {
    std::lock_guard lock(perm_mu_);
    perms_[id] = slot;
  }
  struct Unregister {
    Agent* a;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(a->perm_mu_);
      a->perms_.erase(id);
    }
  } unregister{this, id};

  OJson ask = OJson::object();
  ask["arguments"] = shownArguments(call.arguments);
  ask["id"] = id;
  if (preview.is_object()) ask["preview"] = preview;
  ask["session_id"] = session_id;
  ask["tool"] = call.name;
  if (auto st = emit("permission", ask); !st) return Err(st.error());

  Result<bool> outcome = waitAnswer(ctx, *slot);
  // Every tab that shows the request learns that it no longer waits, whoever answered
  // it or however it ended.
  OJson resolved = OJson::object();
  resolved["allow"] = outcome && *outcome;
  resolved["id"] = id;
  if (auto st = emit("permission_resolved", resolved); !st && outcome) return Err(st.error());
  return outcome;
}

Result<bool> Agent::waitAnswer(const Context& ctx, PermSlot& slot) {
  OnDoneGuard wake(ctx, [&slot] {
    std::lock_guard lock(slot.mu);
    slot.cv.notify_all();
  });
  std::unique_lock lock(slot.mu);
  slot.cv.wait_for(lock, permission_timeout_,
                   [&] { return slot.answer.has_value() || ctx.Done(); });
  if (slot.answer) return *slot.answer;
  // Closed to answers from here on: one that comes now is not taken as given.
  slot.answer = false;
  if (ctx.Done()) return Err(ctx.Err().error());
  return Err(ErrorKind::kDeadlineExceeded, "permission request timed out");
}

void Agent::ResolvePermission(const std::string& id, bool allow, bool for_session) {
  std::shared_ptr<PermSlot> slot;
  {
    std::lock_guard lock(perm_mu_);
    auto it = perms_.find(id);
    if (it == perms_.end()) return;
    slot = it->second;
  }
  std::lock_guard lock(slot->mu);
  if (slot->answer) return;  // the slot is taken: a second answer is dropped
  if (allow && for_session && !slot->rules.empty()) {
    // Recorded before the turn goes on, so its next call already sees the rules.
    std::lock_guard rules_lock(perm_mu_);
    auto& rules = rules_[slot->session_id];
    for (const auto& r : slot->rules)
      if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(r);
  }
  slot->answer = allow;
  slot->cv.notify_all();
}

}  // namespace velk::agent
