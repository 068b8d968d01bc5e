// The server of the endpoint targets: the real Server over a real agent, store and
// MCP manager, with its home and data folders in the scratch folder and a small
// model service on loopback (GET /models lists one model; the key "bad" is refused)
// for the key test of the setup call. Requests are handed to Server::dispatch in
// this process; Serve() also puts the server on a loopback port for the targets
// that need the server's own parsing of a body.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "config/config.h"
#include "fakes/http_server.h"
#include "fuzz_util.h"
#include "mcp/mcp.h"
#include "server/http.h"
#include "server/server.h"
#include "store/store.h"

namespace velk::fuzz {

class ServerFixture {
 public:
  static ServerFixture& Get() {
    static ServerFixture* f = new ServerFixture();  // lives until the process ends
    return *f;
  }

  server::Server& srv() { return *srv_; }
  agent::Agent& agent() { return *agent_; }
  store::Manager& store() { return *store_; }
  const config::Config& baseline() const { return baseline_; }
  const std::string& session() const { return session_; }

  // Puts the configuration back to the one the fixture started with.
  void Reset() {
    (void)agent_->UpdateConfig([&](config::Config& c) -> Status {
      c = baseline_;
      return {};
    });
  }

  // One request through the dispatcher, with a loopback Host and the token. The
  // body is handed to the reader in pieces of at most `piece` bytes.
  server::Response Call(const std::string& method, const std::string& path, std::string_view body,
                        size_t piece = 1 << 20, const std::string& type = "application/json") {
    server::HttpRequest req;
    req.method = method;
    req.path = path;
    req.headers.emplace("Host", "127.0.0.1:7460");
    req.headers.emplace("X-VELK-Token", srv_->Token());
    req.headers.emplace("Content-Type", type);
    server::ContentReader reader(
        [&](const server::ContentReceiver& receive) {
          for (std::string_view rest = body; !rest.empty();) {
            size_t k = std::min(rest.size(), std::max<size_t>(piece, 1));
            if (!receive(rest.data(), k)) return false;
            rest.remove_prefix(k);
          }
          return true;
        },
        [](const server::MultipartContentHeader&, const server::ContentReceiver&) {
          return false;
        });
    server::Request r{req, &reader, Context::Background()};
    server::Response w;
    srv_->dispatch(r, w);
    return w;
  }

  // The loopback port of the server (started on first use).
  int Serve() {
    if (port_ == 0) {
      http_ = std::make_unique<server::HttpServer>(*srv_);
      auto port = http_->Listen(0);
      FUZZ_CHECK(port.has_value(), "bind");
      port_ = *port;
      std::thread([this] { (void)http_->Run(); }).detach();
    }
    return port_;
  }

 private:
  ServerFixture() {
    std::string dir = ScratchDir();
    std::string ws = WorkspaceScratchDir() + "/workspace";
    ::mkdir(ws.c_str(), 0755);
    ::setenv("VELK_HOME", (dir + "/home").c_str(), 1);
    ::setenv("VELK_DATA_DIR", (dir + "/data").c_str(), 1);
    startModelService();

    config::Config cfg = config::Default();
    cfg.api_key = "key";
    cfg.base_url = config::DefaultBaseURL();
    cfg.model = "m1";
    FUZZ_CHECK(cfg.SetWorkspace(ws).has_value(), "workspace");
    FUZZ_CHECK(config::Save(cfg).has_value(), "save config");
    baseline_ = cfg;
    cfg_ = cfg;

    auto st = store::Manager::New(config::DataDir());
    FUZZ_CHECK(st.has_value(), "store");
    store_ = *st;
    store::Session s = store::NewSession(ws);
    FUZZ_CHECK(store_->Save(s).has_value(), "save session");
    session_ = s.id;
    mcp_ = mcp::Manager::New(cfg.mcp_servers);
    agent_ = agent::Agent::New(cfg, store_, mcp_);
    auto srv = server::Server::New(&cfg_, agent_, store_, mcp_,
                                   [](std::string_view name) -> std::optional<std::string_view> {
                                     if (name == "index.html") return "<p>__VELK_TOKEN__</p>";
                                     return std::nullopt;
                                   });
    FUZZ_CHECK(srv.has_value(), "server: " + srv.error().message);
    srv_ = std::move(*srv);
  }

  void startModelService() {
    models_.Route("GET", "/v1/models", [](const fakes::HttpRequest& req, fakes::HttpExchange& ex) {
      if (req.Header("Authorization") == "Bearer bad") {
        ex.Reply(401, R"({"error":{"message":"invalid key"}})", "application/json");
        return;
      }
      ex.Reply(200, R"({"data":[{"id":"m1","owned_by":"tolm"}]})", "application/json");
    });
    auto port = models_.Listen();
    FUZZ_CHECK(port.has_value(), "bind model service");
    ::setenv("VELK_BASE_URL", ("http://127.0.0.1:" + std::to_string(*port) + "/v1").c_str(), 1);
  }

  config::Config cfg_, baseline_;
  std::shared_ptr<store::Manager> store_;
  std::shared_ptr<mcp::Manager> mcp_;
  std::shared_ptr<agent::Agent> agent_;
  std::unique_ptr<server::Server> srv_;
  std::string session_;
  fakes::TestHttpServer models_;
  std::unique_ptr<server::HttpServer> http_;
  int port_ = 0;
};

}  // namespace velk::fuzz
