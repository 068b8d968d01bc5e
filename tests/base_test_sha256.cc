// SHA-256 against the standard's vectors, and the accelerated block function against
// the portable one over lengths around every block boundary.
#include <gtest/gtest.h>

#include <random>

#include "base/sha256.h"

using namespace velk;

namespace {

// The loop hands over `piece` bytes at a time and substr shortens the last one. `piece` must not
// be zero, or `at` would never advance; empty data skips the loop, so Final runs without an
// Update.
std::string portableHex(std::string_view data, size_t piece) {
  Sha256 h;
  h.ForcePortable();
  for (size_t at = 0; at < data.size(); at += piece) h.Update(data.substr(at, piece));
  return HexDigest(h.Final());
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.input), c.want);
    // Adding one keeps the step above zero for the empty input and still passes everything in one
    // Update.
    EXPECT_EQ(portableHex(c.input, c.input.size() + 1), c.want);
    // Seven does not divide 64, so pieces straddle block ends: nine give 63 bytes, and the tenth
    // is split one and six.
    EXPECT_EQ(portableHex(c.input, 7), c.want);
  }
}

TEST(Sha256, AcceleratedMatchesPortable) {
  if (!Sha256::Accelerated()) GTEST_SKIP() << "no SHA extensions on this processor";
  // The fixed seed gives the same bytes each run, so a failing length can be repeated.
  std::mt19937 rng(7);
  std::string data(4096 + 130, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t n = 0; n <= 260; ++n) {
    std::string_view d(data.data(), n);
    ASSERT_EQ(Sha256Hex(d), portableHex(d, 64)) << n;
  }
  // Pieces that leave the buffer part full between updates.
  Sha256 h;
  // 4226 bytes make 114 pieces of 37 and a last one of 8.
  for (size_t at = 0; at < data.size(); at += 37) h.Update(std::string_view(data).substr(at, 37));
  EXPECT_EQ(HexDigest(h.Final()), portableHex(data, data.size()));
}

}  // namespace
