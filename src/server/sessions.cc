// Sessions: list, create, open, rename, delete, export, stop, permission answers,
// and the turns themselves (a new message or a regeneration) as event streams.
#include <charconv>

#include "agent/agent.h"
#include "base/text.h"
#include "server/endpoints.h"
#include "server/server.h"
#include "server/stream.h"
#include "store/store.h"

namespace velk::server {

namespace {

// Serves the stored sessions and the turns that run over them. The store keeps the records, while
// the agent starts and cancels turns and holds the rules allowed for a chat. session() takes the
// identifier and the action out of the path and hands over to the method for that action;
// message() and regenerate() both end in startTurn(). Creating, renaming and deleting are
// announced through SessionsChanged only after the store has accepted the change. A stream that
// follows a run takes a slot with AcquireStream, and each slot taken has to be given back through
// ReleaseStream.
constexpr std::string_view kPrefix = "/api/sessions/";
constexpr size_t kFirstPage = 100;
constexpr size_t kMaxPage = 200;

// A whole number from lo to hi, as the whole text.
std::optional<size_t> wholeNumber(const std::string& q, size_t lo, size_t hi) {
  size_t v = 0;
  // from_chars skips no spaces and takes no plus sign, nor a minus for an unsigned type. "20x"
  // reads as 20 but stops before the x, so the check on end refuses it; a number too large for
  // size_t sets ec.
  auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), v);
  if (q.empty() || ec != std::errc{} || end != q.data() + q.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

// The page a list request asks for: none of the parameters gives the newest 100;
// "limit" (1 to 200) sets the size, "before" (the updated time of the last entry
// seen) and "before_id" (its identifier) the place after which the page starts.
struct PageRequest {
  // Stays empty when no "before" was sent, which asks for the first page.
  std::optional<store::ListCursor> after;
  size_t limit = kFirstPage;
};

// The order of the steps matters: "before" creates the cursor that "before_id" then completes. The
// first bad value ends the reading, and its message goes into the 400 answer of sessions().
Result<PageRequest> pageRequest(const Request& r) {
  PageRequest p;
  if (r.http.has_param("limit")) {
    auto n = wholeNumber(r.Query("limit"), 1, kMaxPage);
    if (!n) return Err(ErrorKind::kInvalid, "limit must be a whole number from 1 to 200");
    p.limit = *n;
  }
  if (r.http.has_param("before")) {
    auto t = ParseRFC3339(r.Query("before"));
    if (!t) return Err(ErrorKind::kInvalid, "before must be a time in RFC 3339 form");
    p.after = store::ListCursor{*t, ""};
  }
  if (r.http.has_param("before_id")) {
    // Besides refusing a lone identifier, this test guards the access through p.after below.
    if (!p.after) return Err(ErrorKind::kInvalid, "before_id needs before");
    std::string id = r.Query("before_id");
    if (!store::ValidID(id)) return Err(ErrorKind::kInvalid, "before_id must be a session id");
    p.after->before_id = id;
  }
  return p;
}

}  // namespace

// The fields may be listed here in any order, since SortedObject puts the keys in byte order. The
// preview is cut to 120 characters, so a list answer stays small however long the chats are.
OJson sessionItem(const store::Session& s) {
  return SortedObject({{"id", s.id},
                       {"title", s.title},
                       {"workspace", s.workspace},
                       {"updated", FormatRFC3339(s.updated)},
                       {"message_count", s.message_count},
                       {"preview", std::string(FirstRunes(s.preview, 120))}});
}

void Server::sessions(Request& r, Response& w) const {
  if (r.Method() == "GET") {
    auto page = pageRequest(r);
    if (!page) return writeErr(w, 400, page.error().message);
    auto list = store_->ListPage(page->after, page->limit);
    if (!list) return writeErr(w, 500, list.error().message);
    // Made an array at once, so that a page without sessions is answered as [] and not as null.
    OJson items = OJson::array();
    for (const auto& s : *list) items.push_back(sessionItem(s));
    return writeJSON(w, 200, SortedObject({{"sessions", items}}));
  }
  if (r.Method() == "POST") {
    // Saved before it is announced, so that a listener that asks for the new session at once can
    // find it.
    store::Session s = store::NewSession(agent_->Config().workspace);
    if (auto st = store_->Save(s); !st) return writeErr(w, 500, st.error().message);
    agent_->Runs().SessionsChanged(s.id, "created");
    return writeJSON(w, 200, store::ToJson(s));
  }
  method(w);
}

void Server::session(Request& r, Response& w) const {
  std::string_view rest = r.Path();
  // The route must let through only paths that begin with kPrefix: remove_prefix is undefined for
  // more characters than the view holds.
  rest.remove_prefix(kPrefix.size());
  if (rest.empty()) return notFound(w);
  // "/api/sessions/ab/export" leaves "ab/export" here, which gives the identifier "ab" and the
  // action "export". A path with the identifier alone gives one part and goes on to the GET, PATCH
  // and DELETE cases below.
  auto parts = Split(rest, "/");
  // Refers into parts, which lives until this method returns. Work that goes on after the request
  // needs its own copy, as the callback in sessionEvents() takes.
  const std::string& id = parts[0];
  if (parts.size() == 2) {
    const std::string& action = parts[1];
    if (action == "cancel") {
      if (r.Method() != "POST") return method(w);
      // The answer is the same whether or not a turn was running for this session.
      agent_->Cancel(id);
      return writeJSON(w, 200, Json{{"ok", true}});
    }
    if (action == "messages") {
      if (r.Method() != "POST") return method(w);
      return message(r, w, id);
    }
    if (action == "regenerate") {
      if (r.Method() != "POST") return method(w);
      return regenerate(r, w, id);
    }
    if (action == "events") {
      if (r.Method() != "GET") return method(w);
      return sessionEvents(r, w, id);
    }
    if (action == "checkpoints") {
      if (r.Method() != "GET") return method(w);
      return checkpoints(r, w, id);
    }
    // The method is not checked here because permissionRules() takes two of them and refuses the
    // others itself.
    if (action == "permissions") return permissionRules(r, w, id);
    if (action == "rewind") {
      if (r.Method() != "POST") return method(w);
      return rewind(r, w, id);
    }
    if (action == "export") {
      if (r.Method() != "GET") return method(w);
      auto s = store_->Load(id);
      if (!s) return writeErr(w, 404, "session not found");
      w.status = 200;
      w.set_header("Content-Disposition", "attachment; filename=\"velk-" + id + ".md\"");
      w.set_content(store::ExportMarkdown(*s), "text/markdown; charset=utf-8");
      return;
    }
  }
  if (r.Method() == "GET") {
    // "last=N" asks for the session with only its N last messages: the page opens a
    // long chat with its end and fetches the rest while the reader starts reading.
    size_t last = 0;
    if (r.http.has_param("last")) {
      const std::string q = r.Query("last");
      auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), last);
      // Zero is refused because it stands for "not asked for" in the test below. An empty or
      // negative value fails in from_chars already.
      if (ec != std::errc{} || end != q.data() + q.size() || last == 0) {
        return writeErr(w, 400, "last must be a positive whole number");
      }
    }
    auto s = store_->Load(id);
    if (!s) return writeErr(w, 404, "session not found");
    // With 250 messages and last=100 the first 150 are erased. The size test keeps end() - last
    // from pointing before the first message. Only the loaded copy is cut; nothing is saved.
    if (last && s->messages.size() > last) {
      s->messages.erase(s->messages.begin(), s->messages.end() - static_cast<ptrdiff_t>(last));
    }
    // Written straight from the records, the text the tree would give: a long chat is
    // answered without building a JSON tree of it first.
    return writeJSONText(w, 200, store::EncodeJson(*s));
  }
  if (r.Method() == "PATCH") return rename(r, w, id);
  if (r.Method() == "DELETE") {
    // The run is cancelled before its record is deleted. When the delete fails, the return skips
    // the next two steps, so the rules stay and no deletion is announced.
    if (agent_->Running(id)) agent_->Cancel(id);
    if (auto st = store_->Delete(id); !st) return writeErr(w, 404, "session not found");
    agent_->ClearRules(id);
    agent_->Runs().SessionsChanged(id, "deleted");
    return writeJSON(w, 200, Json{{"ok", true}});
  }
  method(w);
}

void Server::rename(Request& r, Response& w, const std::string& id) const {
  auto body = readBody<std::string>(r, [](const Json& j) -> Result<std::string> {
    std::string title;
    // Both calls in the braces are made, left to right, before the loop looks at either result.
    // GetField therefore runs even when j is not an object; the loop still reports the object
    // check first.
    for (auto st : {ExpectObject(j, "rename"), GetField(j, "title", title)})
      if (!st) return Err(st.error());
    return title;
  });
  if (!body) return writeErr(w, 400, body.error().message);
  std::string title = TrimSpace(*body);
  if (title.empty()) return writeErr(w, 400, "title cannot be empty");
  // Cut after trimming, so leading spaces do not use up the 120 characters. The answer carries the
  // title as stored, which can be shorter than the one sent.
  title = std::string(FirstRunes(title, 120));
  auto s = store_->Load(id);
  if (!s) return writeErr(w, 404, "session not found");
  s->title = title;
  if (auto st = store_->Save(*s); !st) return writeErr(w, 500, st.error().message);
  agent_->Runs().SessionsChanged(id, "renamed");
  writeJSON(w, 200, SortedObject({{"ok", true}, {"title", s->title}}));
}

void Server::message(Request& r, Response& w, const std::string& id) const {
  struct Body {
    std::string text;
    std::vector<store::Attachment> attachments;
  };
  auto body = readBody<Body>(r, [](const Json& j) -> Result<Body> {
    Body b;
    for (auto st : {ExpectObject(j, "message"), GetField(j, "text", b.text)})
      if (!st) return Err(st.error());
    // Absent and null both mean no attachments. contains() comes first so that the lookups on the
    // const value only touch a key that is there.
    if (j.contains("attachments") && !j["attachments"].is_null()) {
      const Json& list = j["attachments"];
      if (!list.is_array()) return Err(TypeError(list, "attachments", "[]Attachment"));
      for (const auto& a : list) {
        // One attachment that cannot be decoded refuses the whole message; no turn starts with the
        // others.
        auto att = store::AttachmentFromJson(a);
        if (!att) return Err(att.error());
        b.attachments.push_back(*att);
      }
    }
    return b;
  });
  if (!body) return writeErr(w, 400, body.error().message);
  // The text is trimmed for this test only and goes on to the turn as it was sent. Attachments
  // without text are enough for a message.
  if (TrimSpace(body->text).empty() && body->attachments.empty())
    return writeErr(w, 400, "message is empty");
  startTurn(r, w, id, std::move(body->text), std::move(body->attachments));
}

// Runs the last user message again: the session is cut back to just before it and saved, then a
// turn starts with the same text and attachments. The removed message's identifier goes along as
// rerun_of.
void Server::regenerate(Request& r, Response& w, const std::string& id) const {
  if (agent_->Running(id)) return writeErr(w, 409, "session is already running");
  auto s = store_->Load(id);
  if (!s) return writeErr(w, 404, "session not found");
  // Walks back to one past the last user message. For user, assistant, user, assistant it goes
  // from 4 to 3, so the message to repeat is at index 2 and the resize below keeps the first two.
  // Zero means no user message was found.
  size_t at = s->messages.size();
  while (at > 0 && s->messages[at - 1].role != "user") --at;
  if (at == 0) return writeErr(w, 400, "no user message to regenerate");
  // Refers into s->messages and is invalid once the resize below destroys that message, so the
  // text, attachments and identifier are copied out first.
  const store::Message& last = s->messages[at - 1];
  std::string text = TrimSpace(last.content);
  std::vector<store::Attachment> attachments = last.attachments;
  if (text.empty() && attachments.empty()) return writeErr(w, 400, "message is empty");
  std::string rerun_of = last.id;
  s->messages.resize(at - 1);
  // startTurn() is given the identifier and not this copy, so the shortened session must be in the
  // store before the turn starts.
  if (auto st = store_->Save(*s); !st) return writeErr(w, 500, st.error().message);
  startTurn(r, w, id, text, std::move(attachments), std::move(rerun_of));
}

void Server::startTurn(Request& r, Response& w, const std::string& id, std::string text,
                       std::vector<store::Attachment> attachments, std::string rerun_of) const {
  (void)r;
  agent::RunRegistry& runs = agent_->Runs();
  // The slot is taken before the turn starts, so that no turn is begun whose events could not be
  // streamed. There is no run yet to count it against, hence nullptr.
  if (!runs.AcquireStream(nullptr)) return writeErr(w, 429, "too many event streams");
  auto q = std::make_shared<agent::EventQueue>();
  auto run = agent_->Start(id, text, attachments, rerun_of, q);
  if (!run) {
    // The release callback is only handed over at the end of this method, so a refused start has
    // to give the slot back here.
    runs.ReleaseStream();
    // As before runs were VELK's own: the refusal is a short stream of its own.
    return streamOnce(w, {{"ready", SortedObject({{"session_id", id}})},
                          {"error", SortedObject({{"message", run.error().message}})},
                          {"end", OJson::object()}});
  }
  // From here the stream has the duty to release the slot. The callback holds its own share of the
  // agent, which keeps the registry alive until the stream ends.
  streamEvents(w, std::move(q), [agent = agent_] { agent->Runs().ReleaseStream(); });
}

void Server::permission(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  struct Body {
    std::string id;
    bool allow = false;  // absent means no
    std::string scope;   // "once" (also when absent) or "session"
  };
  auto body = readBody<Body>(r, [](const Json& j) -> Result<Body> {
    Body b;
    for (auto st : {ExpectObject(j, "permission"), GetField(j, "id", b.id),
                    GetField(j, "allow", b.allow), GetField(j, "scope", b.scope)})
      if (!st) return Err(st.error());
    return b;
  });
  if (!body) return writeErr(w, 400, body.error().message);
  if (!body->scope.empty() && body->scope != "once" && body->scope != "session")
    return writeErr(w, 400, "scope must be \"once\" or \"session\"");
  // An empty scope and "once" both give false for the last argument: {"id": "p1", "allow": true}
  // allows that one request and leaves no rule for the session.
  agent_->ResolvePermission(body->id, body->allow, body->scope == "session");
  writeJSON(w, 200, Json{{"ok", true}});
}

void Server::permissionRules(Request& r, Response& w, const std::string& id) const {
  if (r.Method() != "GET" && r.Method() != "DELETE") return method(w);
  if (!store_->Exists(id)) return writeErr(w, 404, "session not found");
  if (r.Method() == "DELETE") {
    agent_->ClearRules(id);
    return writeJSON(w, 200, Json{{"ok", true}});
  }
  OJson rules = OJson::array();
  for (const auto& rule : agent_->Rules(id)) {
    OJson item = OJson::object();
    // The object keeps the order of insertion, so "prefix" is set before "tool" to have the keys
    // ascending without SortedObject.
    if (rule.tool == "run_command") item["prefix"] = rule.prefix;
    item["tool"] = rule.tool;
    rules.push_back(std::move(item));
  }
  writeJSON(w, 200, SortedObject({{"rules", rules}}));
}

}  // namespace velk::server

namespace velk::server {

namespace {

// The event a stream resumes after: "after" in the query, else "Last-Event-ID", else 0.
std::optional<uint64_t> resumeAfter(const Request& r) {
  // The query wins as soon as "after" is present, even when empty: "?after=" gives 0 and the
  // header is not looked at.
  std::string v = r.http.has_param("after") ? r.Query("after") : r.Header("Last-Event-ID");
  v = TrimSpace(v);
  if (v.empty()) return 0;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

void Server::sessionEvents(Request& r, Response& w, const std::string& id) const {
  auto after = resumeAfter(r);
  if (!after) return writeErr(w, 400, "after must be a whole number");
  agent::RunRegistry& runs = agent_->Runs();
  auto run = runs.Find(id);
  // No run to follow is not an error: the answer is an empty 204, after which a browser's
  // EventSource does not connect again.
  if (!run || !run->Listed()) {
    w.status = 204;
    return;
  }
  // The slot is counted with this run in view, unlike in startTurn(), where the run does not exist
  // yet.
  if (!runs.AcquireStream(run.get())) return writeErr(w, 429, "too many event streams");
  auto q = std::make_shared<agent::EventQueue>();
  auto store = store_;
  // The callback captures the store pointer and the identifier by value, so it stays valid after
  // this handler has returned. When the session cannot be loaded it gives the text null, which is
  // still valid JSON.
  run->Attach(*after, q, [store, id]() -> std::string {
    auto s = store->Load(id);
    return s ? store::EncodeJson(*s) : "null";
  });
  streamEvents(w, std::move(q), [agent = agent_] { agent->Runs().ReleaseStream(); });
}

void Server::runsList(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  writeJSON(w, 200, SortedObject({{"runs", agent_->Runs().List()}}));
}

void Server::pageEvents(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  // Watch() applies the limit itself and gives nothing when there is no room. No slot is taken
  // through AcquireStream, so streamEvents gets no release callback.
  auto q = agent_->Runs().Watch();
  if (!q) return writeErr(w, 429, "too many event streams");
  streamEvents(w, std::move(q));
}

}  // namespace velk::server
