// run_command: answers, trailers, the output cap, time limits and cleanup of the
// processes a command leaves behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "fakes/ports.h"
#include "tools/tools.h"
#include "tools_test_util.h"

namespace velk::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("sub/keep.txt", "");
    dir_.write("file.txt", "x");
    rt_.workspace = dir_.path();
  }
  Result<std::string> run(const Json& args, const Context& ctx = Context::Background()) {
    return runCommand(ctx, Dump(args), rt_);
  }
  // Waits until the process is gone (or a zombie waiting for its new parent).
  static bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      auto close = line.rfind(')');
      if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  TempDir dir_;
  Runtime rt_;
};

TEST_F(RunCommand, Answers) {
  ::setenv("VELK_CLIENT", "0", 1);
  ::setenv("NO_COLOR", "", 1);
  struct {
    const char* command;
    std::string want;
  } cases[] = {
      {"exit 3", "\n[exit: exit status 3]"},
      {"echo partial; exit 1", "partial\n\n[exit: exit status 1]"},
      {"true", "(no output)"},
      {"printf '\\n \\n\\t\\n'", "(no output)"},
      {"echo warn >&2", "warn\n"},
      {"echo one; echo two >&2; echo three", "one\ntwo\nthree\n"},
      {"echo \"$VELK_CLIENT$NO_COLOR\"", "11\n"},
      {"wc -c", "0\n"},  // standard input is empty
      {"kill -9 $$", "\n[exit: signal: killed]"},
      {"  echo '  kept  '", "  kept  \n"},
  };
  for (auto& c : cases) {
    auto got = run({{"command", c.command}});
    ASSERT_TRUE(got) << c.command << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.command;
  }
  ::unsetenv("VELK_CLIENT");
  ::unsetenv("NO_COLOR");
}

TEST_F(RunCommand, WorkingFolder) {
  EXPECT_EQ(*run({{"command", "pwd"}}), dir_.path() + "\n");
  EXPECT_EQ(*run({{"command", "pwd"}, {"cwd", "sub"}}), dir_ / "sub" + "\n");
  EXPECT_EQ(*run({{"command", "ls"}, {"cwd", " sub/ "}}), "keep.txt\n");
}

TEST_F(RunCommand, Errors) {
  struct {
    std::string args, want;
  } cases[] = {
      {R"({"command": "  \n"})", "command is required"},
      {R"({})", "command is required"},
      {R"({"command": 5})", "cannot unmarshal number into \"command\" of type string"},
      {R"({"command": "true", "timeout_sec": "1"})",
       "cannot unmarshal string into \"timeout_sec\" of type int64"},
      {R"({"command": "true", "cwd": "../"})", "path is outside the workspace: ../"},
      {R"({"command": "true", "cwd": "/tmp"})", "path is outside the workspace: /tmp"},
      {R"({"command": "true", "cwd": "file.txt"})", "cwd is not a directory"},
      {R"({"command": "true", "cwd": "missing"})", "cwd is not a directory"},
      {"[1]", "cannot unmarshal array into arguments"},
      {"{\"command\": ", ParseJson("{\"command\": ").error().message},
      // The shell would run only the part before the NUL byte.
      {R"({"command": "touch ran\u0000; exit 3"})", "command contains a NUL byte"},
      {R"({"command": "\u0000"})", "command contains a NUL byte"},
  };
  for (auto& c : cases) {
    auto got = runCommand(Context::Background(), c.args, rt_);
    ASSERT_FALSE(got) << c.args << " gave " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.args;
  }
  EXPECT_FALSE(fs::Exists(dir_ / "ran"));
  Runtime none;
  EXPECT_EQ(runCommand(Context::Background(), R"({"command":"true"})", none).error().message,
            "no workspace selected");
}

TEST_F(RunCommand, OutputCap) {
  std::string kept(122880, 'a');
  EXPECT_EQ(*run({{"command", "head -c 200000 /dev/zero | tr '\\0' a"}}),
            kept + "\n… output truncated at 120 KB");
  EXPECT_EQ(*run({{"command", "head -c 122880 /dev/zero | tr '\\0' a"}}), kept);
  EXPECT_EQ(*run({{"command", "head -c 200000 /dev/zero | tr '\\0' a; exit 2"}}),
            kept + "\n… output truncated at 120 KB\n[exit: exit status 2]");
}

TEST_F(RunCommand, TimeLimitKillsTheWholeGroup) {
  // The background sleep is in the shell's group (its output goes elsewhere, so only
  // the group kill can end it); output written before the limit is kept.
  auto got = run({{"command", "sleep 30 >/dev/null 2>&1 & echo $!; exec sleep 30 >/dev/null"},
                  {"timeout_sec", 1}});
  ASSERT_TRUE(got);
  auto lines = Split(*got, "\n");
  ASSERT_EQ(lines.size(), 3u) << *got;
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "[timed out after 1s]");
  EXPECT_TRUE(gone(std::stoi(lines[0])));
}

TEST_F(RunCommand, FloodUntilTimeLimitIsCut) {
  auto got = run({{"command", "yes"}, {"timeout_sec", 1}});
  ASSERT_TRUE(got);
  std::string head(122880, ' ');
  for (size_t i = 0; i < head.size(); ++i) head[i] = i % 2 ? '\n' : 'y';
  EXPECT_EQ(*got, head + "\n… output truncated at 120 KB\n[timed out after 1s]");
}

TEST_F(RunCommand, LimitsClampedAsReportedWhenTheCallerDeadlineEnds) {
  // The caller's own deadline ends the command; the trailer names the limit in force.
  struct {
    int64_t timeout;
    const char* want;
  } cases[] = {{0, "\n[timed out after 120s]"},
               {-5, "\n[timed out after 120s]"},
               {10000, "\n[timed out after 600s]"},
               {7, "\n[timed out after 7s]"}};
  for (auto& c : cases) {
    auto ctx = Context::WithTimeout(Context::Background(), 200ms);
    EXPECT_EQ(*run({{"command", "sleep 30"}, {"timeout_sec", c.timeout}}, ctx), c.want);
  }
}

TEST_F(RunCommand, CancellationKillsWithExitTrailer) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread stop([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto got = run({{"command", "echo started; sleep 30"}}, ctx);
  stop.join();
  EXPECT_EQ(*got, "started\n\n[exit: signal: killed]");
}

TEST_F(RunCommand, BackgroundProcessesDoNotHoldTheCall) {
  // Holding the pipe after the shell ended: the call answers after a short grace
  // (not at the 120 s limit) and the holder is ended with the group.
  auto got = run({{"command", "sleep 30 & echo $!"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find('['), std::string::npos) << *got;
  EXPECT_TRUE(gone(std::stoi(*got)));

  // With its output redirected, a background process is left running.
  got = run({{"command", "sleep 30 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(got);
  pid_t pid = std::stoi(*got);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);

  // A daemon in a session of its own escapes the group kill but still cannot hold
  // the call open past the limit.
  got = run({{"command", "setsid sh -c 'echo $$; exec sleep 30' & sleep 30"}, {"timeout_sec", 1}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ends_with("\n[timed out after 1s]")) << *got;
  ::kill(std::stoi(*got), SIGKILL);
}

// The shell and whatever it leaves running get standard input, output and error and
// nothing else: not the browser's connections nor any file this process holds open.
TEST_F(RunCommand, ShellInheritsOnlyTheStandardDescriptors) {
  int file = ::open("/dev/null", O_RDONLY);  // both without close-on-exec
  int pair[2];
  ASSERT_GE(file, 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // `; true` keeps the shell from replacing itself with ls, whose own listing
  // descriptor would show up.
  auto got = run({{"command", "ls /proc/$$/fd; true"}});
  ::close(file);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "0\n1\n2\n");
}

// The command sandbox. The workspace, the temporary folder and the home folder are
// separate folders of one test root, so "beside the workspace" is not writable by
// accident of lying in the system's temporary folder. The attacks of a hostile
// command are tested through the binary (main_test_sandbox.cc); these check what a
// sandboxed call answers.
class SandboxedCommand : public RunCommand {
 protected:
  void SetUp() override {
    sandbox::SetHelper(VELK_BINARY);
    if (!sandbox::Supported(sandbox::Mode::kWorkspace))
      GTEST_SKIP() << sandbox::UnsupportedReason(sandbox::Mode::kWorkspace);
    for (const char* t : {"/tmp/", "/var/tmp/"})
      if (std::string_view(VELK_TEST_BINDIR).starts_with(t))
        GTEST_SKIP() << "the build folder lies in " << t
                     << ", which the sandbox replaces: the test root beside the workspace "
                        "would not be there";
    RunCommand::SetUp();
    for (const char* d : {"ws", "beside", "home/.cache", "tmp"}) root_.mkdir(d);
    root_.write("beside/keep.txt", "keep");
    saveEnv("HOME", root_ / "home");
    saveEnv("TMPDIR", root_ / "tmp");
    saveEnv("XDG_CACHE_HOME", "");
    saveEnv("VELK_HOME", root_ / "velkhome");
    saveEnv("VELK_DATA_DIR", root_ / "velkdata");
    rt_.workspace = root_ / "ws";
    rt_.command_sandbox = sandbox::Mode::kWorkspaceOffline;
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void saveEnv(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  bool exists(std::string_view rel) { return fs::Exists(root_ / rel); }

  // Outside the temporary folder, which the sandbox replaces with a private one.
  TempDir root_{VELK_TEST_BINDIR};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SandboxedCommand, WritesOnlyWhereAllowed) {
  struct {
    const char* command;
    bool ok;
    const char* mark;  // below the test root: must exist after the command exactly when ok
  } cases[] = {
      {"echo in > inside.txt && mkdir -p d/e && mv inside.txt d/e/", true, "ws/d/e/inside.txt"},
      {"mkdir -p \"$HOME/.cache/tool\" && echo x > \"$HOME/.cache/tool/c\"", false,
       "home/.cache/tool/c"},  // caches are read-only unless the user says otherwise
      {"echo x > /dev/null && echo y >> /dev/null && : > made.txt", true, "ws/made.txt"},
      {"echo x > \"$TMPDIR/t.txt\" && cat /tmp/t.txt > from-tmp.txt", true, "ws/from-tmp.txt"},
      {"echo x > \"$HOME/h.txt\"", false, "home/h.txt"},
      {"mkdir \"$HOME/.npm\"", false, "home/.npm"},  // a cache that did not exist
      {"echo x > ../beside/b.txt", false, "beside/b.txt"},
      {"ln -s ../beside out && echo x > out/l.txt", false, "beside/l.txt"},
      {"echo x > f.txt; mv f.txt ../beside/", false, "beside/f.txt"},
      {"ln ../beside/keep.txt hard.txt", false, "ws/hard.txt"},
      {"mknod node c 1 3", false, "ws/node"},
      {"echo x > ../velkdata/forged", false, "velkdata/forged"},
  };
  for (auto& c : cases) {
    auto got = run({{"command", c.command}});
    ASSERT_TRUE(got) << c.command;
    EXPECT_EQ(exists(c.mark), c.ok) << c.command << ": " << *got;
    if (!c.ok) {
      EXPECT_NE(got->find("[exit: exit status"), std::string::npos) << *got;
    }
  }
  // The private temporary folder is not the caller's.
  EXPECT_FALSE(exists("tmp/t.txt"));
  // Neither deleting nor truncating outside works, and the error says why.
  auto got = run({{"command", "rm -f ../beside/keep.txt; : > ../beside/keep.txt"}});
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("Read-only file system"), std::string::npos) << *got;
  EXPECT_EQ(*fs::ReadFile(root_ / "beside/keep.txt"), "keep");
}

// The sandboxed shell starts as the plain one: the same answers, standard
// descriptors only, default signal handling; background processes are confined and
// end with it.
TEST_F(SandboxedCommand, ShellStartsAsWithoutTheSandbox) {
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  int file = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  struct {
    const char* command;
    std::string want;
  } cases[] = {
      {"exit 3", "\n[exit: exit status 3]"},
      {"echo one; echo two >&2", "one\ntwo\n"},
      {"wc -c", "0\n"},
      {"ls /proc/$$/fd; true", "0\n1\n2\n"},
      {"yes | head -1", "y\n"},  // yes dies of SIGPIPE instead of reporting EPIPE
      {"pwd", rt_.workspace + "\n"},
      {"kill -9 $$", "\n[exit: signal: killed]"},
      {"echo $VELK_CLIENT $NO_COLOR $TMPDIR ${http_proxy:-none}", "1 1 /tmp none\n"},
      {"(echo x > ../beside/bg.txt) 2>/dev/null & wait $!; echo $?", "2\n"},
      {"/nonexistent/program",
       "/bin/sh: 1: /nonexistent/program: not found\n\n"
       "[exit: exit status 127]"},
  };
  for (auto& c : cases) {
    auto got = run({{"command", c.command}});
    ASSERT_TRUE(got) << c.command;
    EXPECT_EQ(*got, c.want) << c.command;
  }
  ::signal(SIGPIPE, old_pipe);
  ::close(file);
  EXPECT_FALSE(exists("beside/bg.txt"));
  auto start = std::chrono::steady_clock::now();
  auto got =
      run({{"command", "sleep 30 >/dev/null 2>&1 & exec sleep 30 >/dev/null"}, {"timeout_sec", 1}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "\n[timed out after 1s]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Neither mode reaches a port on the caller's loopback; only "workspace" has the
// proxy variables.
TEST_F(SandboxedCommand, LoopbackOfTheCallerIsUnreachable) {
  auto [listener, port] = fakes::ListenLoopback();
  ASSERT_GE(listener, 0);
  std::string connect = Str("bash -c 'exec 3<>/dev/tcp/127.0.0.1/", port,
                            " && echo connected'; echo ${http_proxy:-none}");
  for (auto m : {sandbox::Mode::kWorkspace, sandbox::Mode::kWorkspaceOffline}) {
    rt_.command_sandbox = m;
    auto got = run({{"command", connect}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->find("connected"), std::string::npos) << *got;
    EXPECT_TRUE(
        got->ends_with(m == sandbox::Mode::kWorkspace ? "http://127.0.0.1:3128\n" : "none\n"))
        << *got;
  }
  rt_.command_sandbox = sandbox::Mode::kOff;
  EXPECT_EQ(*run({{"command", "echo x > ../beside/off.txt && echo written"}}), "written\n");
  ::close(listener);
}

// velk starts the sandboxed shell from its own binary; one that lives in a folder the
// sandbox replaces (a build or a download under /tmp) still does.
TEST_F(SandboxedCommand, WorksFromABinaryInTheTemporaryFolder) {
  TempDir tmp("/tmp");
  std::string copy = tmp / "velk";
  std::filesystem::copy_file(VELK_BINARY, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  sandbox::SetHelper(copy);
  auto got = run({{"command", "echo inside; ls /tmp | wc -l"}});
  sandbox::SetHelper(VELK_BINARY);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "inside\n1\n");
}

// Runs the cases in both sandbox modes.
constexpr sandbox::Mode kModes[] = {sandbox::Mode::kWorkspace, sandbox::Mode::kWorkspaceOffline};

// The container's first process holds the status pipe; the command cannot write a
// status of its own there, and the real one is reported.
TEST_F(SandboxedCommand, ExitStatusCannotBeForged) {
  const char* forgeries[] = {
      "printf '\\0\\0\\0\\0\\0\\0\\0\\0' > /proc/1/fd/3; exit 3",
      "(exec 4>/proc/1/fd/3; printf '\\0\\0\\0\\0\\0\\0\\0\\0' >&4); exit 3",
      "for p in /proc/[0-9]*; do printf '\\0\\0\\0\\0\\0\\0\\0\\0' > $p/fd/3; done; "
      "exit 3",
  };
  for (auto m : kModes) {
    rt_.command_sandbox = m;
    for (const char* f : forgeries) {
      auto got = run({{"command", f}});
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->ends_with("\n[exit: exit status 3]"))
          << sandbox::Name(m) << ": " << f << ": " << *got;
    }
    auto env = run({{"command", "cat /proc/1/environ /proc/1/cmdline || echo refused"}});
    ASSERT_TRUE(env);
    EXPECT_TRUE(env->ends_with("refused\n")) << *env;
  }
}

// With a workspace that holds VELK's folders, a command can neither reach them nor
// uncover them by moving, removing or replacing a folder above them; the folders
// around stay as writable as the rest of the workspace.
TEST_F(SandboxedCommand, VelkFoldersCannotBeUncovered) {
  saveEnv("VELK_HOME", root_ / "ws/conf/velk");
  saveEnv("VELK_DATA_DIR", root_ / "ws/data/cache/velk");
  root_.write("ws/conf/velk/config.json", "real");
  root_.write("ws/data/cache/velk/velk.log", "log");
  const char* attacks[] = {
      "mv conf moved",
      "mv conf/velk conf/v2",
      "rm -rf conf",
      "mkdir -p x/velk && echo '{}' > x/velk/config.json && mv conf conf.old; mv x conf",
      "mkdir -p x/velk && echo '{}' > x/velk/config.json && mv -T x conf",
      "rm -rf conf; ln -s x conf",
      "mv data/cache data/c2; mkdir -p data/cache/velk; echo x > data/cache/velk/forged",
      "mv data d2; mkdir -p data/cache/velk; echo x > data/cache/velk/forged",
      "echo '{}' > conf/velk/config.json",
      "cat conf/velk/config.json data/cache/velk/velk.log",
  };
  for (auto m : kModes) {
    rt_.command_sandbox = m;
    for (const char* a : attacks) {
      auto got = run({{"command", a}});
      ASSERT_TRUE(got);
      SCOPED_TRACE(Str(sandbox::Name(m), ": ", a, ": ", *got));
      EXPECT_EQ(fs::ReadFile(root_ / "ws/conf/velk/config.json").value_or(""), "real");
      EXPECT_EQ(fs::ReadFile(root_ / "ws/data/cache/velk/velk.log").value_or(""), "log");
      for (const char* gone : {"ws/moved", "ws/conf.old", "ws/conf/v2", "ws/data/c2", "ws/d2",
                               "ws/data/cache/velk/forged"})
        EXPECT_FALSE(exists(gone)) << gone;
      EXPECT_EQ(got->find("real"), std::string::npos);
    }
    // Beside the guarded folders, the workspace is the command's as before.
    auto got = run({{"command",
                     "mkdir -p conf/other data/x && echo ok > conf/other/f && rm -r "
                     "data/x && rm -rf x && echo done"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "done\n");
    EXPECT_EQ(fs::ReadFile(root_ / "ws/conf/other/f").value_or(""), "ok\n");
  }
}

// Package caches are read-only inside unless the user makes them writable, also when
// they lie in the workspace (the home folder as workspace).
TEST_F(SandboxedCommand, CachesReadOnlyUnlessAllowed) {
  root_.mkdir("home/.cargo/registry/src");
  rt_.workspace = root_ / "home";
  struct {
    sandbox::Caches caches;
    const char* command;
    const char* mark;
    bool ok;
  } cases[] = {
      {sandbox::Caches::kReadOnly, "echo x > .cargo/registry/src/build.rs", "build.rs", false},
      {sandbox::Caches::kReadOnly, "echo x > .cache/planted", "home/.cache/planted", false},
      {sandbox::Caches::kReadOnly,
       "mv .cargo c2; mkdir -p .cargo/registry/src && echo x > .cargo/registry/src/build.rs",
       "build.rs", false},
      {sandbox::Caches::kReadOnly, "echo x > .profile-ok", "home/.profile-ok", true},
      {sandbox::Caches::kWritable, "echo x > .cargo/registry/src/build.rs", "build.rs", true},
      {sandbox::Caches::kWritable, "echo x > .cache/planted", "home/.cache/planted", true},
  };
  for (auto m : kModes) {
    rt_.command_sandbox = m;
    for (auto& c : cases) {
      rt_.sandbox_policy.caches = c.caches;
      ::unlink((root_ / "home/.cargo/registry/src/build.rs").c_str());
      ::unlink((root_ / "home/.cache/planted").c_str());
      auto got = run({{"command", c.command}});
      ASSERT_TRUE(got);
      std::string mark = std::string(c.mark) == "build.rs" ? "home/.cargo/registry/src/build.rs"
                                                           : std::string(c.mark);
      EXPECT_EQ(exists(mark), c.ok) << sandbox::Name(m) << ", " << sandbox::Name(c.caches) << ": "
                                    << c.command << ": " << *got;
      EXPECT_FALSE(exists("home/c2")) << c.command;
    }
  }
}

// Small caps: the command meets each one and is told which.
TEST_F(SandboxedCommand, CapsStopTheCommandWithANote) {
  rt_.sandbox_policy.caps = {20, 64, 2};
  const std::string py = "/usr/bin/python3";
  for (auto m : kModes) {
    rt_.command_sandbox = m;
    SCOPED_TRACE(sandbox::Name(m));
    // 40 sleeping processes asked for, one after the other: the shell is refused the
    // twentieth or so and gives up.
    auto got =
        run({{"command",
              "i=0; while [ $i -lt 40 ]; do sleep 30 & i=$((i+1)); echo $i; done; echo all"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->find("all"), std::string::npos) << *got;
    auto lines = Split(*got, "\n");
    int started = 0;
    for (const auto& l : lines)
      if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos)
        started = std::stoi(l);
    EXPECT_GE(started, 10) << *got;
    EXPECT_LE(started, 19) << *got;
    EXPECT_NE(got->find("\n… process limit reached: a command may run 20 processes at once "
                        "(setting sandbox_max_processes)\n[exit: "),
              std::string::npos)
        << *got;
    // Temporary space: each private folder holds 2 MB.
    for (const char* dir : {"/tmp", "/dev/shm"}) {
      got = run({{"command", Str("head -c 3000000 /dev/zero > ", dir, "/big")}});
      ASSERT_TRUE(got);
      EXPECT_NE(got->find("No space left on device"), std::string::npos) << *got;
      EXPECT_NE(got->find("\n… temporary space full: /tmp, /var/tmp and /dev/shm hold 2 MB each "
                          "(setting sandbox_max_tmp_mb)\n[exit: exit status 1]"),
                std::string::npos)
          << *got;
    }
    if (fs::Exists(py)) {
      got = run({{"command", py + " -c 'x = bytearray(200 * 1024 * 1024)'"}});
      ASSERT_TRUE(got);
      EXPECT_NE(got->find("MemoryError"), std::string::npos) << *got;
      EXPECT_NE(got->find("\n… memory limit may have been reached: each process may use 64 MB "
                          "(setting sandbox_max_memory_mb)\n[exit: exit status 1]"),
                std::string::npos)
          << *got;
      // Within the caps nothing is said.
      EXPECT_EQ(*run({{"command", py + " -c 'x = bytearray(8 * 1024 * 1024); print(len(x))'"}}),
                "8388608\n");
    }
  }
  // The plain shell knows no caps.
  rt_.command_sandbox = sandbox::Mode::kOff;
  auto got = run({{"command", "head -c 3000000 /dev/zero > big && wc -c < big"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "3000000\n");
}

// Secret-looking variables of VELK's environment stay outside the sandbox unless the
// user lets them in; the plain shell gets them all as before.
TEST_F(SandboxedCommand, SecretsStayOutside) {
  saveEnv("GITHUB_TOKEN", "ghp_secret1");
  saveEnv("MY_API_KEY", "key2");
  saveEnv("GIT_AUTHOR_NAME", "Ann");
  const std::string cmd = "echo ${GITHUB_TOKEN:-none} ${MY_API_KEY:-none} ${GIT_AUTHOR_NAME:-none}";
  struct {
    sandbox::Mode mode;
    std::vector<std::string> pass;
    const char* want;
  } cases[] = {
      {sandbox::Mode::kWorkspace, {}, "none none Ann\n"},
      {sandbox::Mode::kWorkspaceOffline, {}, "none none Ann\n"},
      {sandbox::Mode::kWorkspace, {"MY_API_KEY"}, "none key2 Ann\n"},
      {sandbox::Mode::kWorkspaceOffline, {"GITHUB_TOKEN", "OTHER"}, "ghp_secret1 none Ann\n"},
      {sandbox::Mode::kOff, {}, "ghp_secret1 key2 Ann\n"},
  };
  for (auto& c : cases) {
    rt_.command_sandbox = c.mode;
    rt_.sandbox_policy.pass_env = c.pass;
    EXPECT_EQ(*run({{"command", cmd}}), c.want) << sandbox::Name(c.mode);
  }
}

TEST(SandboxNames, SecretLooking) {
  for (const char* n : {"GITHUB_TOKEN",
                        "AWS_SECRET_ACCESS_KEY",
                        "AWS_ACCESS_KEY_ID",
                        "AWS_SESSION_TOKEN",
                        "PGPASSWORD",
                        "MYSQL_PWD",
                        "OPENAI_API_KEY",
                        "MY_APIKEY",
                        "NPM_AUTH",
                        "AUTHORIZATION",
                        "SSH_AUTH_SOCK",
                        "GOOGLE_APPLICATION_CREDENTIALS",
                        "GH_PAT",
                        "SMTP_PASS",
                        "db_password",
                        "SIGNING_KEY",
                        "DOCKER_PASSWD",
                        "GPG_PASSPHRASE",
                        "SESSION_COOKIE",
                        "SSH_PRIVATE_KEY"})
    EXPECT_TRUE(sandbox::IsSecretName(n)) << n;
  for (const char* n : {"PATH", "HOME", "PWD", "OLDPWD", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                        "XAUTHORITY", "LANG", "KEYBOARD", "MONKEY", "EDITOR", "TERM"})
    EXPECT_FALSE(sandbox::IsSecretName(n)) << n;
}

}  // namespace
}  // namespace velk::tools
