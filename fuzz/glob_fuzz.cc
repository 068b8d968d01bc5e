// Glob patterns: matchGlob and GlobPattern on any pattern and path.
//
// Checks: nothing throws; a pattern with no special characters matches exactly its
// own text, and so does any path written with every special character escaped; "*"
// matches exactly the paths without "/"; "**" matches every path; a "**" pattern
// agrees with a plain backtracking model ("**" any run, "*" any run without "/",
// everything else literal); a shell pattern made only of literal characters, "?"
// and "*" agrees with the same kind of model.
//
// Input: the pattern, a NUL byte, the path.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_util.h"
#include "tools/search.h"

using namespace velk;

namespace {

bool match(std::string_view pattern, std::string_view path) {
  try {
    bool a = tools::matchGlob(pattern, path);
    bool b = tools::GlobPattern(pattern).Match(path);
    FUZZ_CHECK(a == b, "matchGlob and GlobPattern disagree on " + Quote(pattern));
    return a;
  } catch (const std::exception& e) {
    fuzz::Fail(__FILE__, __LINE__, "no exception", Str(e.what(), " for ", Quote(pattern)));
  } catch (...) {
    fuzz::Fail(__FILE__, __LINE__, "no exception", "for " + Quote(pattern));
  }
}

bool special(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (special(c)) out += '\\';
    out += c;
  }
  return out;
}

// The model: tokens of a pattern matched by plain backtracking with memoisation.
// kAny is "**", kStar "*", kOne "?" (one byte that is not "/"; only used on ASCII).
enum Tok : int { kAny = 256, kStar, kOne };

bool modelMatch(const std::vector<int>& p, std::string_view s) {
  // ok[i][j]: p[i:] matches s[j:].
  std::vector<std::vector<char>> ok(p.size() + 1, std::vector<char>(s.size() + 1, 0));
  ok[p.size()][s.size()] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    for (size_t j = s.size() + 1; j-- > 0;) {
      bool m = false;
      switch (p[i]) {
        case kAny:
          m = ok[i + 1][j] || (j < s.size() && ok[i][j + 1]);
          break;
        case kStar:
          m = ok[i + 1][j] || (j < s.size() && s[j] != '/' && ok[i][j + 1]);
          break;
        case kOne:
          m = j < s.size() && s[j] != '/' && ok[i + 1][j + 1];
          break;
        default:
          m = j < s.size() && static_cast<unsigned char>(s[j]) == p[i] && ok[i + 1][j + 1];
      }
      ok[i][j] = m;
    }
  }
  return ok[0][0];
}

std::vector<int> starStarTokens(std::string_view pattern) {
  std::vector<int> out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i).starts_with("**")) {
      out.push_back(kAny);
      ++i;
    } else if (pattern[i] == '*') {
      out.push_back(kStar);
    } else {
      out.push_back(static_cast<unsigned char>(pattern[i]));
    }
  }
  return out;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view pattern = in.Until('\0');
  std::string_view path = in.Rest();
  if (pattern.size() > 512 || path.size() > 4096) return 0;  // keeps the model small

  bool got = match(pattern, path);
  bool plain = true;
  for (char c : pattern) plain = plain && !special(c);
  if (plain) FUZZ_CHECK(got == (pattern == path), "literal pattern " + Quote(pattern));
  FUZZ_CHECK(match(escape(path), path), "escaped path does not match itself: " + Quote(path));
  FUZZ_CHECK(match(escape(pattern), path) == (pattern == path),
             "escaped text " + Quote(pattern) + " against " + Quote(path));
  FUZZ_CHECK(match("*", path) == (path.find('/') == std::string_view::npos),
             "\"*\" against " + Quote(path));
  FUZZ_CHECK(match("**", path), "\"**\" does not match " + Quote(path));

  if (pattern.find("**") != std::string_view::npos) {
    FUZZ_CHECK(got == modelMatch(starStarTokens(pattern), path),
               Str("pattern ", Quote(pattern), " against ", Quote(path), ": ", got));
  } else if (ascii(pattern) && ascii(path) &&
             pattern.find_first_of("[]\\") == std::string_view::npos) {
    std::vector<int> toks;
    for (char c : pattern) toks.push_back(c == '*' ? kStar : c == '?' ? kOne : c);
    FUZZ_CHECK(got == modelMatch(toks, path),
               Str("pattern ", Quote(pattern), " against ", Quote(path), ": ", got));
  }
  return 0;
}
