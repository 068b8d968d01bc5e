// Access sweeps over the whole route table: every route, with every method the
// server routes, is refused without the session token, with a wrong one, with the
// token only in the query where that is not allowed, and from a foreign or missing
// Host. The routes come from the server's own table, so a route added later is
// swept too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "server/server.h"
#include "server_test_util.h"

using namespace velk;
using namespace velk::server;

namespace {

const char* kCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'";

// Every method that reaches the route table (TRACE through the library's
// pre-routing, the others through its handlers).
const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"};

// The status a handler stub answers, so a sweep can tell that a request got through.
constexpr int kReached = 299;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
};

// One request on a fresh connection; the answer is read until the server closes it.
Answer rawRequest(int port, const std::string& request) {
  Answer ans;
  ans.raw = server_testing::RawExchange(port, request);
  size_t head_end = ans.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return ans;
  ans.body = ans.raw.substr(head_end + 4);
  std::string head = ans.raw.substr(0, head_end + 2);
  size_t line_end = head.find("\r\n");
  if (head.starts_with("HTTP/1.1 ")) ans.status = std::atoi(head.c_str() + 9);
  for (size_t at = line_end + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      ans.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    at = end + 2;
  }
  return ans;
}

class SweepTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New(&cfg_, nullptr, nullptr, nullptr,
                         server_testing::PageOnly("<p>__VELK_TOKEN__</p>"));
    ASSERT_TRUE(s);
    srv_ = s->get();
    routes_ = srv_->Routes();
    // The access rules stay as built; only the handlers become stubs, so a request
    // that passes the checks is seen (and never reaches the components this server
    // was built without).
    for (const auto& rt : routes_) {
      if (rt.access == Server::Route::kOpen) continue;
      srv_->AddRoute({rt.path, rt.access, [](Request&, Response& w) {
                        writeJSON(w, kReached, Json{{"reached", true}});
                      }});
    }
    net_.Start(std::move(*s));
    port_ = net_.port();
  }

  // A path that the route matches: a prefix route gets an identifier after it.
  static std::string pathOf(const Server::Route& rt) {
    return rt.path.ends_with("/") && rt.path != "/" ? rt.path + "0123456789abcdef" : rt.path;
  }
  Answer request(const std::string& method, const std::string& target, const std::string& headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\n" + headers;
    if (method != "GET" && method != "HEAD" && method != "TRACE" && method != "OPTIONS")
      req += "Content-Length: 0\r\n";
    return rawRequest(port_, req + "Connection: close\r\n\r\n");
  }
  static void expectSecurity(const Answer& a, const std::string& what) {
    auto header = [&](const char* name) {
      auto it = a.headers.find(name);
      return it == a.headers.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(header("referrer-policy"), "no-referrer") << what;
    EXPECT_EQ(header("content-security-policy"), kCSP) << what;
  }

  config::Config cfg_;
  Server* srv_ = nullptr;
  std::vector<Server::Route> routes_;
  server_testing::Loopback net_;
  int port_ = 0;
};

// The table the sweeps walk is the real one: not empty, with the routes the page
// depends on and their access rules.
TEST_F(SweepTest, RouteTableIsTheServersOwn) {
  std::map<std::string, Server::Route::Access> access;
  for (const auto& rt : routes_) access[rt.path] = rt.access;
  EXPECT_GE(routes_.size(), 20u);
  struct {
    const char* path;
    Server::Route::Access access;
  } known[] = {
      {"/", Server::Route::kOpen},
      {"/healthz", Server::Route::kOpen},
      {"/api/state", Server::Route::kToken},
      {"/api/sessions", Server::Route::kToken},
      {"/api/sessions/", Server::Route::kToken},
      {"/api/settings", Server::Route::kToken},
      {"/api/permission", Server::Route::kToken},
      {"/api/uploads", Server::Route::kToken},
      {"/api/uploads/", Server::Route::kUploadToken},
      {"/api/fs/read", Server::Route::kToken},
      {"/api/quit", Server::Route::kToken},
  };
  for (const auto& k : known) {
    ASSERT_TRUE(access.contains(k.path)) << k.path;
    EXPECT_EQ(access[k.path], k.access) << k.path;
  }
  // Only the page and the health answer are open; every API route checks the token.
  for (const auto& rt : routes_) {
    if (rt.path.starts_with("/api/")) {
      EXPECT_NE(rt.access, Server::Route::kOpen) << rt.path;
    }
    if (rt.access == Server::Route::kOpen) {
      EXPECT_TRUE(rt.path == "/" || rt.path == "/healthz") << rt.path;
    }
  }
}

TEST_F(SweepTest, EveryTokenRouteRefusesAMissingOrWrongToken) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string token = srv_->Token();
  std::string near = token;
  near.back() = near.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string headers;  // after Host
    std::string query;
  };
  std::vector<Case> refused = {
      {"no token", "", ""},
      {"token differing in its last character", "X-VELK-Token: " + near + "\r\n", ""},
      {"token one character short", "X-VELK-Token: " + token.substr(1) + "\r\n", ""},
      {"empty token header", "X-VELK-Token: \r\n", ""},
      {"lower-case header name, wrong value", "x-velk-token: " + near + "\r\n", ""},
      {"wrong token in the query", "", "?token=" + near},
  };
  int swept = 0;
  for (const auto& rt : routes_) {
    if (rt.access == Server::Route::kOpen) continue;
    std::vector<Case> cases = refused;
    // The query token is honoured by the upload reading route alone.
    if (rt.access == Server::Route::kToken)
      cases.push_back({"right token only in the query", "", "?token=" + token});
    for (const char* m : kMethods) {
      for (const auto& c : cases) {
        std::string what = std::string(m) + " " + pathOf(rt) + c.query + " (" + c.name + ")";
        Answer a = request(m, pathOf(rt) + c.query, host + c.headers);
        EXPECT_EQ(a.status, 401) << what;
        expectSecurity(a, what);
        if (std::string(m) != "HEAD") {
          EXPECT_EQ(a.body, "{\"error\":\"local session token is missing\"}\n") << what;
        }
        swept++;
      }
      // The same request with the token gets through, so the refusals above are
      // the token check's and not some other fault of the request.
      std::string what = std::string(m) + " " + pathOf(rt) + " (right token)";
      EXPECT_EQ(request(m, pathOf(rt), host + "X-VELK-Token: " + token + "\r\n").status, kReached)
          << what;
      if (rt.access == Server::Route::kUploadToken) {
        EXPECT_EQ(request(m, pathOf(rt) + "?token=" + token, host).status, kReached) << what;
      }
    }
  }
  EXPECT_GE(swept, 18 * 8 * 6);
}

// A foreign Host is forbidden; none at all, or two, is a bad request.
TEST_F(SweepTest, EveryRouteRefusesAForeignOrMissingHost) {
  const std::string token = "X-VELK-Token: " + srv_->Token() + "\r\n";
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"no Host header", ""},
      {"two Hosts", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"},
      {"empty Host", "Host: \r\n"},
      {"foreign name", "Host: evil.example\r\n"},
      {"loopback name as a subdomain", "Host: 127.0.0.1.evil.example\r\n"},
      {"foreign name with the port", "Host: evil.example:7460\r\n"},
      {"rebinding name for localhost", "Host: localhost.evil.example\r\n"},
  };
  std::vector<std::string> paths;
  for (const auto& rt : routes_) paths.push_back(pathOf(rt));
  paths.push_back("/api/unknown");  // not in the table: refused before routing too
  for (const auto& p : paths) {
    for (const char* m : kMethods) {
      for (const auto& [name, header] : hosts) {
        std::string what = std::string(m) + " " + p + " (" + name + ")";
        Answer a = request(m, p, header + token);
        const bool malformed = name == "no Host header" || name == "two Hosts";
        EXPECT_EQ(a.status, malformed ? 400 : 403) << what;
        expectSecurity(a, what);
        if (std::string(m) != "HEAD") {
          EXPECT_EQ(a.body, malformed ? "{\"error\":\"bad request\"}\n"
                                      : "{\"error\":\"forbidden host\"}\n")
              << what;
        }
      }
    }
  }
}

}  // namespace
