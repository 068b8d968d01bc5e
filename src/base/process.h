// Child processes: PATH look-up, spawning with pipes, exit texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velk::process {

// The path of an executable: names with a slash are checked as given, others are
// searched on PATH. Error: exec: "name": executable file not found in $PATH.
Result<std::string> LookPath(const std::string& name);

enum class Stdio { kNull, kPipe, kInherit, kStdout /* stderr only: same pipe as stdout */ };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path (already looked up)
  // Added to the inherited environment; these win over inherited values.
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;  // working folder; empty keeps ours
  Stdio in = Stdio::kNull, out = Stdio::kInherit, err = Stdio::kInherit;
  bool new_process_group = false;
  // A descriptor the child gets as its descriptor 3 (e.g. a status pipe); -1 for none.
  int fd3 = -1;
};

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends of the pipes, -1 when not piped
};

// Starts the child with descriptors 0 to 2 only, and 3 when fd3 is given (every
// other one is closed in the child). Pipe ends are close-on-exec on our side. The error names the
// program: "fork/exec /bin/x: no such file or directory".
Result<Child> Spawn(const SpawnOptions& opts);

// Waits for the child (retrying on EINTR) and returns its raw wait status.
int Wait(pid_t pid);
// "exit status N" or "signal: killed" for a raw wait status.
std::string ExitText(int status);
// True when the status is a normal exit with code 0.
bool Success(int status);

}  // namespace velk::process
