/*
 * Fills strings from getrandom and hex-encodes them, passing failures up as errors.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>

#include "base/text.h"

namespace velk {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // A call may deliver fewer bytes than asked, so the next resumes at got.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("getrandom", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Err(b.error());
  return HexEncode(*b);
}

std::string NewID() {
  auto h = RandomHex(8);
  // On failure the ID is sixteen zeros, the same each time.
  return h ? *h : std::string(16, '0');
}

}  // namespace velk
