// Process entry: options, logging, single-instance hand-over, listening, serving,
// browser launch and an orderly shutdown on SIGINT, SIGTERM or a quit request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "config/config.h"
#include "exec.h"
#include "mcp/mcp.h"
#include "server/http.h"
#include "server/server.h"
#include "store/store.h"
#include "ui_files.h"

namespace velk {
namespace {

constexpr const char* kVersion = "0.3.1";
constexpr int kDefaultPort = 7460;

struct Options {
  int port = kDefaultPort;
  bool no_open = false;
  std::string workspace;
  bool version = false;
};

std::string usage() {
  return Str("VELK client ", kVersion, "\n\nUsage: velk [options]\n\n",
             "  -no-open\n    \tdo not open the browser\n",
             "  -port int\n    \tlocal HTTP port (0 chooses a free port) (default ", kDefaultPort,
             ")\n", "  -version\n    \tprint version\n",
             "  -workspace string\n    \tworkspace directory\n");
}

[[noreturn]] void fatalUsage(const std::string& message) {
  std::cerr << message << "\n" << usage();
  std::exit(2);
}

bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True")
    return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return out = false, true;
  return false;
}

// The usual option syntax: -name or --name, the value as the next argument or after
// "="; a boolean option alone means true. Parsing stops at the first non-option.
Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') fatalUsage("bad flag syntax: " + arg);
    if (name == "h" || name == "help") {
      std::cerr << usage();
      std::exit(0);
    }
    if (name == "no-open" || name == "version") {
      bool b = true;
      if (has_value && !parseBool(value, b))
        fatalUsage("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      (name == "no-open" ? o.no_open : o.version) = b;
      continue;
    }
    if (name != "port" && name != "workspace")
      fatalUsage("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= argc) fatalUsage("flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (name == "workspace") {
      o.workspace = value;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    long long p = std::strtoll(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || errno != 0 || p < INT32_MIN || p > INT32_MAX)
      fatalUsage("invalid value " + Quote(value) + " for flag -port: parse error");
    o.port = static_cast<int>(p);
  }
  return o;
}

void setupLogging() {
  std::string dir = config::DataDir();
  if (!fs::MkdirAll(dir, 0700)) return;
  log::SetLogFile(path::Join(dir, "velk.log"));
}

[[noreturn]] void fatal(const std::string& prefix, const Error& err) {
  log::Print(prefix + ": " + err.message);
  std::exit(1);
}

std::string instancePath() { return path::Join(config::DataDir(), "instance.json"); }

// Sends GET /healthz to 127.0.0.1:port and reads the head of the answer, all within
// one limit: a peer that answers a byte at a time cannot hold start-up. The status
// of a complete head, or nothing when the request fails or the limit passes.
std::optional<int> healthStatus(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto ready = [&](short events) {
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || !ready(POLLOUT) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return std::nullopt;
  }
  std::string req =
      Str("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:", port, "\r\nConnection: close\r\n\r\n");
  for (size_t off = 0; off < req.size();) {
    if (!ready(POLLOUT)) return std::nullopt;
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n >= 0)
      off += static_cast<size_t>(n);
    else if (errno != EAGAIN && errno != EINTR)
      return std::nullopt;
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384 || !ready(POLLIN)) return std::nullopt;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return std::nullopt;
    if (n > 0)
      head.append(buf, static_cast<size_t>(n));
    else if (errno != EAGAIN && errno != EINTR)
      return std::nullopt;
  }
  // "HTTP/1.1 200 OK"
  if (!head.starts_with("HTTP/1.") || head.size() < 13 || head[8] != ' ') return std::nullopt;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

bool runningInstance(int& port) {
  auto data = fs::ReadFile(instancePath());
  if (!data) return false;
  auto j = ParseJson(*data);
  if (!j) return false;
  int64_t p = 0;
  if (!j->is_object() || !GetField(*j, "port", p) || p < 1 || p > 65535) return false;
  auto status = healthStatus(static_cast<int>(p), std::chrono::milliseconds(400));
  if (!status) {
    (void)fs::Remove(instancePath());
    return false;
  }
  if (*status != 200) return false;
  port = static_cast<int>(p);
  return true;
}

void writeInstance(int port) {
  if (port < 1) return;
  std::string dir = config::DataDir();
  if (!fs::MkdirAll(dir, 0700)) return;
  (void)fs::WriteFile(instancePath(), Dump(Json{{"port", port}}), 0600);
}

void removeInstance() { (void)fs::Remove(instancePath()); }

// Binds the first free port of port..port+19 (or a system-chosen one for port <= 0).
Result<int> listen(server::HttpServer& http, int port) {
  if (port <= 0) return http.Listen(0);
  for (int p = port; p < port + 20; ++p) {
    if (p > 65535) break;
    if (auto got = http.Listen(p)) return got;
  }
  return Err(Str("no free port near ", port));
}

// Every connection is a descriptor: let the process have as many as it may, so that
// hundreds of open connections do not run it out.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

Status openBrowser(const std::string& url) {
  process::SpawnOptions o;
  if (auto xdg = process::LookPath("xdg-open")) {
    o.argv = {*xdg, url};
  } else if (auto gio = process::LookPath("gio")) {
    o.argv = {*gio, "open", url};
  } else {
    return Err(ErrorKind::kNotFound, "no xdg-open or gio found");
  }
  o.in = process::Stdio::kNull;
  auto child = process::Spawn(o);
  if (!child) return Err(child.error());
  // Reap the opener when it ends; we do not wait for it.
  std::thread([pid = child->pid] { process::Wait(pid); }).detach();
  return {};
}

// SIGINT and SIGTERM for the life of the process. They are blocked in every thread
// and taken by one thread of their own. Until serving begins (start-up, hand-over)
// they end the process at once, as they would any program that does not handle them;
// once serving, the first one or a quit request starts the orderly shutdown and later
// ones are ignored, so they cannot cut it short.
class Lifecycle {
 public:
  // Call before any other thread starts, so that every thread inherits the mask.
  static Lifecycle& Start() {
    static Lifecycle* l = new Lifecycle;  // never destroyed: its thread outlives main
    return *l;
  }
  // From now on the signals ask for the orderly shutdown.
  void Serving() {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  // Asks for the shutdown; any number of calls from any thread.
  void Quit() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void WaitForStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
  }

 private:
  Lifecycle() {
    sigemptyset(&sigs_);
    sigaddset(&sigs_, SIGINT);
    sigaddset(&sigs_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs_, nullptr);
    std::thread([this] { take(); }).detach();
  }
  void take() {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs_, &sig) != 0) continue;
      {
        std::lock_guard lock(mu_);
        if (serving_) {
          stop_ = true;
          cv_.notify_all();
          continue;
        }
      }
      dieOf(sig);
    }
  }
  // Ends the process the way the signal's default action does.
  [[noreturn]] static void dieOf(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);  // pending for this thread until it is unblocked just below
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::_Exit(128 + sig);
  }

  sigset_t sigs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  bool stop_ = false;
};

// Serves until stopped. A serving loop that ends on its own (the listening socket
// failed) is logged with its cause; the process stays up until it is told to stop.
void serve(server::HttpServer& http, const std::atomic<bool>& stopping) {
  Status st = http.Run();
  if (stopping) return;
  log::Print("server: " + (st ? std::string("serving ended before shutdown") : st.error().message));
}

int run(int argc, char** argv) {
  Lifecycle& life = Lifecycle::Start();
  signal(SIGPIPE, SIG_IGN);

  setupLogging();
  Options opt = parseArgs(argc, argv);
  if (opt.version) {
    std::cout << kVersion << "\n";
    return 0;
  }

  // Proxy folders of earlier runs that were killed are theirs no longer.
  sandbox::RemoveStaleProxyFolders();
  auto loaded = config::Load();
  if (!loaded) fatal("config", loaded.error());
  config::Config cfg = std::move(*loaded);
  if (std::string ws = TrimSpace(opt.workspace); !ws.empty()) {
    if (auto st = cfg.SetWorkspace(ws); !st) fatal("workspace", st.error());
    if (auto st = config::Save(cfg); !st) fatal("config", st.error());
  }
  if (cfg.workspace.empty()) {
    // A folder that cannot be a workspace leaves none selected.
    if (auto cwd = path::Abs("."); cwd && config::CheckWorkspace(*cwd)) cfg.workspace = *cwd;
  }

  auto sessions = store::Manager::New(config::DataDir());
  if (!sessions) fatal("storage", sessions.error());
  std::shared_ptr<mcp::Manager> servers = mcp::Manager::New(cfg.mcp_servers);
  auto agent = agent::Agent::New(cfg, *sessions, servers);

  auto srv = server::Server::New(&cfg, agent, *sessions, servers,
                                 [](std::string_view name) { return ui::File(name); });
  if (!srv) fatal("server", srv.error());

  (*srv)->SetQuit([&life] { life.Quit(); });

  if (!opt.no_open) {
    int port = 0;
    if (runningInstance(port)) {
      std::string url = Str("http://127.0.0.1:", port);
      if (!openBrowser(url)) std::cout << url << "\n";
      return 0;
    }
  }

  life.Serving();
  raiseDescriptorLimit();
  server::HttpServer http(**srv);
  auto bound = listen(http, opt.port);
  if (!bound) fatal("listen", bound.error());
  writeInstance(*bound);
  std::string address = Str("127.0.0.1:", *bound);
  std::string page = "http://" + address;

  std::atomic<bool> stopping = false;
  std::thread serving([&] { serve(http, stopping); });
  (*srv)->LogStart(address);

  // MCP servers connect in the background; start-up does not wait for them.
  std::thread([servers, table = cfg.mcp_servers] {
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(45));
    servers->Update(ctx, table);
  }).detach();

  if (opt.no_open) {
    std::cout << page << std::endl;
  } else {
    std::thread([page] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (auto st = openBrowser(page); !st)
        log::Print("open " + page + " manually: " + st.error().message);
    }).detach();
  }

  life.WaitForStop();

  // Shutdown: end running turns as a stop ends them (each saves its session) and
  // wait for them up to 3 s, then stop accepting, close idle connections and give
  // open answers what is left of the time; whatever is still open after that is
  // abandoned with the process.
  stopping = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool runs_ended = agent->Shutdown(std::chrono::seconds(3));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  bool drained = http.Stop(std::max(left, std::chrono::milliseconds(100))) && runs_ended;
  servers->Close();
  removeInstance();
  std::cout.flush();
  if (!drained) std::_Exit(0);
  serving.join();
  return 0;
}

}  // namespace
}  // namespace velk

int main(int argc, char** argv) {
  // The first process inside a command sandbox: VELK's own executable in a helper role.
  if (velk::sandbox::IsInitCall(argc, argv)) std::_Exit(velk::sandbox::InitMain(argc, argv));
  // One turn from the command line, in a process of its own.
  if (argc >= 2 && std::string_view(argv[1]) == "exec") return velk::exec::Main(argc - 1, argv + 1);
  return velk::run(argc, argv);
}
