// Standing permissions of a session ("allow for this chat"): which rules an answer
// records, and which calls they let through without asking.
#include <algorithm>

#include "agent/agent.h"
#include "base/text.h"

namespace velk::agent {

namespace {

// The tools whose permission is given together as "file edits".
constexpr std::string_view kFileTools[] = {"write_file", "edit_file", "apply_patch"};

bool isFileTool(std::string_view name) {
  return std::find(std::begin(kFileTools), std::end(kFileTools), name) != std::end(kFileTools);
}

// The command of a run_command call, or nothing when the arguments do not hold one.
std::optional<std::string> commandOf(const store::ToolCall& call) {
  auto args = ParseJson(call.arguments.empty() ? "{}" : call.arguments);
  if (!args || !args->is_object()) return std::nullopt;
  std::string command;
  if (!GetField(*args, "command", command)) return std::nullopt;
  return command;
}

// The command's words as the shell splits a simple command (blanks and tabs), at most
// max of them.
std::vector<std::string_view> words(std::string_view command, size_t max) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < command.size() && out.size() < max;) {
    if (command[i] == ' ' || command[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = command.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = command.size();
    out.push_back(command.substr(i, end - i));
    i = end;
  }
  return out;
}

bool hasOperator(std::string_view command) {
  // Anything that chains, pipes, substitutes or redirects makes the command more than
  // the program its prefix names.
  for (std::string_view op : {";", "&", "|", "`", "$(", ">", "<", "\n", "\r"})
    if (command.find(op) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> CommandPrefix(std::string_view command) {
  if (hasOperator(command)) return std::nullopt;
  auto w = words(command, 2);
  if (w.empty()) return std::nullopt;
  std::string prefix(w[0]);
  if (w.size() > 1 && w[1][0] != '-' && w[1].find_first_of("/.") == std::string_view::npos)
    prefix += " " + std::string(w[1]);
  return prefix;
}

bool CommandMatches(std::string_view command, std::string_view prefix) {
  if (hasOperator(command)) return false;
  auto want = words(prefix, 2);
  auto have = words(command, want.size());
  return !want.empty() && have == want;
}

std::vector<PermissionRule> RulesFor(const store::ToolCall& call) {
  if (call.name == "run_command") {
    auto command = commandOf(call);
    if (!command) return {};
    auto prefix = CommandPrefix(*command);
    if (!prefix) return {};
    return {{call.name, *prefix}};
  }
  if (isFileTool(call.name)) {
    std::vector<PermissionRule> out;
    for (auto t : kFileTools) out.push_back({std::string(t), ""});
    return out;
  }
  return {{call.name, ""}};
}

bool Agent::allowedByRule(const std::string& session_id, const store::ToolCall& call) const {
  std::optional<std::string> command;
  if (call.name == "run_command" && !(command = commandOf(call))) return false;
  std::lock_guard lock(perm_mu_);
  auto it = rules_.find(session_id);
  if (it == rules_.end()) return false;
  for (const auto& r : it->second)
    if (r.tool == call.name && (!command || CommandMatches(*command, r.prefix))) return true;
  return false;
}

std::vector<PermissionRule> Agent::Rules(const std::string& session_id) const {
  std::lock_guard lock(perm_mu_);
  auto it = rules_.find(session_id);
  return it == rules_.end() ? std::vector<PermissionRule>{} : it->second;
}

void Agent::ClearRules(const std::string& session_id) {
  std::lock_guard lock(perm_mu_);
  rules_.erase(session_id);
}

}  // namespace velk::agent
