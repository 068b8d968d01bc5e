// Streaming cost of the model client: 100,000 chunks from the fake service through
// Stream to a no-op callback, against reading the same bytes without parsing; and
// how fast cancelling a silent stream ends it.
//
// CPU time is the reading thread's own (the fake service runs on other threads).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "fakes/fake_tolm.h"
#include "tolm/client.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

constexpr int kChunks = 100000;
constexpr int kRounds = 3;

// Seconds as a double. Only the difference between two calls made on the same thread means
// anything.
double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A chunk as services send it: id, model and one choice with a few words.
fakes::ChatScript bigScript() {
  fakes::ChatScript s;
  for (int i = 0; i < kChunks; ++i) {
    Json c = {{"id", "chatcmpl-8f3a9c"},
              {"object", "chat.completion.chunk"},
              {"created", 1717171717},
              {"model", "tolm/marmota"},
              {"choices",
               {{{"index", 0},
                 {"delta", {{"content", i % 2 ? " the quick" : " brown fox"}}},
                 {"finish_reason", nullptr}}}}};
    s.Chunk(c);
  }
  // One delta more than the content chunks bring: main expects kChunks + 1, or 100,001, before it
  // returns 0.
  s.Chunk(fakes::UsageChunk(1000, kChunks));
  s.Done();
  return s;
}

struct Run {
  double cpu = 0, wall = 0;
  size_t bytes = 0, deltas = 0;
};

// The baseline that main subtracts from streamed(). The answer is queued and the client built
// before the clocks start, as in streamed(), so neither figure includes that setup, while both
// include sending the request and waiting for the answer.
Run rawRead(fakes::FakeTolm& fake, const fakes::ChatScript& script) {
  fake.PushChat(script);
  http::Client client;
  Run r;
  auto w0 = std::chrono::steady_clock::now();
  double c0 = threadCPU();
  auto resp = client.Send(Context::Background(), {"POST",
                                                  fake.BaseURL() + "/chat/completions",
                                                  {{"Content-Type", "application/json"}},
                                                  std::string("{}")});
  if (!resp) {
    std::fprintf(stderr, "raw: %s\n", resp.error().message.c_str());
    return r;
  }
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = (*resp)->Read(buf.data(), buf.size());
    // Read gives 0 bytes at the end of the body; a failed read ends the loop in the same way.
    if (!n || *n == 0) break;
    r.bytes += *n;
  }
  r.cpu = threadCPU() - c0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return r;
}

Run streamed(fakes::FakeTolm& fake, const fakes::ChatScript& script) {
  fake.PushChat(script);
  auto client = tolm::New(fake.BaseURL(), "k");
  Run r;
  auto w0 = std::chrono::steady_clock::now();
  double c0 = threadCPU();
  tolm::ChatRequest req;
  req.model = "tolm/marmota";
  // The callback only counts, so the time measured is the client's own work. The empty Status it
  // returns means success and lets the stream go on.
  auto st = client.Stream(Context::Background(), req, [&](const tolm::StreamDelta&) -> Status {
    r.deltas++;
    return {};
  });
  r.cpu = threadCPU() - c0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  // Printed after both clocks are read, so the output costs nothing in the figures. The Run is
  // returned even then, with the deltas counted so far.
  if (!st) std::fprintf(stderr, "stream: %s\n", st.error().message.c_str());
  return r;
}

// Milliseconds from Cancel() to Stream returning, with the stream silent.
double cancelLatency(fakes::FakeTolm& fake, const tolm::Client& client) {
  // The one content chunk makes the callback run and set started; after it the stream stays
  // silent, so Cancel() is what ends the call.
  fake.PushChat(fakes::ChatScript().Content("x").Hang());
  Context ctx = Context::WithCancel(Context::Background());
  // Atomic because the canceller thread polls it while the callback sets it.
  std::atomic<bool> started{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // let the reader settle in its wait
    // Stamped before Cancel(), so the cost of that call counts towards the latency.
    cancelled_at = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  (void)client.Stream(ctx, {}, [&](const tolm::StreamDelta&) -> Status {
    started = true;
    return {};
  });
  // Taken before the join, so that winding up the canceller thread is not measured.
  auto ended = std::chrono::steady_clock::now();
  // The join must come before cancelled_at is read below: that variable is not atomic, and the
  // join is what makes the other thread's write visible here.
  canceller.join();
  fake.WaitIdle(5s);
  return std::chrono::duration<double, std::milli>(ended - cancelled_at).count();
}

}  // namespace

int main() {
  fakes::FakeTolm fake;
  fakes::ChatScript script = bigScript();

  Run best_raw, best_stream;
  // A start value of 1e9 seconds that the first round is sure to beat.
  best_raw.cpu = best_stream.cpu = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    Run r = rawRead(fake, script);
    // The whole Run is kept, so the bytes and wall time printed belong to the round with the least
    // CPU time and are not minima of their own.
    if (r.cpu < best_raw.cpu) best_raw = r;
    Run s = streamed(fake, script);
    if (s.cpu < best_stream.cpu) best_stream = s;
  }
  // Seconds for the whole run become microseconds for one chunk: 0.5 s over 100,000 chunks is 5
  // us.
  double per_stream = best_stream.cpu / kChunks * 1e6;
  double per_raw = best_raw.cpu / kChunks * 1e6;
  std::printf("chunks: %d (%zu bytes), deltas delivered: %zu\n", kChunks, best_raw.bytes,
              best_stream.deltas);
  std::printf("read without parsing: %.3f s CPU, %.2f us/chunk (wall %.3f s)\n", best_raw.cpu,
              per_raw, best_raw.wall);
  std::printf("Stream to a no-op:    %.3f s CPU, %.2f us/chunk (wall %.3f s)\n", best_stream.cpu,
              per_stream, best_stream.wall);
  // The difference leaves what Stream adds to plain reading: 7 us against 2 us would print 5 us.
  std::printf("parse + merge:        %.2f us/chunk (target <= 5 us)\n", per_stream - per_raw);

  auto client = tolm::New(fake.BaseURL(), "k");
  std::vector<double> lat;
  for (int i = 0; i < 20; ++i) lat.push_back(cancelLatency(fake, client));
  std::sort(lat.begin(), lat.end());
  // With 20 sorted samples the median is lat[10], the upper of the two middle values, and
  // lat.back() is the largest.
  std::printf("cancel of a silent stream: median %.2f ms, max %.2f ms over %zu (target ~10 ms)\n",
              lat[lat.size() / 2], lat.back(), lat.size());
  // The exit code depends on the delta count of the best streamed round alone; the targets printed
  // above do not affect it.
  return best_stream.deltas == kChunks + 1 ? 0 : 1;
}
