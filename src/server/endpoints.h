// Helpers shared by the endpoint files of the server.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velk::store {
struct Session;
}

namespace velk::server {

// The session list's entry for a session's index fields (its preview cut to 120
// characters).
OJson sessionItem(const store::Session& s);

// Runs the first folder dialog found on PATH (zenity, kdialog, qarma) and gives the
// chosen folder. The dialog is killed when ctx ends.
Result<std::string> pickFolder(const Context& ctx);

}  // namespace velk::server
