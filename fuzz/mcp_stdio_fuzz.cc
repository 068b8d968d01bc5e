// The stdio transport's reader: stdioClient::readLoop takes the server's output
// from a descriptor, cuts it into lines and hands each response to the request
// waiting for its id. Here the descriptor is a local packet socket, so every read
// returns exactly one of the pieces the input chooses (the first kMaxCuts of them;
// then the rest of the output in reads of the reader's size).
//
// Checks: each waiting request receives exactly the response a plain pass over the
// lines gives it (the first line that decodes with its id), whatever the pieces;
// the reader reports that it is done.
//
// Input: a flags byte (bits 0-1 the read pieces), a seed byte, a byte for how many
// requests wait (ids 1 to 8), then the output.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fuzz_util.h"
#include "mcp/stdio.h"

using namespace velk;
using velk::mcp::rpcResponse;

namespace velk::mcp {

struct stdioReaderAccess {
  // Reads all of output, written in the given pieces, through the client's reader
  // and gives what each waiting id received (nothing for an id that got no answer).
  static std::map<int64_t, std::optional<rpcResponse>> Read(std::string_view output,
                                                            const std::vector<size_t>& pieces,
                                                            int waiting) {
    int sv[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    auto c = std::make_unique<stdioClient>("fuzz");
    FUZZ_CHECK(::pipe2(c->wake_, O_CLOEXEC) == 0, "pipe");
    c->out_ = sv[0];  // closed by the client
    std::map<int64_t, std::shared_ptr<stdioClient::slot>> slots;
    for (int64_t id = 1; id <= waiting; ++id) {
      slots[id] = std::make_shared<stdioClient::slot>();
      c->pending_[id] = slots[id];
    }
    // The output is cut into the pieces up to kMaxCuts times; what is left comes in
    // reads as large as the reader's. Every state of the reader (a line gathered
    // over many reads, several lines in one, a cut between "\r" and "\n") is met
    // within the first cuts, and a few bytes per read all through an input of
    // kilobytes cost a poll and a read each, most of the time of a run.
    std::vector<iovec> iov;
    for (size_t at = 0, i = 0; at < output.size(); ++i) {
      size_t piece = i < kMaxCuts ? pieces[i % pieces.size()] : kMaxPacket;
      size_t k = std::min({output.size() - at, piece, kMaxPacket});
      iov.push_back({const_cast<char*>(output.data() + at), k});
      at += k;
    }
    // The packets are queued before the reader starts, as many at a time as one
    // sendmmsg takes, while the socket has room; a thread sends the rest once it is
    // full (a thread for every run would cost more than the run).
    std::vector<mmsghdr> msgs(iov.size());
    for (size_t j = 0; j < iov.size(); ++j) {
      msgs[j].msg_hdr.msg_iov = &iov[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    auto send = [&](int flags) {
      while (sent < msgs.size()) {
        // The system sends at most 1024 at a time and says how many it sent.
        int n = ::sendmmsg(sv[1], msgs.data() + sent, static_cast<unsigned>(msgs.size() - sent),
                           MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EAGAIN && flags) return;
        FUZZ_CHECK(n > 0, "sendmmsg");
        for (int j = 0; j < n; ++j, ++sent)
          FUZZ_CHECK(msgs[sent].msg_len == iov[sent].iov_len, "a packet was cut");
      }
      ::shutdown(sv[1], SHUT_WR);
    };
    send(MSG_DONTWAIT);
    std::thread writer;
    if (sent < msgs.size()) writer = std::thread([&] { send(0); });
    c->readLoop();
    if (writer.joinable()) writer.join();
    ::close(sv[1]);
    FUZZ_CHECK(c->reader_done_, "the reader did not report its end");
    std::map<int64_t, std::optional<rpcResponse>> got;
    for (auto& [id, s] : slots) got[id] = s->resp;
    return got;
  }

  // The reader's read size: one packet is never longer, so none is cut.
  static constexpr size_t kMaxPacket = 64 << 10;
  // How many times an output is cut into the pieces the input chose.
  static constexpr size_t kMaxCuts = 64;
};

}  // namespace velk::mcp

namespace {

std::string describe(const std::optional<rpcResponse>& r) {
  if (!r) return "nothing";
  return Str("id ", r->id, " result ", Quote(r->result), " error ", r->has_error, " ",
             r->error.code, " ", Quote(r->error.message));
}

// The responses the waiting ids should receive.
std::map<int64_t, std::optional<rpcResponse>> expected(std::string_view output, int waiting) {
  std::map<int64_t, std::optional<rpcResponse>> want;
  for (int64_t id = 1; id <= waiting; ++id) want[id] = std::nullopt;
  for (size_t pos = 0; pos < output.size();) {
    size_t nl = output.find('\n', pos);
    std::string_view raw = output.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    auto r = mcp::parseResponseLine(line);
    if (!r || r->id == 0) continue;
    auto it = want.find(r->id);
    if (it != want.end() && !it->second) it->second = *r;
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte(), seed = in.Byte();
  int waiting = 1 + in.Byte() % 8;
  std::string_view output = in.Rest();

  std::vector<size_t> pieces = fuzz::Pieces(flags & 3, seed);
  if (pieces.empty()) pieces = {mcp::stdioReaderAccess::kMaxPacket};
  auto got = mcp::stdioReaderAccess::Read(output, pieces, waiting);
  auto want = expected(output, waiting);
  for (auto& [id, w] : want) {
    const auto& g = got[id];
    bool same = g.has_value() == w.has_value() &&
                (!g || (g->id == w->id && g->result == w->result && g->has_error == w->has_error &&
                        g->error.code == w->error.code && g->error.message == w->error.message));
    FUZZ_CHECK(same, Str("id ", id, " received ", describe(g), ", expected ", describe(w)));
  }
  return 0;
}
