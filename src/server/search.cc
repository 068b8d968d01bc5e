// Search over every session: GET /api/search?q=<text>&limit=<1-100>.
#include <charconv>

#include "base/text.h"
#include "server/endpoints.h"
#include "server/server.h"
#include "store/store.h"

namespace velk::server {

namespace {

constexpr size_t kDefaultResults = 50;
constexpr size_t kMaxResults = 100;
// A query longer than this (in bytes) is refused.
constexpr size_t kMaxQueryBytes = 1000;

}  // namespace

void Server::search(Request& r, Response& w) const {
  if (r.Method() != "GET") return method(w);
  // Trimmed before the checks, so a query of only spaces counts as empty and the length limit
  // ignores outer whitespace.
  std::string q = TrimSpace(r.Query("q"));
  if (q.empty()) return writeErr(w, 400, "q is required");
  if (q.size() > kMaxQueryBytes) return writeErr(w, 400, "q is too long");
  if (q.find('\0') != std::string::npos) return writeErr(w, 400, "q must not hold a NUL character");
  size_t limit = kDefaultResults;
  // Without the parameter the limit stays 50; a limit that is present but empty is refused.
  if (r.http.has_param("limit")) {
    std::string l = r.Query("limit");
    // from_chars stops at the first character that is not a digit, so "20x" parses as 20 but
    // leaves end short of the string's end and is refused. A minus sign or an overflowing number
    // sets ec, and "0" and "101" fail the range test.
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), limit);
    if (l.empty() || ec != std::errc{} || end != l.data() + l.size() || limit < 1 ||
        limit > kMaxResults)
      return writeErr(w, 400, "limit must be a whole number from 1 to 100");
  }
  auto hits = store_->Search(q, limit);
  if (!hits) return writeErr(w, 500, hits.error().message);
  OJson results = OJson::array();
  for (const auto& h : *hits)
    results.push_back(SortedObject(
        {{"message_id", h.message_id}, {"session", sessionItem(h.entry)}, {"snippet", h.snippet}}));
  writeJSON(w, 200, SortedObject({{"results", results}}));
}

}  // namespace velk::server
