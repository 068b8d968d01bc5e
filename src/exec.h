// `velk exec`: one turn from the command line, for scripts, editors and CI jobs.
//
//   velk exec [flags] PROMPT...
//
// The same agent, tools, command sandbox, session store and configuration as the
// page, in a process of its own: the configuration file is read and never written,
// the session is stored like any other (the page lists it), and a lock file per
// running session keeps this process and a served VELK from running one session at
// once. The answer streams to standard output (or, with -json, every run event as one
// JSON line); tool activity, the session id and the usage go to standard error.
//
// Exit status: 0 the turn ended with a final answer; 1 it failed (model error,
// missing key, refused workspace, session busy); 2 a usage error; 130 after SIGINT
// and 143 after SIGTERM, which stop the turn as the page's Stop does (what arrived
// is saved). A second signal ends the process at once.
#pragma once

namespace velk::exec {

// argv[0] is "exec"; the flags and the prompt follow. Call before any other thread
// starts: SIGINT and SIGTERM are blocked in every thread and taken by one of its own.
int Main(int argc, char** argv);

}  // namespace velk::exec
