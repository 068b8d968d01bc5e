// The session files: Manager::Load of any file text, and List over an index record
// of any text beside a session file.
//
// Checks: a loaded session encodes the same through the fast writer as through the
// JSON tree (compact and indented), and encoding is stable: the encoded text loads
// again and encodes to the same text; the Markdown export and List do not fail on
// it; every session List gives has a valid id.
//
// Input: a flags byte (bit 0: the text is also written as the index record and the
// sessions are listed), then the file's text.
#include <cstdint>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_util.h"
#include "store/store.h"

using namespace velk;

namespace {

constexpr const char* kID = "0123456789abcdef";

store::Manager& manager() {
  static std::shared_ptr<store::Manager> m = [] {
    auto made = store::Manager::New(fuzz::ScratchDir() + "/data");
    FUZZ_CHECK(made.has_value(), "store: " + made.error().message);
    return *made;
  }();
  return *m;
}

void put(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  FUZZ_CHECK(out.good(), "write " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  std::string_view text = in.Rest();
  store::Manager& m = manager();
  put(m.Dir() + "/" + kID + ".json", text);
  ::remove((m.Dir() + "/" + kID + ".meta.json").c_str());

  if (auto s = m.Load(kID)) {
    std::string fast = store::EncodeJson(*s);
    auto tree = store::ToJson(*s);
    FUZZ_CHECK(fast == Dump(tree), "fast and tree encodings differ:\n" + fast);
    FUZZ_CHECK(store::EncodeJson(*s, 2) == Dump(tree, 2), "indented encodings differ:\n" + fast);
    auto j = ParseJson(fast);
    FUZZ_CHECK(j.has_value(), "encoded session does not parse:\n" + fast);
    auto again = store::SessionFromJson(*j);
    FUZZ_CHECK(again.has_value(), "encoded session does not load: " + again.error().message);
    FUZZ_CHECK(store::EncodeJson(*again) == fast, "encoding is not stable:\n" + fast);
    (void)store::ExportMarkdown(*s);
  }

  if (flags & 1) {
    put(m.Dir() + "/" + kID + ".meta.json", text);
    auto list = m.List();
    FUZZ_CHECK(list.has_value(), "list: " + list.error().message);
    for (const auto& s : *list) FUZZ_CHECK(store::ValidID(s.id), "listed id " + Quote(s.id));
  }
  return 0;
}
