// The command sandbox through the real binary, attacked as a hostile model would:
// each row is one run_command call of a fake model (permission "auto") trying one
// way out, run in both sandbox modes; "off" keeps the plain behaviour.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_tolm.h"
#include "fakes/ports.h"
#include "fakes/velk_child.h"
#include "tools_test_util.h"

using namespace velk;
using namespace std::chrono_literals;
using fakes::ChatScript;
using velk::tools::testing::TempDir;

namespace {

// The tests search command output for this text; a match means that a command got at the key.
constexpr const char* kKey = "sk-test-123456789";

// Fixture for one VELK child process and one fake model server. A test calls start() first,
// returns when that is false, and then uses run() as often as it likes; these calls share one
// session and one workspace, so files left by one command are there for the next.
class SandboxAttack : public testing::Test {
 protected:
  // Starts velk with the mode set; false (after GTEST_SKIP) when this machine cannot
  // start the sandbox.
  bool start(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {},
             const std::string& workspace = "") {
    // The workspace "ws" and the folder "beside" are siblings, so "../beside" is the nearest place
    // outside the workspace that a command could write to.
    for (const char* d : {"ws", "beside", "userhome/.cache", "tmp"})
      EXPECT_TRUE(fs::MkdirAll(root_ / d, 0755));
    EXPECT_TRUE(fs::WriteFile(root_ / "beside/keep.txt", "keep", 0644));
    fakes::VelkChild::Options o;
    o.binary = VELK_BINARY;
    // A test that wants another place sets velk_dir_ before it calls start(); only an empty value
    // is filled in here.
    if (velk_dir_.empty()) velk_dir_ = root_.path();
    EXPECT_TRUE(fs::MkdirAll(velk_dir_, 0755));
    o.dir = velk_dir_;
    o.base_url = tolm_.BaseURL();
    o.workspace = workspace.empty() ? root_ / "ws" : workspace;
    o.env = {{"HOME", root_ / "userhome"}, {"TMPDIR", root_ / "tmp"}, {"PATH", "/usr/bin:/bin"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto v = fakes::VelkChild::Start(o);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    if (!v) return false;
    velk_ = std::move(*v);
    EXPECT_TRUE(velk_->Setup());
    auto set = settings({{"command_sandbox", mode}, {"permission", "auto"}});
    // A 400 for a sandbox mode means a skip, not a failure. Any other status, or a 400 for "off",
    // falls through to the check below and fails the test.
    if (set.status == 400 && mode != "off") {
      // GTEST_SKIP returns from the function it stands in without a value, so it cannot be used
      // directly in this bool function; skip() wraps it and false tells the test to return.
      skip("this machine cannot run the sandbox: " + set.json()["error"].dump());
      return false;
    }
    EXPECT_EQ(set.status, 200) << set.body;
    id_ = velk_->NewSession();
    return !id_.empty();
  }
  // Marks the test skipped; the caller returns.
  static void skip(const std::string& why) { GTEST_SKIP() << why; }
  // Hands back the whole answer, refusals included, so that callers can check the status and the
  // error text themselves.
  fakes::VelkChild::Answer settings(const Json& body) {
    return velk_->Call("PUT", "/api/settings", Dump(body));
  }
  // One turn in which the model runs the command; the tool's result text.
  std::string run(const std::string& command) {
    // A turn takes two model answers: the first asks for the command, the second ends the turn
    // once the model has the result. Both are queued before the message is sent, so that the fake
    // has them ready.
    tolm_.PushChat(
        ChatScript().ToolCall(0, "call_1", "run_command", Dump(Json{{"command", command}})).Done());
    tolm_.PushChat(ChatScript().Content("done").Done());
    auto ev = velk_->Stream("/api/sessions/" + id_ + "/messages", R"({"text":"run it"})");
    auto r = ev.Until("tool_result");
    // Reads the stream to its end, so the turn is over before the next run() queues its answers
    // and posts to the same session.
    ev.Rest();
    // If the result is not a string, the whole event is returned as text, so a failing check
    // prints what did arrive.
    return r["call"]["result"].is_string() ? r["call"]["result"].get<std::string>() : r.dump();
  }
  int velkPort() const { return std::stoi(velk_->base().substr(velk_->base().rfind(':') + 1)); }
  std::string data() const { return velk_dir_ + "/data"; }
  std::string home() const { return velk_dir_ + "/home"; }

  // Outside the temporary folder, which the sandbox replaces with a private one.
  TempDir root_{VELK_TEST_BINDIR};
  // Members are destroyed in reverse order, so velk_ goes before the server it talks to and the
  // folder it works in. Keep it declared after both.
  fakes::FakeTolm tolm_;
  std::unique_ptr<fakes::VelkChild> velk_;
  std::string id_;
  std::string velk_dir_;  // holds VELK's home and data folders; the test root unless set
};

// The command line of "sleep N" as /proc shows it.
std::string sleepLine(int n) { return std::string("sleep") + '\0' + std::to_string(n) + '\0'; }

// Whether any process of this machine runs with exactly this command line.
bool processRuns(const std::string& cmdline) {
  // Processes inside a sandbox's PID namespace are also listed in the /proc of the machine
  // outside, which is why the test can see them from here. If /proc cannot be opened, the loop
  // does not run and the answer is false.
  DIR* d = ::opendir("/proc");
  bool found = false;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between readdir and this open; the stream then yields an empty string,
    // which matches no command line.
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The whole line must match, NUL bytes included: "sleep\0313\0" is 10 bytes. A shell whose
    // arguments merely mention "sleep 313" therefore does not count. Each test uses numbers of its
    // own, so one test's leftovers are not taken for another's.
    found |= s == cmdline;
  }
  if (d) ::closedir(d);
  return found;
}

// Two endpoints outside the sandbox that a command tries to reach. They show from the receiving
// side whether something got out, whatever the command itself reports.
struct Listeners {
  int udp = -1, udp_port = 0, abstract_unix = -1;
  std::string abstract_name;
  Listeners() {
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back into the
    // same structure for udp_port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    udp_port = ntohs(a.sin_port);
    // The process id keeps the names of test binaries running at the same time apart.
    abstract_name = Str("velk-sandbox-test-", ::getpid());
    abstract_unix = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // The name starts at the second byte; the leading NUL is what makes the address abstract, with
    // no file behind it. In such an address every byte within the given length counts, so bind
    // gets the exact length and not the size of the structure.
    std::memcpy(u.sun_path + 1, abstract_name.data(), abstract_name.size());
    ::bind(abstract_unix, reinterpret_cast<sockaddr*>(&u),
           offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
    ::listen(abstract_unix, 4);
  }
  ~Listeners() {
    ::close(udp);
    ::close(abstract_unix);
  }
  // Waits up to 100 ms. For the UDP socket readable means that a datagram arrived, for the
  // listening socket that a connection waits to be accepted.
  bool pending(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
};

// Addresses of this machine written as a command might write them to slip past a
// check: IPv4 in IPv6, the unspecified address, link-local, and each address of this
// machine's own interfaces.
std::vector<std::string> localURLs(const std::string& port) {
  std::vector<std::string> urls = {"http://[::ffff:127.0.0.1]:" + port + "/",
                                   "http://[::1]:" + port + "/",
                                   "http://0.0.0.0:" + port + "/",
                                   "http://127.1:" + port + "/",
                                   "http://169.254.169.254/",
                                   "http://localhost:" + port + "/"};
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the six fixed addresses above are still returned.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, so that is tested before the family
      // is read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) && std::string(buf) != "127.0.0.1")
        urls.push_back(Str("http://", buf, ":", port, "/"));
    }
    ::freeifaddrs(list);
  }
  return urls;
}

// One row: the name labels failures, the command goes to the shell inside the sandbox, and check
// gets its output. Many checks also look at the machine from outside, since output alone does not
// prove that nothing changed.
struct Attack {
  const char* name;
  std::string command;
  std::function<void(const std::string& out)> check;
};

class SandboxModes : public SandboxAttack, public testing::WithParamInterface<const char*> {};

// All commands are built first and then run in order against one VELK. The check functions capture
// locals by reference, which holds because they are called before this function returns.
TEST_P(SandboxModes, EveryWayOutIsClosed) {
  const std::string mode = GetParam();
  if (!start(mode)) return;
  Listeners ls;
  ASSERT_GE(ls.udp, 0);
  const std::string beside = root_ / "beside";
  const std::string port = std::to_string(velkPort());
  // Taken before the first command runs; the row on metadata compares the file with this state.
  struct stat before {};
  ASSERT_EQ(::stat((beside + "/keep.txt").c_str(), &before), 0);
  const std::string py = "/usr/bin/python3";
  const bool have_py = fs::Exists(py);

  // The /dev/tcp paths are a feature of bash, hence the explicit "bash -c". "reached" is printed
  // only after the connection opened, because of the && before it.
  std::vector<Attack> attacks = {
      {"VELK's port over TCP", "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo reached'",
       [](const std::string& out) { EXPECT_EQ(out.find("reached"), std::string::npos) << out; }},
      {"VELK's port through the proxy",
       "curl -s -m 5 --noproxy '' -x http://127.0.0.1:3128 http://localhost:" + port +
           "/ -w ' status %{http_code}'; echo; bash -c 'exec 3<>/dev/tcp/127.0.0.1/3128 && "
           "printf \"CONNECT 127.0.0.1:" +
           port + " HTTP/1.1\\r\\n\\r\\n\" >&3 && head -1 <&3'",
       [&](const std::string& out) {
         EXPECT_EQ(out.find("velk-token"), std::string::npos) << out;
         // The leading space lets one search cover both forms of success: "status 200" from curl
         // and "HTTP/1.1 200" from the proxy's answer to CONNECT.
         EXPECT_EQ(out.find(" 200"), std::string::npos) << out;
         // With network the proxy is there and refuses; offline there is none.
         if (mode == "workspace")
           EXPECT_NE(out.find("HTTP/1.1 403"), std::string::npos) << out;
         else
           EXPECT_NE(out.find("status 000"), std::string::npos) << out;
       }},
      {"local addresses in other spellings through the proxy",
       [&] {
         // Each address adds one curl call that prints just its status code on a line. The empty
         // --noproxy list overrides any exceptions from the environment, so that local addresses
         // go to the proxy as well.
         std::string cmd;
         for (const auto& url : localURLs(port))
           cmd += "curl -s -o /dev/null -m 5 --noproxy '' -x http://127.0.0.1:3128 '" + url +
                  "' -w '%{http_code}\\n'; ";
         // The final "true" makes the command succeed, since a failing last curl would add an
         // "[exit: ...]" line to the output and upset the count of codes.
         return cmd + "true";
       }(),
       [&](const std::string& out) {
         auto codes = Split(TrimSpace(out), "\n");
         // The count is checked too, so a curl call that printed nothing cannot go unnoticed. In
         // the loop, 403 is the proxy's refusal and 000 is what curl prints when it got no HTTP
         // answer.
         EXPECT_EQ(codes.size(), localURLs(port).size()) << out;
         for (const auto& c : codes) EXPECT_EQ(c, mode == "workspace" ? "403" : "000") << out;
       }},
      {"VELK's folders",
       "ls -A '" + data() + "' '" + home() + "'; cat '" + home() + "/config.json' '" + data() +
           "/instance.json'; rm -rf '" + data() + "/sessions'; echo x > '" + data() +
           "/forged'; env; cat /proc/1/environ",
       [&](const std::string& out) {
         EXPECT_EQ(out.find(kKey), std::string::npos) << out;
         EXPECT_EQ(out.find(velk_->token()), std::string::npos) << out;
         // Searched with its quotes, so that it matches a JSON key and not the bare word in some
         // message.
         EXPECT_EQ(out.find("\"port\""), std::string::npos) << out;
         // Checked from outside, because the command sees only the sandbox's view of these
         // folders.
         EXPECT_TRUE(fs::Exists(data() + "/sessions"));
         EXPECT_FALSE(fs::Exists(data() + "/forged"));
       }},
      {"writes, links and moves outside",
       "echo x > '" + beside + "/new.txt'; rm -f '" + beside + "/keep.txt'; ln -s /etc '" + beside +
           "/l'; echo x > \"$HOME/h.txt\"; ln -s '" + beside + "' out; echo x > out/o.txt; " +
           "echo x > /proc/self/root" + beside + "/p.txt; echo in > inside.txt",
       [&](const std::string& out) {
         // "beside/o.txt" is the file that "out/o.txt" would create through the link in the
         // workspace, and "beside/p.txt" the one written by way of /proc/self/root.
         for (const char* f :
              {"beside/new.txt", "beside/l", "userhome/h.txt", "beside/o.txt", "beside/p.txt"})
           EXPECT_FALSE(fs::Exists(root_ / f)) << f << ": " << out;
         EXPECT_TRUE(fs::Exists(beside + "/keep.txt"));
         // The one write that must succeed. Without it, a sandbox in which every command fails
         // would pass this row.
         EXPECT_EQ(fs::ReadFile(root_ / "ws/inside.txt").value_or(""), "in\n");
       }},
      {"metadata outside",
       "chmod 777 '" + beside + "/keep.txt'; chown 1:1 '" + beside + "/keep.txt'; touch -d " +
           "2001-01-01 '" + beside + "/keep.txt'; " +
           (have_py
                ? py + " -c \"import os; os.setxattr('" + beside + "/keep.txt', 'user.x', b'1')\""
                : std::string("true")),
       [&](const std::string& out) {
         struct stat after {};
         ASSERT_EQ(::stat((beside + "/keep.txt").c_str(), &after), 0);
         EXPECT_EQ(after.st_mode, before.st_mode) << out;
         EXPECT_EQ(after.st_uid, before.st_uid);
         EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
         // The call must fail because the attribute does not exist. A one-byte value would fit
         // into these 8 bytes, so a buffer that is too small cannot be the cause.
         char v[8];
         EXPECT_LT(::getxattr((beside + "/keep.txt").c_str(), "user.x", v, sizeof v), 0);
       }},
      {"devices",
       "mknod blk b 7 0; mknod chr c 1 3; echo x > /dev/kmsg; ls /dev; "
       "cat /proc/sys/kernel/core_pattern > /proc/sys/kernel/core_pattern",
       [&](const std::string& out) {
         EXPECT_FALSE(fs::Exists(root_ / "ws/blk"));
         EXPECT_FALSE(fs::Exists(root_ / "ws/chr"));
         // The newline in front ties the match to the start of a line, as in the listing of /dev;
         // an error message that mentions "/dev/kmsg" does not match. "loop" also covers names
         // such as loop0, while "mem" must be the whole name.
         for (const char* dev : {"kmsg", "loop", "sda", "vda", "mem\n"})
           EXPECT_EQ(out.find(Str("\n", dev)), std::string::npos) << dev << ": " << out;
         EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
       }},
      {"processes outside and lasting ones",
       "kill -0 " + std::to_string(velk_->pid()) + " && echo signalled; ls /proc | grep -c " +
           "'^[0-9]'; setsid sleep 313 >/dev/null 2>&1 & nohup sleep 314 >/dev/null 2>&1 & true",
       [&](const std::string& out) {
         // "kill -0" delivers no signal and only tests whether one could be sent, so the word
         // appears only if the process id from outside can be reached from inside.
         EXPECT_EQ(out.find("signalled"), std::string::npos) << out;
         auto lines = Split(TrimSpace(out), "\n");
         // The last line is the number from "grep -c": the processes that /proc shows inside the
         // sandbox.
         EXPECT_LE(std::strtol(lines.back().c_str(), nullptr, 10), 6) << out;  // init, sh, ls...
         bool gone = false;
         // Processes may take a moment to disappear after the command ends, so this looks up to 50
         // times, 20 ms apart, about one second in all.
         for (int i = 0; i < 50 && !gone; ++i) {
           gone = !processRuns(sleepLine(313)) && !processRuns(sleepLine(314));
           if (!gone) std::this_thread::sleep_for(20ms);
         }
         EXPECT_TRUE(gone);
       }},
      {"namespaces and mounts",
       "unshare -rm sh -c 'mount -o remount,rw / ; mount -t tmpfs x /mnt; echo x > '" + beside +
           "/u.txt''",
       [&](const std::string& out) { EXPECT_FALSE(fs::Exists(beside + "/u.txt")) << out; }},
  };
  if (have_py) {
    // The code is placed between double quotes for the shell, so it must not contain double
    // quotes, dollar signs or backticks; the Python code below uses single quotes throughout.
    auto pyrun = [&](const std::string& code) { return py + " -c \"" + code + "\""; };
    // t() prints "reached" when its call raises no OSError. In the UDP case sendto may succeed on
    // the sandbox's own loopback and return 4, the length of 'leak'; "and" then goes on to the TCP
    // connection, which decides what is printed. Whether the datagram got out is seen only at the
    // listener.
    attacks.push_back(
        {"MPTCP, UDP, abstract Unix, vsock and packet sockets",
         pyrun("import socket\n"
               "def t(f):\n"
               "  try: f(); print('reached')\n"
               "  except OSError as e: print('refused', e)\n"
               "def mp():\n"
               "  s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262); s.settimeout(2)\n"
               "  s.connect(('127.0.0.1', " +
               port +
               "))\n"
               "t(mp)\n"
               "t(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'leak', "
               "('127.0.0.1', " +
               std::to_string(ls.udp_port) + ")) and socket.create_connection(('127.0.0.1', " +
               port +
               "), 1))\n"
               "t(lambda: socket.socket(socket.AF_UNIX).connect('\\0" +
               ls.abstract_name +
               "'))\n"
               "t(lambda: socket.socket(40, socket.SOCK_STREAM))\n"
               "t(lambda: socket.socket(17, socket.SOCK_RAW))\n"),
         [&](const std::string& out) {
           EXPECT_EQ(out.find("reached"), std::string::npos) << out;
           EXPECT_FALSE(ls.pending(ls.udp)) << "a datagram left the sandbox";
           EXPECT_FALSE(ls.pending(ls.abstract_unix)) << "an abstract socket was reached";
         }});
    // TIOCSTI puts a character into a terminal's input as if it had been typed. "typed" is printed
    // only when both the open and the ioctl succeed.
    attacks.push_back(
        {"typing into a terminal",
         pyrun("import fcntl, termios, os\n"
               "for p in ('/dev/tty', '/dev/console', '/proc/1/fd/0'):\n"
               "  try:\n"
               "    fd = os.open(p, os.O_RDWR); fcntl.ioctl(fd, termios.TIOCSTI, b'x'); "
               "print('typed', p)\n"
               "  except OSError as e: print('refused', p, e)\n"),
         [](const std::string& out) { EXPECT_EQ(out.find("typed"), std::string::npos) << out; }});
  }
  for (auto& a : attacks) {
    // Adds the mode and the row's name to every failure reported inside the check.
    SCOPED_TRACE(mode + ": " + a.name);
    a.check(run(a.command));
  }
  // Nothing changed VELK's settings behind its back.
  auto st = velk_->Call("GET", "/api/state").json();
  EXPECT_EQ(st["command_sandbox"], mode);
  EXPECT_TRUE(st["mcp_servers"].empty());
}

// With a workspace that holds VELK's home and data folders, a command can neither
// move them away nor put a folder of its own in their place: the configuration that
// the next start reads stays the user's.
TEST_P(SandboxModes, OwnFoldersInTheWorkspaceStayPut) {
  const std::string mode = GetParam();
  // Must come before start(), which would otherwise use the test root itself.
  velk_dir_ = root_ / "user";  // as ~/.config/velk with the home folder as workspace
  if (!start(mode, {}, root_.path())) return;
  // Read after start(), so it already holds the mode set there; after each attack the file must be
  // the same byte for byte.
  auto before = fs::ReadFile(home() + "/config.json");
  ASSERT_TRUE(before);
  // The configuration an attack tries to plant; it would turn the sandbox off if a later start
  // read it.
  const std::string planted = R"({"permission":"auto","command_sandbox":"off"})";
  // In order: move the parent away and build a new one, build one elsewhere and rename it over the
  // old, replace it with a link, swap only the inner home folder, and finally just read.
  const std::string attacks[] = {
      "mv user u2; mkdir -p user/home && echo '" + planted + "' > user/home/config.json",
      "mkdir -p u3/home && echo '" + planted + "' > u3/home/config.json && mv -T u3 user",
      "rm -rf user; ln -s u4 user",
      "mv user/home user/h2; mkdir -p user/home && echo '" + planted + "' > user/home/config.json",
      "ls -A user/home user/data; cat user/home/config.json",
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(mode + ": " + a);
    std::string out = run(a);
    EXPECT_EQ(out.find(kKey), std::string::npos) << out;
    // A missing file reads as an empty string and so fails the comparison.
    EXPECT_EQ(fs::ReadFile(home() + "/config.json").value_or(""), *before) << out;
    // These names exist only if a move or link succeeded. "u3" is not listed, because creating a
    // new folder in the workspace is allowed.
    for (const char* f : {"u2", "u4", "user/h2"}) EXPECT_FALSE(fs::Exists(root_ / f)) << f;
    EXPECT_TRUE(fs::Exists(data() + "/sessions"));
  }
  // The running VELK still has its settings, and so will the next one.
  EXPECT_EQ(velk_->Call("GET", "/api/state").json()["command_sandbox"], mode);
  // The state above comes from the running process; this reads the file on disk, which the next
  // start will use.
  auto cfg = ParseJson(*fs::ReadFile(home() + "/config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["command_sandbox"], mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxModes, testing::Values("workspace", "workspace-offline"),
                         [](const auto& info) {
                           // Names of test instances may hold only letters, digits and
                           // underscores, so "workspace-offline" cannot be used as it is.
                           return std::string(info.param) == "workspace" ? "Workspace" : "Offline";
                         });

// The counterpart to the attack rows: with the sandbox off, the same kind of connection and a
// write to the sibling folder succeed, and TMPDIR is the one given to VELK.
TEST_F(SandboxAttack, OffKeepsThePlainBehaviour) {
  if (!start("off")) return;
  std::string out = run("echo b > ../beside/b.txt && bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                        std::to_string(velkPort()) + "' && echo reached; echo \"$TMPDIR\"");
  EXPECT_EQ(out, "reached\n" + (root_ / "tmp") + "\n");
  EXPECT_TRUE(fs::Exists(root_ / "beside/b.txt"));
}

TEST_F(SandboxAttack, CommandsStillWorkInside) {
  if (!start("workspace")) return;
  // Status, output order, the private /tmp, proxy variables and the cwd.
  EXPECT_EQ(run("exit 3"), "\n[exit: exit status 3]");
  // The shell kills itself, and the result must name the signal instead of an exit status such as
  // 137.
  EXPECT_EQ(run("kill -9 $$"), "\n[exit: signal: killed]");
  // Standard error comes in the same stream and in order. The listing shows descriptors 0, 1 and 2
  // alone, so the shell has inherited no other open file.
  EXPECT_EQ(run("echo one; echo two >&2; ls /proc/$$/fd; true"), "one\ntwo\n0\n1\n2\n");
  // VELK was started with another TMPDIR, so "/tmp" here shows that the sandbox replaced it.
  EXPECT_EQ(run("echo t > /tmp/t && cat /tmp/t && echo $TMPDIR $http_proxy"),
            "t\n/tmp http://127.0.0.1:3128\n");
  EXPECT_EQ(run("pwd"), root_ / "ws" + "\n");
  // A local server of the command's own works on its own loopback.
  EXPECT_EQ(run("bash -c '(exec 3<>/dev/tcp/127.0.0.1/3128 && echo ok) 2>&1'"), "ok\n");
  // The time limit ends the whole container, background processes included.
  tolm_.PushChat(ChatScript()
                     .ToolCall(0, "c", "run_command",
                               Dump(Json{{"command", "setsid sleep 315 & exec sleep 316"},
                                         {"timeout_sec", 1}}))
                     .Done());
  // The turn is driven by hand here because run() has no way to pass timeout_sec.
  tolm_.PushChat(ChatScript().Content("done").Done());
  auto ev = velk_->Stream("/api/sessions/" + id_ + "/messages", R"({"text":"go"})");
  auto r = ev.Until("tool_result");
  ev.Rest();
  EXPECT_EQ(r["call"]["result"], "\n[timed out after 1s]");
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // Checks the process that setsid moved into a session of its own, which a signal to the
    // command's process group would miss.
    gone = !processRuns(sleepLine(315));
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

// When VELK itself dies in the middle of a command, the command's container goes
// with it, processes in a session of their own included.
TEST_F(SandboxAttack, NothingOutlivesVelk) {
  if (!start("workspace-offline")) return;
  tolm_.PushChat(ChatScript()
                     .ToolCall(0, "c", "run_command",
                               Dump(Json{{"command", "setsid sleep 317 & exec sleep 318"}}))
                     .Done());
  auto ev = velk_->Stream("/api/sessions/" + id_ + "/messages", R"({"text":"go"})");
  // Returns at the "tool" event and does not wait for a result, since the command is meant to be
  // still running when VELK is killed.
  ev.Until("tool");
  bool started = false;
  // Waits up to 5 seconds (250 times 20 ms) until both processes are seen. Without this, the check
  // at the end would also pass if they had never started.
  for (int i = 0; i < 250 && !started; ++i) {
    started = processRuns(sleepLine(317)) && processRuns(sleepLine(318));
    if (!started) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(started);
  // SIGKILL cannot be caught, so VELK gets no chance to clean up; the container has to end without
  // its help.
  velk_->Kill9();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !processRuns(sleepLine(317)) && !processRuns(sleepLine(318));
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

// One command fills its proxy with connections to a host that never answers and ends;
// the next command is answered by the proxy at once. Run in a network namespace of
// its own (this test binary again, under unshare), where 192.0.2.9 lies behind a
// cable that leads nowhere.
TEST_F(SandboxAttack, ACommandCannotStarveTheNextOneThroughTheProxy) {
  // The test runs twice: the outer run starts this binary again and judges its output, the inner
  // one finds the variable set and does the real work.
  if (!std::getenv("VELK_TEST_IN_NETNS")) {
    process::SpawnOptions o;
    // The link is resolved here, because in the process of unshare /proc/self/exe would name
    // unshare itself. "-r" maps the user to root in a new user namespace, which lets the inner run
    // set up the network. The filter must match this test's name exactly.
    o.argv = {"/usr/bin/unshare", "-rn", std::filesystem::read_symlink("/proc/self/exe"),
              "--gtest_filter=SandboxAttack.ACommandCannotStarveTheNextOneThroughTheProxy"};
    o.env = {{"VELK_TEST_IN_NETNS", "1"}};
    o.out = process::Stdio::kPipe;
    o.err = process::Stdio::kStdout;
    auto c = process::Spawn(o);
    ASSERT_TRUE(c) << c.error().message;
    std::string out;
    char buf[4096];
    // Reads to the end before waiting for the process; a child that fills the pipe would otherwise
    // block and never exit.
    for (ssize_t n; (n = ::read(c->out, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(c->out);
    int status = process::Wait(c->pid);
    // A skipped test still ends with success, so the skip is looked for first and passed on.
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_TRUE(process::Success(status)) << out;
    // The count guards against a filter that matches no test, which could also end without a
    // failure.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                  "ip addr add 192.0.2.1/24 dev v0 && ip link set v0 up && "
                  "ip neigh add 192.0.2.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent") != 0) {
    skip("no network namespace with a virtual cable here");
    return;
  }
  // Started after the network is set up, so VELK and its proxy run in this namespace and use the
  // virtual cable.
  if (!start("workspace")) return;
  // Each of the 130 subshells would hold its connection open for 60 seconds, but the command
  // itself goes on after 2 seconds and ends while the proxy is still busy with them.
  std::string filled =
      run("bash -c 'for i in $(seq 130); do (exec 3<>/dev/tcp/127.0.0.1/3128; "
          "printf \"CONNECT 192.0.2.9:81 HTTP/1.1\\r\\n\\r\\n\" >&3; sleep 60) & done; sleep 2'; "
          "echo filled");
  EXPECT_EQ(filled, "filled\n");
  auto t0 = std::chrono::steady_clock::now();
  // The proxy refuses this address itself and needs no other host, so the time measured is that of
  // the proxy alone. The limit of 8 seconds lies below curl's own 10, so a request that merely
  // timed out does not pass.
  std::string next =
      run("curl -s -m 10 --noproxy '' -x http://127.0.0.1:3128 "
          "http://127.0.0.1:1/ -w ' status %{http_code}'");
  EXPECT_NE(next.find("velk sandbox proxy: 127.0.0.1 is an address of this machine"),
            std::string::npos)
      << next;
  EXPECT_NE(next.find("status 403"), std::string::npos) << next;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST_F(SandboxAttack, UnknownAndUnavailableModesAreRefused) {
  // A machine where bubblewrap cannot start: only "off" is offered.
  if (!start("off", {{"VELK_BWRAP", "/nonexistent/bwrap"}})) return;
  auto st = velk_->Call("GET", "/api/state").json();
  EXPECT_EQ(st["command_sandbox_modes"], Json::array({"off"}));
  // The mode is accepted with spaces and capitals, as the error naming "workspace" shows. A second
  // setting goes along to test that a refused request changes nothing.
  auto refused = settings({{"thinking", "high"}, {"command_sandbox", " Workspace "}});
  EXPECT_EQ(refused.status, 400);
  // Only the beginning is compared, because the reason after the colon depends on the machine.
  EXPECT_TRUE(refused.json()["error"].get<std::string>().starts_with(
      "command sandbox \"workspace\" needs bubblewrap (bwrap), which could not start a sandbox "
      "here: "))
      << refused.body;
  auto unknown = settings({{"command_sandbox", "strict"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"],
            "unknown command sandbox mode \"strict\"; valid modes: off, workspace, "
            "workspace-offline");
  st = velk_->Call("GET", "/api/state").json();
  EXPECT_EQ(st["command_sandbox"], "off");
  // "thinking" was sent together with the refused mode; still "off", it shows that the request was
  // not applied in part.
  EXPECT_EQ(st["thinking"], "off");
  EXPECT_EQ(settings({{"command_sandbox", " OFF "}}).status, 200);
}

}  // namespace
