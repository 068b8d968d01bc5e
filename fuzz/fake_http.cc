// The transport's public functions over the answer set with SetAnswer. Defining all
// of them here keeps the linker from taking the real transport out of the library.
#include "fake_http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace velk::fuzz {
namespace {

// The answer set last; none (a plain 200 without a body) after ResetFake, which frees
// it without allocating anew.
std::shared_ptr<const FakeAnswer>& answer() {
  static std::shared_ptr<const FakeAnswer> a;
  return a;
}

std::shared_ptr<const FakeAnswer> currentAnswer() {
  static const FakeAnswer none;
  if (answer()) return answer();
  // A shared_ptr with an empty owner that points at the static answer: it is not null, allocates
  // nothing and will never try to free the static.
  return std::shared_ptr<const FakeAnswer>(std::shared_ptr<const FakeAnswer>(), &none);
}

http::Request& lastRequest() {
  static http::Request r;
  return r;
}

}  // namespace

// Replaces the pointer, not the answer behind it, so a Response already open goes on reading the
// one it was made with.
void SetAnswer(FakeAnswer a) { answer() = std::make_shared<const FakeAnswer>(std::move(a)); }
const http::Request& LastRequest() { return lastRequest(); }
void ResetFake() {
  answer().reset();
  lastRequest() = http::Request{};
}

}  // namespace velk::fuzz

namespace velk::http {

// Empty, as nothing is pooled here, but it must be a complete type for make_shared in the Client
// constructor.
struct Client::Pool {};

struct Response::Impl {
  std::shared_ptr<const fuzz::FakeAnswer> answer;
  // Refers into *answer, so it must stay declared after that member: members are initialised in
  // the order of their declaration.
  const fuzz::FakeAnswer& a;
  explicit Impl(std::shared_ptr<const fuzz::FakeAnswer> p) : answer(std::move(p)), a(*answer) {}
  size_t pos = 0;
  size_t piece = 0;
  bool closed = false;
  std::optional<Error> err;
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() { Close(); }

int Response::status() const { return impl_->a.status; }
const std::vector<Header>& Response::headers() const { return impl_->a.headers; }

std::string Response::header(std::string_view name) const {
  for (const auto& h : impl_->a.headers) {
    // The sizes are compared first because std::equal gets no end for name and would read past a
    // shorter one. The first matching header wins.
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
      return h.value;
  }
  return "";
}

// An end_error, once returned, is repeated by later reads, even after Close(). A response closed
// before that reads as ended, with 0 bytes.
Result<size_t> Response::Read(char* buf, size_t n) {
  Impl& im = *impl_;
  if (im.err) return std::unexpected(*im.err);
  if (im.closed || n == 0) return size_t{0};
  size_t left = im.a.body.size() - im.pos;
  if (left == 0) {
    if (im.a.end_error) {
      im.err = im.a.end_error;
      return std::unexpected(*im.err);
    }
    return size_t{0};
  }
  size_t k = std::min(n, left);
  // Stops at the offset: with pieces_from 100 and pos 90, a read of 64 bytes gets at most 10.
  if (im.pos < im.a.pieces_from) {
    k = std::min(k, im.a.pieces_from - im.pos);
  } else if (!im.a.pieces.empty()) {
    // A piece of size 0 counts as 1, since returning 0 would look like the end of the body. Each
    // read uses up one piece even if cut short: a 10-byte body with pieces {3, 5}, read 4 bytes at
    // a time, comes out as 3, 4, 3.
    k = std::min(k, std::max<size_t>(1, im.a.pieces[im.piece % im.a.pieces.size()]));
    ++im.piece;
  }
  std::memcpy(buf, im.a.body.data() + im.pos, k);
  im.pos += k;
  return k;
}

// Appends to out, keeping what was read before an error. Reaching limit is a success and reads no
// further, so an end_error right behind that byte is not seen.
Status Response::ReadAll(std::string& out, size_t limit) {
  size_t got = 0;
  char tmp[16384];
  while (got < limit) {
    auto n = Read(tmp, std::min(sizeof tmp, limit - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(tmp, *n);
    got += *n;
  }
  return {};
}

void Response::Close() {
  if (impl_) impl_->closed = true;
}

Client::Client(Options options) : options_(options), pool_(std::make_shared<Pool>()) {}
Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::Send(const Context& ctx, const Request& req) {
  // Recorded before the context is checked, so LastRequest also shows a request that was refused
  // as cancelled.
  fuzz::lastRequest() = req;
  if (auto st = ctx.Err(); !st) return Err(Wrap(req.method + " " + req.url, st.error()));
  auto im = std::make_unique<Response::Impl>(fuzz::currentAnswer());
  return std::unique_ptr<Response>(new Response(std::move(im)));
}

std::string_view StatusText(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
  }
  return "";
}

}  // namespace velk::http
