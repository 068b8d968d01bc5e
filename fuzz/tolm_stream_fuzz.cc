// The model service's answer stream: Client::Stream reads the body line by line and
// decodes each "data:" chunk. The body comes from an in-memory transport that hands
// it out in pieces the input chooses.
//
// Checks: the deltas passed on and the way the stream ends do not depend on how the
// body was cut into reads; every text passed on in a delta is valid UTF-8; an error answer
// (status 400 or more) ends with "TOLM API <status>: ".
//
// Input: a flags byte (bits 0-1 the read pieces, bit 2 a filler before the body so
// that the reader's first buffer ends inside the body, bit 3 a transport error after
// the body, bit 4 an error status, bit 5 the filler joined to the body's first line),
// a seed byte, a count byte (where in the body the first buffer ends), then the body.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fake_http.h"
#include "fuzz_util.h"
#include "tolm/client.h"

using namespace velk;

namespace {

void checkText(const std::string& s, const char* what) {
  FUZZ_CHECK(ValidUTF8(s), std::string(what) + " is not valid UTF-8: " + Quote(s));
}

// Runs one stream over body and writes down what it passed on and how it ended.
std::string run(const fuzz::FakeAnswer& a) {
  fuzz::SetAnswer(a);
  static const tolm::Client client = tolm::New("http://model.invalid/v1", "key");
  tolm::ChatRequest req;
  req.model = "m";
  req.messages.push_back({.role = "user", .content = "hi"});
  std::string log;
  Status st = client.Stream(Context::Background(), req, [&](const tolm::StreamDelta& d) -> Status {
    checkText(d.content, "content");
    checkText(d.reasoning, "reasoning");
    checkText(d.finish_reason, "finish_reason");
    log += Str("delta ", Quote(d.content), " ", Quote(d.reasoning), " ", Quote(d.finish_reason));
    for (const auto& t : d.tool_calls) {
      checkText(t.id, "tool call id");
      checkText(t.name, "tool call name");
      checkText(t.arguments, "tool call arguments");
      log += Str(" call ", t.index, " ", Quote(t.id), " ", Quote(t.type), " ", Quote(t.name), " ",
                 Quote(t.arguments));
    }
    if (d.usage)
      log += Str(" usage ", d.usage->prompt_tokens, " ", d.usage->completion_tokens, " ",
                 d.usage->total_tokens, " ", d.usage->cache_hit_tokens, " ",
                 d.usage->cache_miss_tokens);
    log += "\n";
    return {};
  });
  if (!st) {
    // An error answer's body is quoted as it came; the writers repair its bytes.
    log += Str("error ", static_cast<int>(st.error().kind), " ", st.error().message);
  } else {
    log += "end";
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nothing of this input stays allocated after it (see ResetFake).
  struct Reset {
    ~Reset() { fuzz::ResetFake(); }
  } reset;
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte(), seed = in.Byte(), count = in.Byte();
  std::string_view text = in.Rest();

  fuzz::FakeAnswer a;
  a.headers = {{"Content-Type", "text/event-stream"}};
  if ((flags & 4) && !text.empty()) {
    // The reader's first buffer (kLineBufferStart) ends inside the body, at the place
    // count picks, so the line there is moved to the front of the buffer; when that
    // line is longer than the buffer (the filler joined to the body's first line),
    // the buffer grows. The filler is a comment line, which the stream passes over
    // (joined, the body's first line becomes part of it); it is handed out whole and
    // the pieces cut the body. Repeating the body until it passed the buffer reached
    // the same moves, at the cost of decoding every copy twice.
    size_t at = count * text.size() / 256;
    size_t filler = tolm::kLineBufferStart - at;
    a.body.reserve(filler + text.size());
    a.body += ':';
    a.body.append(filler - 2, '-');
    a.body += (flags & 32) ? '-' : '\n';
    a.pieces_from = filler;
  }
  a.body += text;
  if (flags & 8) a.end_error = Error{ErrorKind::kOther, "connection reset by peer"};
  if (flags & 16) a.status = 400 + count % 200;

  std::string whole = run(a);
  a.pieces = fuzz::Pieces(flags & 3, seed);
  if (!a.pieces.empty()) {
    std::string cut = run(a);
    FUZZ_CHECK(cut == whole, "the stream depends on how it was read:\n" + whole + "\n---\n" + cut);
  }
  if (a.status >= 400) {
    std::string want = Str("error 0 TOLM API ", a.status, ": ");
    FUZZ_CHECK(whole.starts_with(want), whole);
  }
  return 0;
}
