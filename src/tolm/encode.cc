// JSON encoding of chat requests: keys in field order, optional keys left out.
#include "base/text.h"
#include "tolm/types.h"

namespace velk::tolm {

// "function" is written even when its name and arguments are empty; only "id" and "type" are
// optional.
OJson ToJson(const ToolCall& c) {
  OJson j = OJson::object();
  if (!c.id.empty()) j["id"] = c.id;
  if (!c.type.empty()) j["type"] = c.type;
  j["function"] = OJson{{"name", c.function.name}, {"arguments", c.function.arguments}};
  return j;
}

namespace {

OJson toolCalls(const std::vector<ToolCall>& calls) {
  OJson a = OJson::array();
  for (const auto& c : calls) a.push_back(ToJson(c));
  return a;
}

// The content parts of a message with images: its text (when not blank) and then
// each non-blank image URL, both unchanged.
OJson contentParts(const Message& m) {
  OJson parts = OJson::array();
  // Trimming serves the test alone: " hi " is sent with its spaces, while a text of spaces only
  // adds no part.
  if (!TrimSpace(m.content).empty()) {
    OJson p = OJson::object();
    p["type"] = "text";
    p["text"] = m.content;
    parts.push_back(std::move(p));
  }
  for (const auto& url : m.images) {
    if (TrimSpace(url).empty()) continue;
    OJson p = OJson::object();
    p["type"] = "image_url";
    p["image_url"] = OJson{{"url", url}};
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace

// "content" has two forms: an array of parts when the message has images, else a plain string.
// With neither images nor text the key is left out, as for a message that carries only tool calls.
OJson MarshalJSON(const Message& m) {
  OJson j = OJson::object();
  j["role"] = m.role;
  // The list is tested, not its URLs: text "hi" with one blank URL still gives the array form,
  // holding the text part alone.
  if (!m.images.empty()) {
    j["content"] = contentParts(m);
  } else if (!m.content.empty()) {
    j["content"] = m.content;
  }
  if (!m.tool_calls.empty()) j["tool_calls"] = toolCalls(m.tool_calls);
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

OJson ToJson(const ToolDef& d) {
  OJson f = OJson::object();
  f["name"] = d.function.name;
  f["description"] = d.function.description;
  f["parameters"] = d.function.parameters;
  OJson j = OJson::object();
  j["type"] = d.type;
  j["function"] = std::move(f);
  return j;
}

// Keys come out in the order they are assigned here, so moving a line changes the encoded text.
OJson ToJson(const ChatRequest& r) {
  OJson j = OJson::object();
  j["model"] = r.model;
  OJson msgs = OJson::array();
  for (const auto& m : r.messages) msgs.push_back(MarshalJSON(m));
  j["messages"] = std::move(msgs);
  if (!r.tools.empty()) {
    OJson tools = OJson::array();
    for (const auto& t : r.tools) tools.push_back(ToJson(t));
    j["tools"] = std::move(tools);
  }
  if (!r.tool_choice.empty()) j["tool_choice"] = r.tool_choice;
  if (r.tolm_tools) j["tolm_tools"] = *r.tolm_tools;
  // Written even when false; Client::Stream sets it, and a default for stream_options, before
  // encoding.
  j["stream"] = r.stream;
  if (r.stream_options) j["stream_options"] = *r.stream_options;
  // Tested for presence, not value, so a temperature of 0 is still sent.
  if (r.temperature) j["temperature"] = *r.temperature;
  if (!r.reasoning_effort.empty()) j["reasoning_effort"] = r.reasoning_effort;
  return j;
}

}  // namespace velk::tolm
