// The event streams of runs: framing with ids, order, one connection's fate, and a
// reader that goes away or falls behind while the run goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/runs.h"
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
    // Each request attaches to the current run from the start.
    srv_->AddRoute({"/run", Server::Route::kOpen, [this](Request& r, Response& w) {
                      auto q = std::make_shared<agent::EventQueue>();
                      run_->Attach(0, q, nullptr);
                      streamEvents(w, q, [this] { ++released_; });
                    }});
  }
  void newRun() {
    run_ = std::make_shared<agent::LiveRun>("abc", Context::WithCancel(Context::Background()),
                                            Now(), true);
  }

  config::Config cfg_;
  Server* srv_ = nullptr;
  int port_ = 0;
  std::shared_ptr<agent::LiveRun> run_;
  std::atomic<int> released_ = 0;
  server_testing::Loopback net_;  // last: stops serving before the members above go
};

TEST_F(StreamTest, FramingOrderAndIds) {
  newRun();
  run_->Append("ready", OJson{{"session_id", "abc"}});
  run_->Append("delta", OJson{{"id", "m1"}, {"text", "hi <b>"}});
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    run_->Append("end", OJson::object());
    run_->FinishStreams();
  });
  fakes::HttpClient cli("127.0.0.1", port_);
  auto r = cli.Get("/run");
  later.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(r->Header("Cache-Control"), "no-store");
  EXPECT_EQ(r->Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(r->body,
            "id: 1\nevent: ready\ndata: {\"session_id\":\"abc\"}\n\n"
            "id: 2\nevent: delta\ndata: {\"id\":\"m1\",\"text\":\"hi \\u003cb\\u003e\"}\n\n"
            "id: 3\nevent: end\ndata: {}\n\n");
  // A run that has ended gives its replay and ends the stream at once.
  auto again = cli.Get("/run");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body.ends_with("id: 3\nevent: end\ndata: {}\n\n")) << again->body;
}

// A stream says once what becomes of its connection: kept open (no header) for as
// many requests as the browser sends on it, closed when the browser asks for a close.
TEST_F(StreamTest, ConnectionHeaderIsCoherent) {
  newRun();
  run_->Append("end", OJson::object());
  run_->FinishStreams();
  fakes::HttpClient cli("127.0.0.1", port_);
  cli.SetKeepAlive(true);
  for (int i = 1; i <= 8; ++i) {
    auto r = cli.Get("/run");
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->body.ends_with("event: end\ndata: {}\n\n")) << i;
    EXPECT_EQ(r->HeaderCount("Connection"), 0u) << i;
  }
  auto closing = fakes::HttpClient("127.0.0.1", port_).Get("/run", {{"Connection", "close"}});
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->HeaderCount("Connection"), 1u);
  EXPECT_EQ(closing->Header("Connection"), "close");
}

TEST_F(StreamTest, EventsArriveBeforeTheRunEnds) {
  newRun();
  std::atomic<bool> seen = false;
  std::thread producer([&] {
    run_->Append("delta", OJson{{"text", "first"}});
    for (int i = 0; i < 500 && !seen; ++i) std::this_thread::sleep_for(10ms);
    run_->FinishStreams();
  });
  fakes::HttpClient cli("127.0.0.1", port_);
  std::string got;
  auto r = cli.Get("/run", [&](std::string_view data) {
    got.append(data);
    if (got.find("first") != std::string::npos) seen = true;
    return true;
  });
  producer.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(seen.load());
}

// The reader hangs up, once while the run is silent and once during a flood: the run
// is not cancelled, its appends never wait, and the stream is released and dropped.
TEST_F(StreamTest, AReaderGoingAwayLeavesTheRun) {
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "flood" : "silent");
    newRun();
    released_ = 0;
    run_->Append("ready", OJson{{"session_id", "abc"}});
    std::atomic<bool> stop = false;
    std::atomic<int> appended = 0;
    std::thread producer([&] {
      std::string piece(1000, 'x');
      while (!stop) {
        if (flood) {
          run_->Append("tool", OJson{{"text", piece}});
          ++appended;
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
    fakes::HttpClient cli("127.0.0.1", port_);
    size_t got = 0;
    (void)cli.Get("/run", [&](std::string_view data) {
      got += data.size();
      return flood ? got < (1u << 20) : false;  // hang up after a mebibyte, or at once
    });
    bool released = false;
    for (int i = 0; i < 300 && !released; ++i) {
      released = released_ == 1 && run_->Streams() == 0;
      if (!released) std::this_thread::sleep_for(10ms);
    }
    int before = appended;
    std::this_thread::sleep_for(50ms);
    stop = true;
    producer.join();
    EXPECT_TRUE(released);
    EXPECT_FALSE(run_->Ctx().Done());
    if (flood) EXPECT_GT(appended.load(), before) << "the run waited for a reader that left";
  }
}

}  // namespace
