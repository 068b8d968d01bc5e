// The model service's records: what a chat request carries, the pieces of a
// streamed answer, and the two listings. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velk::tolm {

struct FunctionCall {
  std::string name;
  std::string arguments;  // the argument object as JSON text
};

// A tool call of an assistant message, as sent back to the service.
struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
};

// One entry of the conversation as the service sees it.
struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;  // tool messages: the call answered
  std::string name;          // tool messages: the tool's name
  // Image URLs ("data:<type>;base64,<data>"); they turn "content" into a list of parts.
  std::vector<std::string> images;
};

struct FunctionDef {
  std::string name;
  std::string description;
  OJson parameters;  // the tool's JSON schema
};

struct ToolDef {
  std::string type;  // "function"
  FunctionDef function;
};

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolDef> tools;
  std::string tool_choice;
  std::optional<OJson> tolm_tools;
  bool stream = false;
  std::optional<OJson> stream_options;
  std::optional<double> temperature;
  std::string reasoning_effort;
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;   // "prompt_cache_hit_tokens"
  int64_t cache_miss_tokens = 0;  // "prompt_cache_miss_tokens"

  bool operator==(const Usage&) const = default;
};

// One tool-call fragment of a streamed answer; fragments are joined by index.
struct ToolCallDelta {
  int64_t index = 0;
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;

  bool operator==(const ToolCallDelta&) const = default;
};

// What one chunk of a streamed answer carried, all choices merged.
struct StreamDelta {
  std::string content;
  std::string reasoning;
  std::vector<ToolCallDelta> tool_calls;
  std::string finish_reason;
  std::optional<Usage> usage;
};

struct Model {
  std::string id;
  std::string owned_by;

  bool operator==(const Model&) const = default;
};

struct Skill {
  std::string id;
  std::string name;
  std::string description;

  bool operator==(const Skill&) const = default;
};

// The wire encodings. A message without images has "content" as text (left out
// when empty); with images, "content" is a list of text and image parts.
OJson MarshalJSON(const Message& m);
OJson ToJson(const ToolCall& c);
OJson ToJson(const ToolDef& d);
OJson ToJson(const ChatRequest& r);

}  // namespace velk::tolm
