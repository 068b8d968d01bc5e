// State, setup and settings endpoints.
#include <thread>

#include "server/endpoints.h"
#include "server/server.h"

namespace velk::server {

void Server::quitServer(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  writeJSON(w, 200, Json{{"ok", true}});
  // The answer goes out first; the shutdown lets requests in progress finish.
  if (quit_) std::thread(quit_).detach();
}

}  // namespace velk::server
