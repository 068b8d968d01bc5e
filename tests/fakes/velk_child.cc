/*
 * Runs the velk binary as a child and talks to it over HTTP. Start spawns it, reads the page
 * address from its standard output and takes the token out of the page; Call and Open then send
 * that token with each request. Open wraps the response in an EventStream, which cuts the incoming
 * bytes into events. A pid_ of -1 means there is no child left to signal or wait for.
 */
#include "fakes/velk_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"

namespace velk::fakes {

// Buffers bytes until a blank line ends an event, so one event may take several reads and one read
// may bring several events. "id: 3\nevent: done\ndata: {}\n\n" gives type "done", an empty object
// and last id "3". Data that is not JSON gives null, and an unfinished event at the end of the
// stream is not returned.
std::pair<std::string, Json> EventStream::Next() {
  if (!resp_) return {"", nullptr};
  for (;;) {
    auto end = buf_.find("\n\n");
    if (end != std::string::npos) {
      std::string block = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      std::string type, data;
      last_id_.clear();
      for (auto& line : Split(block, "\n")) {
        if (line.starts_with("id: ")) last_id_ = line.substr(4);
        if (line.starts_with("event: ")) type = line.substr(7);
        if (line.starts_with("data: ")) data = line.substr(6);
      }
      auto j = ParseJson(data);
      return {type, j ? *j : Json()};
    }
    char tmp[16 << 10];
    auto n = resp_->Read(tmp, sizeof tmp);
    if (!n) error_ = n.error().message;
    if (!n || *n == 0) return {"", nullptr};
    buf_.append(tmp, *n);
  }
}

// An empty type from Next counts as the end of the stream, here and in Rest.
Json EventStream::Until(const std::string& type, std::vector<std::string>* seen) {
  for (;;) {
    auto [t, j] = Next();
    if (seen && !t.empty()) seen->push_back(t);
    if (t.empty()) return Json();
    if (t == type) return j;
  }
}

std::vector<std::string> EventStream::Rest() {
  std::vector<std::string> types;
  for (auto [t, j] = Next(); !t.empty(); std::tie(t, j) = Next()) types.push_back(t);
  return types;
}

void EventStream::Close() {
  if (resp_) resp_->Close();
}

Json VelkChild::Answer::json() const {
  auto j = ParseJson(body);
  return j ? *j : Json();
}

Result<std::unique_ptr<VelkChild>> VelkChild::Start(const Options& o) {
  std::unique_ptr<VelkChild> v(new VelkChild);
  v->client_ = std::make_unique<http::Client>(http::Options{.max_idle = 16});
  process::SpawnOptions so;
  so.argv = o.wrapper;
  for (const std::string& a :
       {o.binary, std::string("-no-open"), std::string("-port"), std::string("0")})
    so.argv.push_back(a);
  so.env = {{"VELK_HOME", o.dir + "/home"},
            {"VELK_DATA_DIR", o.data_dir.empty() ? o.dir + "/data" : o.data_dir},
            {"VELK_BASE_URL", o.base_url},
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  for (const auto& e : o.env) so.env.push_back(e);
  so.dir = o.workspace.empty() ? o.dir : o.workspace;
  so.out = process::Stdio::kPipe;
  so.err = process::Stdio::kNull;
  auto c = process::Spawn(so);
  if (!c) return Err(c.error());
  // Set before anything else can fail: on the early returns below, the destructor of v then ends
  // the child.
  v->pid_ = c->pid;
  // The page address is the first line on standard output.
  std::string out;
  auto end = std::chrono::steady_clock::now() + o.start_limit;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{c->out, POLLIN, 0};
    // Waits in slices of 50 ms so that the start limit is checked even while the child prints
    // nothing.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = read(c->out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  close(c->out);
  if (out.find('\n') == std::string::npos)
    return Err("velk printed no address (output: " + Quote(out) + ")");
  v->base_ = TrimSpace(out.substr(0, out.find('\n')));
  // Goes out with an empty token, as none is known yet. If the call fails, the body is the error
  // text, the marker is not found and Start reports that.
  auto page = v->Call("GET", "/");
  auto at = page.body.find("velk-token\" content=\"");
  if (at == std::string::npos) return Err("no token in the page of " + v->base_);
  // The marker searched for is 21 characters long, so the token is the 64 characters right after
  // it.
  v->token_ = page.body.substr(at + 21, 64);
  return v;
}

VelkChild::~VelkChild() {
  client_.reset();
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 500 tries with 10 ms between them make up the 5 s; the waitpid that succeeds also reaps the
  // child.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill9();
}

void VelkChild::Kill9() {
  // Without this test kill(-1, ...) would signal every process the caller is allowed to signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Asking has a side effect: a child that has ended is reaped here and pid_ becomes -1, so the
// destructor and Kill9 leave its number alone.
bool VelkChild::Alive() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

long VelkChild::StatusKB(const std::string& name) const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // For "VmRSS:   1234 kB" atol starts after the colon, skips the blanks and stops at the unit,
  // giving 1234.
  while (std::getline(f, line))
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

VelkChild::Answer VelkChild::Call(const std::string& method, const std::string& path,
                                  std::optional<std::string> body,
                                  std::chrono::milliseconds limit) {
  http::Request req{method, base_ + path, {{"X-VELK-Token", token_}}, body};
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  auto r = client_->Send(Context::WithTimeout(Context::Background(), limit), req);
  if (!r) return {0, r.error().message, ""};
  Answer a{(*r)->status(), "", (*r)->header("Content-Type")};
  // A body that breaks off also gives status 0, though a status had arrived, so a nonzero status
  // means a complete answer.
  if (auto st = (*r)->ReadAll(a.body, 64 << 20); !st) return {0, st.error().message, ""};
  return a;
}

EventStream VelkChild::Stream(const std::string& path, std::optional<std::string> body,
                              std::chrono::milliseconds limit) {
  return Open("POST", path, body, {}, limit);
}

EventStream VelkChild::Open(const std::string& method, const std::string& path,
                            std::optional<std::string> body,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::chrono::milliseconds limit) {
  http::Request req{method, base_ + path, {{"X-VELK-Token", token_}}, body};
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  for (auto& h : headers) req.headers.push_back({h.first, h.second});
  auto r = client_->Send(Context::WithTimeout(Context::Background(), limit), req);
  if (!r) return EventStream(nullptr, 0, r.error().message);
  // Read before the response is moved into the stream, after which *r no longer holds it.
  int status = (*r)->status();
  return EventStream(std::move(*r), status);
}

bool VelkChild::Setup() {
  return Call("POST", "/api/setup", R"({"api_key":"sk-test-123456789"})").status == 200;
}

std::string VelkChild::NewSession() {
  auto a = Call("POST", "/api/sessions", "{}");
  Json j = a.json();
  return a.status == 200 && j.is_object() && j["id"].is_string() ? j["id"].get<std::string>() : "";
}

}  // namespace velk::fakes
