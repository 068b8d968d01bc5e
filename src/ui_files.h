// The front end's files, carried inside the executable.
#pragma once

#include <optional>
#include <string_view>

namespace velk::ui {

// The bytes of a file at the top of the "ui" tree ("index.html", "app.js", ...,
// "Inter-Variable.ttf"); nothing when the build carries no such file.
std::optional<std::string_view> File(std::string_view name);

}  // namespace velk::ui
