// An in-memory stand-in for the HTTP transport (src/base/http_client.cc), linked
// into the targets that read answers of the model service or of an MCP server over
// HTTP in its place. Every Send takes the answer set with SetAnswer: its status,
// headers and body, the body handed out by Read in pieces of the sizes given. Only
// one thread may use it at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"

namespace velk::fuzz {

struct FakeAnswer {
  int status = 200;
  std::vector<http::Header> headers;
  std::string body;
  // Sizes of the successive reads, used in turn and then from the start again; a
  // read never returns more than the caller asked for. Empty: as much as asked.
  std::vector<size_t> pieces;
  // The body before this offset is handed out as asked (a read stops at the offset);
  // the pieces start there.
  size_t pieces_from = 0;
  // Returned by the read after the whole body instead of its end.
  std::optional<Error> end_error;
};

// The answer to every following Send. Responses share it; none copies the body.
void SetAnswer(FakeAnswer answer);
// The last request sent.
const http::Request& LastRequest();
// Forgets the answer and the last request. A target calls it at the end of every
// input, so that an input frees all it allocated: libFuzzer looks for a leak (a
// costly scan of the heap) after every input that allocates more than it frees.
void ResetFake();

}  // namespace velk::fuzz
