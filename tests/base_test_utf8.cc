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

// What an apply_patch mismatch shows: every character that cannot be seen is
// escaped, so two texts that differ never look alike.
TEST(Text, QuoteEscapesWhatCannotBeSeen) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a\u00a0b", "\"a\\u00a0b\""},                                     // no-break space (Zs)
      {"\u2003\u202f\u3000", "\"\\u2003\\u202f\\u3000\""},               // other Zs
      {"\u2028\u2029", "\"\\u2028\\u2029\""},                            // Zl, Zp
      {"\u0085", "\"\\u0085\""},                                         // C1 control
      {"\u200b\u00ad\ufeff\u061c", "\"\\u200b\\u00ad\\ufeff\\u061c\""},  // Cf
      {"\U000e0001", "\"\\U000e0001\""},                                 // Cf, a tag
      {"\ue000\U000f0000", "\"\\ue000\\U000f0000\""},                    // Co
      {"\u0378\u0530\U0001fffe", "\"\\u0378\\u0530\\U0001fffe\""},       // Cn
      {"\U0010ffff", "\"\\U0010ffff\""},
      {"\x7f", "\"\\x7f\""},
      // Printable: letters, marks, symbols, the replacement character, one blank.
      {"a b", "\"a b\""},
      {"e\u0301 \u00e9 \u0436 \u05d0 \ud55c \u20ac \ufffd",
       "\"e\u0301 \u00e9 \u0436 \u05d0 \ud55c \u20ac \ufffd\""},
      {"\U0001f600 \U00020000 \U0001fa70", "\"\U0001f600 \U00020000 \U0001fa70\""},
      {"\u0377\u0379", "\"\u0377\\u0379\""},  // the edges of a run
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, ToLowerUnicode) {
  struct {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\u00c4\u00d6\u00dc\u00de\u00d7",
       "\u00e4\u00f6\u00fc\u00fe\u00d7"},  // Latin-1, not the sign
      {"\u0100\u0101\u0102\u0178\u0179", "\u0101\u0101\u0103\u00ff\u017a"},  // Latin Extended-A
      {"\u01c4\u01c5\u01c6\u0187\u0220", "\u01c6\u01c6\u01c6\u0188\u019e"},  // Latin Extended-B
      {"\u0130\u1e9e\u00df", "i\u00df\u00df"},
      {"\u0391\u03a3\u03c2\u0386\u03f4\u2126", "\u03b1\u03c3\u03c2\u03ac\u03b8\u03c9"},  // Greek
      {"\u0416\u0401\u0460\u04c0", "\u0436\u0451\u0461\u04cf"},                          // Cyrillic
      {"\u0531\u0556", "\u0561\u0586"},                                                  // Armenian
      {"\u10a0\u1e00\u1f08\u24b6\uff21", "\u2d00\u1e01\u1f00\u24d0\uff41"},
      {"\U00010400\U0001e900", "\U00010428\U0001e922"},  // Deseret, Adlam
      {"A\xffB\xc3", "a\xffb\xc3"},                      // invalid bytes stay
  };
  for (auto& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(ToLowerRune(U'\u0101'), U'\u0101');  // the other half of a pair
  EXPECT_EQ(ToLowerRune(U'\u0131'), U'\u0131');
}

}  // namespace
}  // namespace velk
