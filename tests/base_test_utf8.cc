// UTF-8 validation at the edges of its fast path for ASCII runs.
#include <gtest/gtest.h>

#include "base/text.h"

namespace velk {
namespace {

TEST(Text, ValidUTF8AroundAsciiRuns) {
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},
      {"plain ascii longer than eight bytes", true},
      {"12345678\xc3\xa9", true},
      {"1234567\xc3\xa9", true},
      {"12345678\xc3", false},  // cut after a run of eight
      {"1234567890123456\xff", false},
      {"\xe2\x80\xa6 then ascii text", true},  // "…"
      {"\xef\xbf\xbd literal replacement", true},
      {"abcdefgh\xc0\xaf", false},          // overlong "/"
      {"abcdefgh\xed\xa0\x80", false},      // surrogate
      {"abcdefgh\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xf0\x9f\x98\x80", true},   // U+1F600
      {std::string("nul\0inside ascii", 16), true},
  };
  for (auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace velk
