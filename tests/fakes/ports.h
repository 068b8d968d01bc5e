// Loopback ports for tests and benchmarks that start servers of their own.
#pragma once

namespace velk::fakes {

// A loopback TCP port that was free a moment ago (the kernel's choice for port 0).
int FreePort();

}  // namespace velk::fakes
