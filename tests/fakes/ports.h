// Loopback ports for tests and benchmarks that start servers of their own.
#pragma once

namespace velk::fakes {

// A loopback TCP port that was free a moment ago (the kernel's choice for port 0).
int FreePort();

// A socket listening on 127.0.0.1 at a port the kernel chose, and that port; the
// descriptor is -1 when any step fails.
struct Listener {
  int fd = -1;
  int port = 0;
};
Listener ListenLoopback();

}  // namespace velk::fakes
