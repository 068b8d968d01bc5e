// SHA-256 (FIPS 180-4), the content address of the checkpoint store. The block
// function uses the processor's SHA extensions when it has them (chosen once, at run
// time) and portable C++ otherwise; both give the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  void Update(std::string_view data);
  // The digest of everything given so far; the object must not be used afterwards.
  Digest Final();

  // For tests: use the portable block function even where the SHA extensions exist.
  void ForcePortable() { portable_ = true; }
  // Whether this processor's SHA extensions are used.
  static bool Accelerated();

 private:
  void blocks(const uint8_t* p, size_t n);

  uint32_t state_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
  bool portable_ = false;
};

// The digest of data as 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::string_view data);
std::string HexDigest(const Sha256::Digest& d);

}  // namespace velk
