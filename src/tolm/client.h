// The client of the TOLM model service: chat completions streamed as server-sent
// events, the model and skill listings, and the key test.
//
// A Client is a value that is never changed after New(); copies share one HTTP
// client (and so its warm connections). Any number of threads may use a Client or
// its copies at once. Every call takes a Context: deadlines and cancellation come
// from it alone, there is no time limit of the client's own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "tolm/types.h"

namespace velk::tolm {

inline constexpr std::string_view kClientVersion = "0.1.0";

// Largest listing bodies read; a longer body is cut and so fails to decode.
inline constexpr size_t kMaxModelListBytes = 2 << 20;
inline constexpr size_t kMaxSkillListBytes = 4 << 20;
// Error answers are read up to this many bytes.
inline constexpr size_t kMaxErrorBodyBytes = 64 << 10;
// Stream lines: the reader's buffer starts at the first size and grows to the second.
inline constexpr size_t kLineBufferStart = 64 << 10;
inline constexpr size_t kMaxLineBytes = 4 << 20;

using StreamCallback = std::function<Status(const StreamDelta&)>;

struct Client {
  std::string base_url;  // without trailing "/"
  std::string api_key;   // trimmed; sent even when empty
  std::shared_ptr<http::Client> http;

  // Sends one request to base_url + path with the client's headers and, when body
  // is given, its JSON. Transport errors come back unchanged; any HTTP status is
  // an answer.
  Result<std::unique_ptr<http::Response>> request(const Context& ctx, std::string_view method,
                                                  std::string_view path,
                                                  const OJson* body = nullptr) const;

  // Posts req (with "stream": true and, unless set, "stream_options"
  // {"include_usage": true}) to /chat/completions and hands each decoded chunk of
  // the answer to fn on this thread, in order. Ends without error at "[DONE]", at
  // the end of the answer, or when ctx is cancelled while the answer is read; an
  // expired deadline, a chunk's "error", fn's error and a 4xx/5xx answer
  // ("TOLM API %d: %s") end it with an error.
  Status Stream(const Context& ctx, ChatRequest req, const StreamCallback& fn) const;

  // The listings, in the service's order.
  Result<std::vector<Model>> Models(const Context& ctx) const;
  Result<std::vector<Skill>> Skills(const Context& ctx) const;
};

// A client for base_url (trailing "/" removed) with the trimmed api_key.
Client New(std::string_view base_url, std::string_view api_key);

// The error for an answer with status 400 or more: "TOLM API <status>: <message>",
// the message taken from the body's "error"."message", else its "detail", else the
// trimmed body, else the status's reason phrase. Reads at most 64 KiB of the body.
Error apiError(http::Response& resp);

// Lists the models with a new client for base_url and api_key, within 25 s: proves
// that the key works there.
Result<std::vector<Model>> Test(const Context& ctx, std::string_view base_url,
                                std::string_view api_key);

}  // namespace velk::tolm
