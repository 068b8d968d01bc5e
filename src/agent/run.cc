// The run loop of one chat turn: record the user's message, then ask the model,
// relay its answer, record it, execute its tool calls and ask again.
#include <map>
#include <thread>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/prompt.h"
#include "base/text.h"
#include "base/time.h"

namespace velk::agent {

namespace {

// One tool call of the streamed answer, joined from its fragments.
struct ToolAccum {
  std::string id;
  std::string name;
  std::string args;
};

// What one model request produced.
struct StepResult {
  std::string content;
  std::string reasoning;
  std::map<int64_t, ToolAccum> calls;  // by index, so in ascending index order
  tolm::Usage usage;
};

OJson idText(const std::string& id, const std::string& text) {
  OJson j = OJson::object();
  j["id"] = id;
  j["text"] = text;
  return j;
}

OJson callEvent(const store::ToolCall& call, const std::string& message_id,
                const std::string& session_id) {
  OJson j = OJson::object();
  j["call"] = store::ToJson(call);
  j["message_id"] = message_id;
  j["session_id"] = session_id;
  return j;
}

}  // namespace

void addUsage(store::Usage& total, const tolm::Usage& u) {
  total.prompt_tokens += u.prompt_tokens;
  total.completion_tokens += u.completion_tokens;
  total.total_tokens += u.total_tokens;
  total.cache_hit_tokens += u.cache_hit_tokens;
  total.cache_miss_tokens += u.cache_miss_tokens;
  total.requests += 1;
}

namespace {

OJson readyEvent(const LiveRun& run) {
  OJson j = OJson::object();
  j["session_id"] = run.SessionID();
  j["started"] = FormatRFC3339(run.Started());
  return j;
}

}  // namespace

Status Agent::Run(const Context& ctx, const std::string& session_id, const std::string& text,
                  const Emit& emit, const std::vector<store::Attachment>& attachments,
                  const std::string& rerun_of) {
  auto live = registry_.Register(session_id, ctx);
  if (!live) return Err(live.error());
  (*live)->Append("ready", readyEvent(**live));
  return drive(*live, text, attachments, rerun_of, &emit);
}

Result<std::shared_ptr<LiveRun>> Agent::Start(const std::string& session_id,
                                              const std::string& text,
                                              const std::vector<store::Attachment>& attachments,
                                              const std::string& rerun_of,
                                              const std::shared_ptr<EventQueue>& first) {
  auto live = registry_.Register(session_id, life_);
  if (!live) return Err(live.error());
  std::shared_ptr<LiveRun> run = *live;
  run->Append("ready", readyEvent(*run));
  if (first) run->Attach(0, first, nullptr);
  try {
    std::thread([self = shared_from_this(), run, text, attachments, rerun_of] {
      (void)self->drive(run, text, attachments, rerun_of, nullptr);
    }).detach();
  } catch (const std::exception& e) {
    // No thread for the turn (the process is out of them): it ends before it began.
    Error err = Err(std::string("start turn: ") + e.what()).error();
    registry_.Unregister(run, "failed", err.message);
    return Err(err);
  }
  return run;
}

Status Agent::drive(const std::shared_ptr<LiveRun>& live, const std::string& text,
                    const std::vector<store::Attachment>& attachments, const std::string& rerun_of,
                    const Emit* outer) {
  const std::string& id = live->SessionID();
  Emit emit = [&](const std::string& type, const OJson& payload) -> Status {
    live->Append(type, payload);
    if (type == "permission") registry_.RunState(id, "waiting");
    if (type == "permission_resolved") registry_.RunState(id, "running");
    return outer ? (*outer)(type, payload) : Status{};
  };
  Status st;
  // Whatever a turn throws ends that turn with an error event, never the process;
  // the run is unregistered either way.
  try {
    st = runTurn(live->Ctx(), *live, id, text, emit, attachments, rerun_of);
  } catch (...) {
    st = Err(CurrentException());
  }
  const bool stopped = !st && IsCancelled(st.error());
  registry_.Unregister(live,
                       st        ? "finished"
                       : stopped ? "stopped"
                                 : "failed",
                       !st && !stopped ? st.error().message : "");
  return st;
}

// Saves the turn's session. A session deleted while the turn ran stays deleted: the
// store refuses to write it again, and the turn, cancelled by the deletion, ends with
// its cancellation.
Status Agent::save(const Context& ctx, store::Session& s) {
  Status st = store_->Update(s);
  if (!st && ctx.Done()) return ctx.Err();
  if (st) registry_.SessionsChanged(s.id, "saved");
  return st;
}

Status Agent::runTurn(const Context& ctx, LiveRun& live, const std::string& session_id,
                      const std::string& text, const Emit& emit,
                      const std::vector<store::Attachment>& attachments,
                      const std::string& rerun_of) {
  // Each save and the event that tells of it go together: a snapshot never sees a
  // session file ahead of the run's log or behind it.
  auto saving = [&] { return std::unique_lock<std::mutex>(live.SaveLock()); };
  auto loaded = store_->Load(session_id);
  if (!loaded) return Err(loaded.error());
  store::Session s = std::move(*loaded);
  config::Config cfg = Config();

  std::string content = TrimSpace(text);
  if (content.empty() && attachments.empty()) return Err(ErrorKind::kInvalid, "message is empty");
  if (!cfg.workspace.empty()) s.workspace = cfg.workspace;

  store::Message user;
  user.id = store::ID();
  user.role = "user";
  user.content = content;
  user.attachments = attachments;
  user.created = Now();
  // A regeneration runs the same request again: the files its first run changed
  // stay in the checkpoint of the turn, now under the new message.
  if (!rerun_of.empty()) (void)store_->CheckpointStore().Rekey(s.id, rerun_of, user.id);
  s.messages.push_back(user);
  {
    auto hold = saving();
    if (auto st = save(ctx, s); !st) return st;
    if (auto st = emit("message", store::ToJson(user)); !st) return st;
    OJson head = OJson::object();
    head["id"] = s.id;
    head["title"] = s.title;
    if (auto st = emit("session", head); !st) return st;
  }

  const std::string prompt = systemPrompt(s, cfg, Skills(ctx));
  const std::vector<tolm::ToolDef> defs = toolDefs();

  bool compaction_failed = false;
  for (int step = 0;; ++step) {
    if (step >= kMaxSteps)
      return Err(Str("step limit reached (", kMaxSteps, ") without a final answer"));
    if (auto st = ctx.Err(); !st) return st;
    if (!compaction_failed) {
      auto done = compactIfDue(ctx, s, prompt, compaction_failed);
      if (!done) return Err(done.error());
      if (*done) {
        auto hold = saving();
        if (auto st = save(ctx, s); !st) return st;
        if (auto st = emit("compaction", **done); !st) return st;
      }
    }

    store::Message msg;
    msg.id = store::ID();
    msg.role = "assistant";
    msg.created = Now();
    OJson start = OJson::object();
    start["id"] = msg.id;
    if (auto st = emit("assistant", start); !st) return st;

    // The model, thinking level, workspace and permission mode apply from the next
    // read, so a settings change reaches a running turn at its next step.
    cfg = Config();
    tolm::ChatRequest req;
    req.model = cfg.model;
    req.messages = apiMessages(s, prompt);
    req.tools = defs;
    req.tool_choice = "auto";
    req.tolm_tools = OJson(true);
    req.reasoning_effort = thinkingEffort(cfg.thinking);

    StepResult r;
    auto onDelta = [&](const tolm::StreamDelta& d) -> Status {
      if (!d.content.empty()) {
        r.content += d.content;
        if (auto st = emit("delta", idText(msg.id, d.content)); !st) return st;
      }
      if (!d.reasoning.empty()) {
        r.reasoning += d.reasoning;
        if (auto st = emit("reasoning", idText(msg.id, d.reasoning)); !st) return st;
      }
      for (const auto& tc : d.tool_calls) {
        ToolAccum& a = r.calls[tc.index];
        if (!tc.id.empty()) a.id = tc.id;
        if (!tc.name.empty()) a.name = tc.name;
        a.args += tc.arguments;
      }
      if (d.usage) r.usage = *d.usage;
      return {};
    };
    if (auto st = Client().Stream(ctx, std::move(req), onDelta); !st) {
      if (ctx.Done()) return ctx.Err();
      return Err(Wrap("TOLM request failed", st.error()));
    }

    msg.content = std::move(r.content);
    msg.reasoning = std::move(r.reasoning);
    for (auto& [index, a] : r.calls) {
      if (a.name.empty()) continue;
      store::ToolCall call;
      call.id = a.id.empty() ? "call_" + store::ID() : a.id;
      call.name = a.name;
      call.arguments = std::move(a.args);
      call.status = "running";
      msg.tool_calls.push_back(std::move(call));
    }
    s.messages.push_back(msg);
    const size_t at = s.messages.size() - 1;
    addUsage(s.usage, r.usage);
    {
      auto hold = saving();
      if (auto st = save(ctx, s); !st) return st;
      if (auto st = emit("assistant_done", store::ToJson(msg)); !st) return st;
    }

    if (msg.tool_calls.empty()) {
      if (TrimSpace(msg.content).empty())
        return Err(ErrorKind::kInvalid, "the model returned an empty response");
      OJson done = OJson::object();
      done["session"] = store::ToJson(s);
      return emit("done", done);
    }

    for (size_t i = 0; i < msg.tool_calls.size(); ++i) {
      store::ToolCall call = msg.tool_calls[i];
      cfg = Config();
      auto out = execute(ctx, s, call, cfg, emit);
      std::string result;
      if (out) {
        call.status = "done";
        call.result = *out;
        result = std::move(*out);
      } else {
        call.status = "error";
        call.error = out.error().message;
        result = "ERROR: " + call.error;
      }
      s.messages[at].tool_calls[i] = call;
      store::Message tool;
      tool.id = store::ID();
      tool.role = "tool";
      tool.content = std::move(result);
      tool.tool_call_id = call.id;
      tool.name = call.name;
      tool.created = Now();
      s.messages.push_back(std::move(tool));
      auto hold = saving();
      if (auto st = save(ctx, s); !st) return st;
      if (auto st = emit("tool_result", callEvent(call, msg.id, s.id)); !st) return st;
    }
  }
}

}  // namespace velk::agent
