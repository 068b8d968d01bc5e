// The process-wide logger: each line "HH:MM:SS message" to standard error and,
// once SetLogFile succeeded, to the log file as well. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velk::log {

// Opens (creating 0600, appending) the log file; false when it cannot be opened.
bool SetLogFile(const std::string& path);
void Print(std::string_view message);

}  // namespace velk::log
