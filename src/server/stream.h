// Server-sent event streams: an attached stream of a run, the page-wide stream, or
// a short answer of a few events.
//
// The events come in wire form from a queue (agent/runs.h) that the run fills; the
// server's I/O thread takes everything queued in one write. When the connection goes
// away the queue is closed and dropped by the run, which goes on: a stream never stops
// or slows a run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/runs.h"
#include "base/json.h"
#include "server/server.h"

namespace velk::server {

// Answers 200 with an event stream fed by q; on_release runs once when the
// connection is gone or the stream is complete.
void streamEvents(Response& w, std::shared_ptr<agent::EventQueue> q,
                  std::function<void()> on_release = nullptr);

// Answers 200 with these events, without id lines, and ends the stream.
void streamOnce(Response& w, const std::vector<std::pair<std::string, OJson>>& events);

}  // namespace velk::server
