// What the fuzz targets share: a check that stops the run with a message, a
// scratch folder for the process, and a reader that takes typed values off the
// front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::fuzz {

// Prints what failed and aborts, so libFuzzer keeps the input as a crash. Checks
// stay on in every build type (assert would vanish under NDEBUG).
[[noreturn]] void Fail(const char* file, int line, const char* cond, std::string_view detail);

#define FUZZ_CHECK(cond, detail) \
  ((cond) ? (void)0 : ::velk::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)))

// A folder made once per process under $TMPDIR, or else /dev/shm when it is a
// memory file system, or else /tmp; removed at exit.
const std::string& ScratchDir();
// A folder made once per process under $TMPDIR, or else /tmp, for a workspace (one
// in /dev/shm is refused like every folder of /dev); removed at exit.
const std::string& WorkspaceScratchDir();

// Removes path and everything below it (links are removed, not followed).
void RemoveTree(const std::string& path);

// Sizes of successive reads for a body, chosen by two input bytes, so a reader meets
// its lines cut at every kind of place: mode 0 gives nothing (whole reads), 1 tiny
// reads of one size, 2 a varying mix of small and middling ones, 3 large ones.
std::vector<size_t> Pieces(uint8_t mode, uint8_t seed);

// Consumes an input from the front: small numbers for choices, the rest as text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  // One byte (0 when the input is used up).
  uint8_t Byte() {
    if (text_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  // Bytes up to the first occurrence of sep (which is consumed), or all the rest.
  std::string_view Until(char sep) {
    size_t at = text_.find(sep);
    std::string_view out = text_.substr(0, at);
    text_.remove_prefix(at == std::string_view::npos ? text_.size() : at + 1);
    return out;
  }
  std::string_view Rest() {
    std::string_view out = text_;
    text_ = {};
    return out;
  }
  bool Empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

}  // namespace velk::fuzz
