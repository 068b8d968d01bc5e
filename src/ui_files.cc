/*
 * Looks up an embedded file by linear search over a table with C linkage, returning a view of the
 * table's own bytes without copying them.
 */
#include "ui_files.h"

#include <cstdint>

extern "C" {
struct VelkUiEntry {
  const char* name;
  const char* data;
  uint64_t size;
};
extern const VelkUiEntry velk_ui_table[];
extern const uint64_t velk_ui_count;
}

namespace velk::ui {

std::optional<std::string_view> File(std::string_view name) {
  for (uint64_t i = 0; i < velk_ui_count; ++i) {
    if (name == velk_ui_table[i].name)
      return std::string_view(velk_ui_table[i].data, velk_ui_table[i].size);
  }
  return std::nullopt;
}

}  // namespace velk::ui
