// JSON bodies of the settings, setup, workspace, message and rename calls, handed
// to the real Server's dispatcher in this process (the setup call's key test goes
// to a small model service on loopback). MCP servers in a settings body are never
// started: every "enabled" in it is turned off before the call.
//
// Checks: every answer carries the security headers; the status is one the call
// may give for a bad body (200 or 400, never 500 or a crash); JSON answers are
// valid JSON in valid UTF-8, with a non-empty "error" on failure; after a change
// is accepted, the saved configuration reads back as the one in use; a rename
// stores the title it answers, not empty and at most 120 characters.
//
// Input: a byte choosing the call, a byte for the size of the body's pieces, then
// the body.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_util.h"
#include "server_fixture.h"

using namespace velk;

namespace {

// The body with every MCP server disabled, read the way the server reads it (the
// first JSON value of the text).
std::string withoutServers(std::string_view body) {
  auto j = ParseJsonPrefix(body);
  if (!j || !j->is_object()) return std::string(body);
  auto it = j->find("mcp_servers");
  if (it == j->end() || !it->is_object()) return std::string(body);
  for (auto& [name, s] : it->items())
    if (s.is_object() && s.contains("enabled") && s["enabled"].is_boolean()) s["enabled"] = false;
  return Dump(*j);
}

void checkSavedConfig(fuzz::ServerFixture& f, const std::string& what) {
  auto loaded = config::Load();
  FUZZ_CHECK(loaded.has_value(), what + ": saved configuration does not load");
  std::string saved = Dump(config::ToJson(*loaded));
  std::string used = Dump(config::ToJson(f.agent().Config()));
  FUZZ_CHECK(saved == used, what + ": saved " + saved + "\nin use " + used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  int call = in.Byte() % 5;
  size_t piece = 1 + in.Byte() * 16u;
  std::string body(in.Rest());

  fuzz::ServerFixture& f = fuzz::ServerFixture::Get();
  f.Reset();
  server::Response w;
  std::string what;
  switch (call) {
    case 0:
      what = "settings";
      w = f.Call("PUT", "/api/settings", withoutServers(body), piece);
      break;
    case 1:
      what = "setup";
      w = f.Call("POST", "/api/setup", body, piece);
      break;
    case 2:
      what = "workspace";
      w = f.Call("POST", "/api/workspace", body, piece);
      break;
    case 3:
      what = "message";
      w = f.Call("POST", "/api/sessions/" + f.session() + "/messages", body, piece);
      break;
    default:
      what = "rename";
      w = f.Call("PATCH", "/api/sessions/" + f.session(), body, piece);
  }

  FUZZ_CHECK(w.get_header_value("X-Content-Type-Options") == "nosniff" &&
                 w.get_header_value("X-Frame-Options") == "DENY",
             what + ": security headers missing");
  FUZZ_CHECK(w.status == 200 || w.status == 400, Str(what, ": status ", w.status, " ", w.body));
  if (call == 3 && w.status == 200) return 0;  // an event stream; the turn is not run here

  FUZZ_CHECK(ValidUTF8(w.body), what + ": answer is not UTF-8: " + Quote(w.body));
  auto j = ParseJson(w.body);
  FUZZ_CHECK(j.has_value() && j->is_object(), what + ": answer is not a JSON object: " + w.body);
  if (w.status != 200) {
    auto e = j->find("error");
    FUZZ_CHECK(e != j->end() && e->is_string() && !e->get<std::string>().empty(),
               what + ": error answer without a message: " + w.body);
    return 0;
  }
  if (call <= 2) checkSavedConfig(f, what);
  if (call == 1) FUZZ_CHECK((*j)["state"]["configured"] == true, "setup: " + w.body);
  if (call == 4) {
    std::string title = (*j)["title"].get<std::string>();
    auto s = f.store().Load(f.session());
    FUZZ_CHECK(s.has_value() && s->title == title, "rename: stored title differs: " + w.body);
    FUZZ_CHECK(!title.empty() && RuneCount(title) <= 120, "rename: title " + Quote(title));
  }
  return 0;
}
