// The desktop's folder dialog, for choosing a workspace.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "server/endpoints.h"

namespace velk::server {

// The first program that LookPath finds decides the outcome: a later candidate is tried only when
// the earlier ones are not installed, never after a dialog that failed to start or was dismissed.
Result<std::string> pickFolder(const Context& ctx) {
  struct Candidate {
    const char* program;
    std::vector<std::string> args;
  };
  const Candidate candidates[] = {
      {"zenity", {"--file-selection", "--directory", "--title=Choose a workspace for VELK"}},
      {"kdialog", {"--getexistingdirectory", ".", "--title", "Choose a workspace for VELK"}},
      {"qarma", {"--file-selection", "--directory", "--title=Choose a workspace for VELK"}},
  };
  for (const auto& c : candidates) {
    auto found = process::LookPath(c.program);
    if (!found) continue;
    auto cancelled = [] { return Err(ErrorKind::kCancelled, "folder picker was cancelled"); };
    process::SpawnOptions o;
    o.argv = {*found};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.out = process::Stdio::kPipe;
    auto child = process::Spawn(o);
    if (!child) return cancelled();
    // The dialog stays open until the user answers or the request goes away.
    OnDoneGuard kill_on_cancel(ctx, [pid = child->pid] { kill(pid, SIGKILL); });
    std::string out;
    char buf[4096];
    // Reads to end of file before waiting: a child blocked on a full pipe would never exit. A
    // signal that interrupts read (EINTR) must not cut the path short.
    for (;;) {
      ssize_t n = read(child->out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(child->out);
    int status = process::Wait(child->pid);
    // A dialog killed by the guard fails Success; ctx.Done() also catches a request that ended
    // just as the dialog succeeded.
    if (!process::Success(status) || ctx.Done()) return cancelled();
    // The dialog prints the path with a trailing newline.
    return TrimSpace(out);
  }
  return Err(ErrorKind::kNotFound, "no graphical folder picker found \u2014 type the path instead");
}

}  // namespace velk::server
