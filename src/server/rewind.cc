// The checkpoints of a session's turns, and rewinding the session's files and
// conversation to the moment before one of its user messages.
#include "agent/agent.h"
#include "server/server.h"

namespace velk::server {

namespace {

OJson fileJson(const agent::CheckpointEntry& f) {
  return SortedObject({{"path", f.path}, {"action", f.action}, {"state", f.state}});
}

// Every answer that lists files gives each the same fields; "reason" is added where
// a file was skipped for a reason its state does not show.
OJson rewindFiles(const std::vector<agent::RewindEntry>& files) {
  // An explicit array, so that no files gives [] and not null.
  OJson list = OJson::array();
  for (const auto& e : files) {
    std::vector<std::pair<std::string, OJson>> fields = {{"path", e.file.path},
                                                         {"action", e.file.action},
                                                         {"state", e.file.state},
                                                         {"result", e.result}};
    if (!e.reason.empty()) fields.emplace_back("reason", e.reason);
    list.push_back(SortedObject(std::move(fields)));
  }
  return list;
}

// Maps the agent's errors for both checkpoints and rewind: kExists becomes 409, not found 404,
// anything else 500.
int statusOf(const Error& e) {
  if (e.kind == ErrorKind::kExists) return 409;
  if (IsNotFound(e)) return 404;
  return 500;
}

}  // namespace

// Answers with one object per turn, in the order the agent gives them, each pairing the turn's
// message_id with its files. A turn without files still appears, with an empty list.
void Server::checkpoints(Request& r, Response& w, const std::string& id) const {
  auto turns = agent_->Checkpoints(id);
  if (!turns) return writeErr(w, statusOf(turns.error()), turns.error().message);
  OJson list = OJson::array();
  for (const auto& t : *turns) {
    OJson files = OJson::array();
    for (const auto& f : t.files) files.push_back(fileJson(f));
    list.push_back(SortedObject({{"message_id", t.message_id}, {"files", std::move(files)}}));
  }
  writeJSON(w, 200, SortedObject({{"checkpoints", std::move(list)}}));
}

void Server::rewind(Request& r, Response& w, const std::string& id) const {
  // Tested before the body is read, so a busy session answers 409 even when the body is malformed.
  if (agent_->Running(id)) return writeErr(w, 409, "session is already running");
  auto body = readBody<agent::RewindRequest>(r, [](const Json& j) -> Result<agent::RewindRequest> {
    agent::RewindRequest q;
    // The braced list evaluates all five calls, left to right, before the loop looks at any
    // result. The first failure is the one reported, so a body that is not an object gets
    // ExpectObject's error rather than one about a field.
    for (auto st : {ExpectObject(j, "rewind"), GetField(j, "message_id", q.message_id),
                    GetField(j, "files", q.files), GetField(j, "conversation", q.conversation),
                    GetField(j, "dry_run", q.dry_run), GetField(j, "overwrite", q.overwrite)})
      if (!st) return Err(st.error());
    return q;
  });
  if (!body) return writeErr(w, 400, body.error().message);
  if (body->message_id.empty()) return writeErr(w, 400, "message_id is required");
  // At least one of the two parts must be asked for: files false with conversation false is a 400,
  // while either one alone goes through.
  if (!body->files && !body->conversation) return writeErr(w, 400, "nothing to rewind");
  auto out = agent_->Rewind(id, *body);
  if (!out) return writeErr(w, statusOf(out.error()), out.error().message);
  // A conflict arrives as a successful result, not an error, so the 409 can carry the file list
  // with each file's result.
  if (out->conflict)
    return writeJSON(
        w, 409,
        SortedObject({{"error", "files were changed since"}, {"files", rewindFiles(out->files)}}));
  writeJSON(
      w, 200,
      SortedObject(
          {{"files", rewindFiles(out->files)}, {"text", out->text}, {"dry_run", body->dry_run}}));
}

}  // namespace velk::server
