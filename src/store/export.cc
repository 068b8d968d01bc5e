// A session as a Markdown document for download. Reasoning, attachments, tool
// messages and tool errors are not part of it.
#include "base/text.h"
#include "store/store.h"

namespace velk::store {

namespace {

// "2006-01-02 15:04" in the offset the time was recorded in.
std::string exportTime(const Time& t) {
  std::string rfc = FormatRFC3339(t);
  size_t tpos = rfc.find('T');
  return rfc.substr(0, tpos) + " " + rfc.substr(tpos + 1, 5);
}

void appendToolCall(std::string& out, const ToolCall& c) {
  out +=
      "<details><summary>Tool · " + c.name + "</summary>\n\n```json\n" + c.arguments + "\n```\n\n";
  if (!c.result.empty()) out += "```\n" + c.result + "\n```\n\n";
  out += "</details>\n\n";
}

}  // namespace

std::string ExportMarkdown(const Session& s) {
  std::string out = "# " + (s.title.empty() ? std::string("VELK session") : s.title) + "\n\n_" +
                    exportTime(s.created) + " · " + s.workspace + "_\n\n";
  const std::optional<size_t> summary_end = SummaryEnd(s);
  for (size_t i = 0; i < s.messages.size(); ++i) {
    const Message& m = s.messages[i];
    if (m.role == "user") {
      out += "## You\n\n" + TrimSpace(m.content) + "\n\n";
    } else if (m.role == "assistant") {
      std::string text = TrimSpace(m.content);
      if (!text.empty()) out += "## VELK\n\n" + text + "\n\n";
      for (const auto& c : m.tool_calls) appendToolCall(out, c);
    }
    // From here on the model saw the summary in place of the messages above.
    if (summary_end && i == *summary_end)
      out += "## Earlier messages summarised\n\n" + TrimSpace(s.summary.text) + "\n\n";
  }
  return out;
}

}  // namespace velk::store
