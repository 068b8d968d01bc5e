// Helpers shared by the endpoint files of the server.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velk::server {

// Runs the first folder dialog found on PATH (zenity, kdialog, qarma) and gives the
// chosen folder. The dialog is killed when ctx ends.
Result<std::string> pickFolder(const Context& ctx);

}  // namespace velk::server
