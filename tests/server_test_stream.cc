// The event stream of a turn: framing, order, and a browser that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/stream.h"
#include "server_test_util.h"

using namespace velk;
using namespace velk::server;
using namespace std::chrono_literals;

namespace {

class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New(&cfg_, nullptr, nullptr, nullptr, server_testing::PageOnly("x"));
    ASSERT_TRUE(s);
    srv_ = s->get();
    net_.Start(std::move(*s));
    port_ = net_.port();
    srv_->AddRoute({"/run", Server::Route::kOpen,
                    [this](Request& r, Response& w) { streamRun(w, r.ctx, "abc", run_); }});
  }

  config::Config cfg_;
  Server* srv_ = nullptr;
  int port_ = 0;
  RunFn run_;
  server_testing::Loopback net_;  // last: stops serving before the members above go
};

TEST_F(StreamTest, FramingAndOrder) {
  struct {
    Status result;
    std::string tail;
  } cases[] = {
      {Status{}, "event: end\ndata: {}\n\n"},
      {Err("TOLM API 500: boom <b>"),
       "event: error\ndata: {\"message\":\"TOLM API 500: boom \\u003cb\\u003e\"}\n\nevent: "
       "end\ndata: {}\n\n"},
      {Err(ErrorKind::kCancelled, "context canceled"), "event: end\ndata: {}\n\n"},
  };
  for (auto& c : cases) {
    run_ = [&](const Context&, const EmitFn& emit) -> Status {
      EXPECT_TRUE(emit("delta", OJson{{"id", "m1"}, {"text", "hi"}}));
      return c.result;
    };
    fakes::HttpClient cli("127.0.0.1", port_);
    auto r = cli.Post("/run", "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("X-Accel-Buffering"), "no");
    EXPECT_EQ(r->body,
              "event: ready\ndata: {\"session_id\":\"abc\"}\n\n"
              "event: delta\ndata: {\"id\":\"m1\",\"text\":\"hi\"}\n\n" +
                  c.tail);
  }
}

// A stream says once what becomes of its connection: kept open ("keep-alive") for as
// many requests as the browser sends on it, closed when the browser asks for a close.
TEST_F(StreamTest, ConnectionHeaderIsCoherent) {
  run_ = [](const Context&, const EmitFn&) -> Status { return {}; };
  fakes::HttpClient cli("127.0.0.1", port_);
  cli.SetKeepAlive(true);
  for (int i = 1; i <= 8; ++i) {
    auto r = cli.Post("/run", "", "application/json");
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->body.ends_with("event: end\ndata: {}\n\n")) << i;
    EXPECT_EQ(r->HeaderCount("Connection"), 1u) << i;
    EXPECT_EQ(r->Header("Connection"), "keep-alive") << i;
  }
  auto closing = fakes::HttpClient("127.0.0.1", port_)
                     .Post("/run", {{"Connection", "close"}}, "", "application/json");
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->HeaderCount("Connection"), 1u);
  EXPECT_EQ(closing->Header("Connection"), "close");
}

TEST_F(StreamTest, EventsArriveBeforeTheTurnEnds) {
  std::atomic<bool> seen = false;
  run_ = [&](const Context& ctx, const EmitFn& emit) -> Status {
    (void)emit("delta", OJson{{"text", "first"}});
    for (int i = 0; i < 500 && !seen; ++i) std::this_thread::sleep_for(10ms);
    return {};
  };
  fakes::HttpClient cli("127.0.0.1", port_);
  std::string got;
  auto r = cli.Get("/run", [&](std::string_view data) {
    got.append(data);
    if (got.find("first") != std::string::npos) seen = true;
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(seen.load());
}

TEST_F(StreamTest, BrowserGoingAwayCancelsASilentTurn) {
  std::atomic<bool> cancelled = false;
  std::atomic<bool> late_emit_failed = false;
  std::atomic<bool> finished = false;
  run_ = [&](const Context& ctx, const EmitFn& emit) -> Status {
    // Silent, as when waiting for the model: only the probe can notice the close.
    ctx.WaitFor(20s);
    cancelled = ctx.Done();
    late_emit_failed = !emit("delta", OJson{{"text", "late"}});
    finished = true;
    return ctx.Err();
  };
  fakes::HttpClient cli("127.0.0.1", port_);
  std::string got;
  auto r = cli.Get("/run", [&](std::string_view data) {
    got.append(data);
    return got.find("ready") == std::string::npos;  // hang up after "ready"
  });
  for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(late_emit_failed.load());
}

TEST_F(StreamTest, BrowserGoingAwayDuringAFloodStopsTheTurn) {
  // A turn that produces events faster than they are written: they queue up to a
  // bound, and when the browser hangs up the turn is cancelled and its emits fail.
  std::atomic<int> emitted = 0;
  std::atomic<bool> stopped_by_emit = false, cancelled = false, finished = false;
  run_ = [&](const Context& ctx, const EmitFn& emit) -> Status {
    std::string piece(1000, 'x');
    for (int i = 0; i < 1000000; ++i) {
      if (!emit("delta", OJson{{"text", piece}})) {
        stopped_by_emit = true;
        break;
      }
      ++emitted;
    }
    cancelled = ctx.Done();
    finished = true;
    return ctx.Err();
  };
  fakes::HttpClient cli("127.0.0.1", port_);
  size_t got = 0;
  auto r = cli.Get("/run", [&](std::string_view data) {
    got += data.size();
    return got < (1u << 20);  // hang up after about a mebibyte
  });
  for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(finished.load());
  EXPECT_TRUE(stopped_by_emit.load());
  EXPECT_TRUE(cancelled.load());
  EXPECT_LT(emitted.load(), 100000);  // bounded by the socket buffers and the queue
}

}  // namespace
