// The MCP reference server from npm (installed by scripts/test-deps.sh), over
// stdio and over streamable HTTP, through the manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/ports.h"
#include "mcp/mcp.h"

using namespace velk;
using namespace velk::mcp;
using namespace std::chrono_literals;

namespace {

std::string serverProgram() {
  std::string cache;
  if (const char* v = getenv("VELK_TEST_CACHE"); v && *v) {
    cache = v;
  } else if (const char* x = getenv("XDG_CACHE_HOME"); x && *x) {
    cache = std::string(x) + "/velk-test";
  } else {
    cache = std::string(getenv("HOME") ? getenv("HOME") : "") + "/.cache/velk-test";
  }
  return cache + "/node_modules/.bin/mcp-server-everything";
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

Context deadline(Duration d = 30s) { return Context::WithTimeout(Context::Background(), d); }

// Starts the reference server for one transport and connects a manager to it.
// Each test runs in a process of its own under ctest, so each starts only what it uses.
class Everything : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!process::LookPath("node"))
      GTEST_SKIP() << "node is not installed: the reference MCP server cannot run";
    std::string program = serverProgram();
    ASSERT_TRUE(fs::Exists(program)) << "the MCP reference server is not installed at " << program
                                     << "; run scripts/test-deps.sh";
    config::MCPServer s;
    s.enabled = true;
    if (GetParam() == "stdio") {
      s.command = program;
      s.args = {"stdio"};
      s.env = {{"VELK_MCP_PROBE", "configured"}};
    } else {
      int port = fakes::FreePort();
      process::SpawnOptions o;
      o.argv = {program, "streamableHttp"};
      o.env = {{"PORT", std::to_string(port)}};
      o.out = o.err = process::Stdio::kNull;
      auto child = process::Spawn(o);
      ASSERT_TRUE(child) << child.error().message;
      http_pid_ = child->pid;
      for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(20ms);
      s.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    }
    setenv("VELK_MCP_PROBE", "inherited", 1);
    m_ = Manager::New({{"everything", s}});
    m_->Reload(deadline());
    unsetenv("VELK_MCP_PROBE");
  }

  void TearDown() override {
    if (m_) m_->Close();
    if (http_pid_ > 0) {
      kill(http_pid_, SIGKILL);
      process::Wait(http_pid_);
    }
  }

  pid_t http_pid_ = -1;
  std::shared_ptr<Manager> m_;
};

}  // namespace

// Everything a real peer can show, in one test per transport (node starts once).
TEST_P(Everything, ListsCallsAndReportsToolErrors) {
  auto st = m_->Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].kind, GetParam());
  ASSERT_EQ(st[0].error, "");
  auto tools = m_->Tools();
  EXPECT_EQ(static_cast<int>(tools.size()), st[0].tools);
  bool echo = false, sum = false;
  for (const auto& t : tools) {
    EXPECT_TRUE(t.name.starts_with("mcp__everything__")) << t.name;
    if (t.name == "mcp__everything__echo") echo = t.schema["properties"].contains("message");
    if (t.name == "mcp__everything__get_sum") sum = t.remote_name == "get-sum";
  }
  EXPECT_TRUE(echo);
  EXPECT_TRUE(sum);

  auto hello = m_->Call(deadline(), "mcp__everything__echo", R"({"message":"hello from velk"})");
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(*hello, "Echo: hello from velk");
  auto total = m_->Call(deadline(), "mcp__everything__get_sum", R"({"a":2,"b":3})");
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_NE(total->find('5'), std::string::npos) << *total;
  // Text beside an image: only the text is kept.
  auto image = m_->Call(deadline(), "mcp__everything__get_tiny_image", "{}");
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_NE(*image, "");
  EXPECT_EQ(image->find("iVBOR"), std::string::npos) << *image;

  // Arguments the tool rejects come back as a tool error.
  auto bad = m_->Call(deadline(), "mcp__everything__echo", "{}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("message"), std::string::npos) << bad.error().message;
  EXPECT_EQ(m_->Statuses()[0].error, "");  // a tool error does not mark the connection

  if (GetParam() == "stdio") {
    auto env = m_->Call(deadline(), "mcp__everything__get_env", "{}");
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_NE(env->find(R"("VELK_MCP_PROBE": "configured")"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Everything, testing::Values("stdio", "http"),
                         [](const auto& info) { return info.param; });
