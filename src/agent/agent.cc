// The Agent object: configuration and client, skills, tools and the table of turns.
#include "agent/agent.h"

namespace velk::agent {

// Members are initialised in the order the class declares them, so cfg_ is filled before client_
// reads its URL and key; the parameter cfg has been moved from by then.
Agent::Agent(config::Config cfg, std::shared_ptr<store::Manager> store,
             std::shared_ptr<mcp::Manager> mcp)
    : cfg_(std::move(cfg)),
      client_(tolm::New(cfg_.base_url, cfg_.api_key)),
      store_(std::move(store)),
      tools_(tools::New()),
      mcp_(std::move(mcp)) {}

Agent::~Agent() = default;

std::shared_ptr<Agent> Agent::New(config::Config cfg, std::shared_ptr<store::Manager> store,
                                  std::shared_ptr<mcp::Manager> mcp) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Agent>(new Agent(std::move(cfg), std::move(store), std::move(mcp)));
}

config::Config Agent::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Agent::SetConfig(config::Config cfg) {
  // Keeps this call from landing between UpdateConfig's copy and its install, where the older copy
  // would overwrite cfg.
  std::lock_guard writer(config_writer_mu_);
  // The client is made outside the lock: it sets up an HTTP client.
  tolm::Client client = tolm::New(cfg.base_url, cfg.api_key);
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  client_ = std::move(client);
}

Result<config::Config> Agent::UpdateConfig(const std::function<Status(config::Config&)>& fn) {
  std::lock_guard writer(config_writer_mu_);
  // Config() locks mu_ itself, so it must come before the lock below: std::mutex is not recursive.
  config::Config next = Config();
  if (auto st = fn(next); !st) return Err(st.error());
  tolm::Client client = tolm::New(next.base_url, next.api_key);
  std::lock_guard lock(mu_);
  cfg_ = next;
  client_ = std::move(client);
  return next;
}

tolm::Client Agent::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

// Client() gives a copy and releases mu_ before the cache runs.
std::vector<tolm::Skill> Agent::Skills(const Context& ctx) { return skills_.Get(ctx, Client()); }

std::vector<const tools::Tool*> Agent::LocalTools() const { return tools_.List(); }

bool Agent::Running(const std::string& session_id) const {
  return registry_.Find(session_id) != nullptr;
}

void Agent::Cancel(const std::string& session_id) {
  // Cancels the run's context without waiting for the turn to end, so Running may still be true
  // afterwards.
  if (auto run = registry_.Find(session_id)) run->Ctx().Cancel();
}

}  // namespace velk::agent
