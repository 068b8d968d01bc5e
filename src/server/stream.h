// Server-sent event streams for chat turns.
//
// The turn runs on a thread of its own; its events travel to the server's I/O
// thread through a bounded queue and are written asynchronously, everything queued
// in one write. When the connection goes away (the server notices a close at once,
// and a failed write too) the turn is cancelled and every later emit fails, so the
// turn stops at its next event at the latest, even while it waits for the model, a
// tool or a permission answer.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/server.h"

namespace velk::server {

using EmitFn = std::function<Status(const std::string& type, const OJson& payload)>;
// The turn: runs until done; gets a token that ends when the browser goes away.
using RunFn = std::function<Status(const Context& ctx, const EmitFn& emit)>;

// Answers with an event stream: "ready" {"session_id"}, the turn's own events,
// "error" {"message"} when the turn failed for a reason other than cancellation,
// and "end" {} last.
void streamRun(Response& w, const Context& parent, const std::string& session_id, RunFn run);

// One event in its wire form: "event: <type>\ndata: <json>\n\n".
std::string formatEvent(const std::string& type, const OJson& payload);

}  // namespace velk::server
