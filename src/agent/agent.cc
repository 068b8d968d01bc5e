// The Agent object: configuration, client, running turns and permission requests.
#include "agent/agent.h"

namespace velk::agent {

struct Agent::PermSlot {};

Agent::Agent(config::Config cfg, std::shared_ptr<store::Manager> store,
             std::shared_ptr<mcp::Manager> mcp)
    : cfg_(std::move(cfg)), store_(std::move(store)), tools_(tools::New()), mcp_(std::move(mcp)) {}

Agent::~Agent() = default;

std::shared_ptr<Agent> Agent::New(config::Config cfg, std::shared_ptr<store::Manager> store,
                                  std::shared_ptr<mcp::Manager> mcp) {
  return std::shared_ptr<Agent>(new Agent(std::move(cfg), std::move(store), std::move(mcp)));
}

config::Config Agent::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Agent::SetConfig(config::Config cfg) {
  std::lock_guard writer(config_writer_mu_);
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
}

Result<config::Config> Agent::UpdateConfig(const std::function<Status(config::Config&)>& fn) {
  std::lock_guard writer(config_writer_mu_);
  config::Config next = Config();
  if (auto st = fn(next); !st) return Err(st.error());
  std::lock_guard lock(mu_);
  cfg_ = next;
  return next;
}

std::vector<const tools::Tool*> Agent::LocalTools() const { return tools_.List(); }

bool Agent::Running(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return runs_.count(session_id) > 0;
}

void Agent::Cancel(const std::string& session_id) {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(session_id);
    if (it != runs_.end()) ctx = it->second.ctx;
  }
  if (ctx) ctx->Cancel();
}

void Agent::ResolvePermission(const std::string& id, bool allow) {}

Status Agent::Run(const Context& ctx, const std::string& session_id, const std::string& text,
                  const Emit& emit, const std::vector<store::Attachment>& attachments) {
  return Err("the agent cannot run turns yet: the session store and model client are missing");
}

}  // namespace velk::agent
