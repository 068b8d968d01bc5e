// The velk binary as a child process, for the tests and benchmarks that drive the
// real thing over HTTP: started with -no-open -port 0, fresh (or given) home and
// data folders and VELK_BASE_URL at a fake model service; the page address and the
// session token are read from it once it serves.
//
//   fakes::VelkChild::Options o;
//   o.binary = VELK_BINARY;
//   o.dir = tmp;                      // home and data folders go inside
//   o.base_url = tolm.BaseURL();
//   auto velk = fakes::VelkChild::Start(o);
//   auto st = (*velk)->Call("GET", "/api/state");
//   auto ev = (*velk)->Stream("/api/sessions/" + id + "/messages", R"({"text":"hi"})");
//   ev.Until("done");
//
// Call and Stream may be used from several threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace velk::fakes {

// One event stream of a turn, read event by event.
class EventStream {
 public:
  explicit EventStream(std::unique_ptr<http::Response> r, int status = 0, std::string error = "")
      : resp_(std::move(r)), status_(status), error_(std::move(error)) {}
  int status() const { return status_; }
  // Why the stream could not be opened or read ("" when it could).
  const std::string& error() const { return error_; }
  // The next event, or {"", null} when the stream ended (or failed).
  std::pair<std::string, Json> Next();
  // Reads until an event of the type; its payload, or null when the stream ended
  // first. Every type read (the one asked for included) is appended to seen.
  Json Until(const std::string& type, std::vector<std::string>* seen = nullptr);
  // The types of every event left, up to the end of the stream.
  std::vector<std::string> Rest();
  // Closes the connection, as a browser that goes away.
  void Close();
  // The "id:" line of the event Next gave last ("" when it had none).
  const std::string& LastID() const { return last_id_; }

 private:
  std::unique_ptr<http::Response> resp_;
  int status_ = 0;
  std::string error_;
  std::string buf_;
  std::string last_id_;
};

class VelkChild {
 public:
  struct Options {
    std::string binary;
    // Home and data folders are dir/home and dir/data unless given below.
    std::string dir;
    std::string data_dir;
    std::string base_url;
    std::string workspace;  // the working folder; dir when empty
    std::vector<std::pair<std::string, std::string>> env;
    // A program and its arguments that start velk for us: the velk command line is
    // appended to them (e.g. unshare ... sh -c '... exec "$@"' sh).
    std::vector<std::string> wrapper;
    std::chrono::milliseconds start_limit{15000};
  };
  struct Answer {
    int status = 0;  // 0 when no answer came; body then holds the error
    std::string body;
    std::string content_type;
    Json json() const;
  };

  static Result<std::unique_ptr<VelkChild>> Start(const Options& o);
  // Ends the process with SIGTERM (SIGKILL after 5 s) unless it has ended already.
  ~VelkChild();
  VelkChild(const VelkChild&) = delete;
  VelkChild& operator=(const VelkChild&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

  Answer Call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt,
              std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Opens a run stream (POST with the body); read it with the EventStream.
  EventStream Stream(const std::string& path, std::optional<std::string> body,
                     std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Any request whose answer is read as an event stream (GET .../events, say).
  EventStream Open(const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(120));
  // POST /api/setup with a key; the fake service must list a model. False on failure.
  bool Setup();
  // A new session's identifier ("" on failure).
  std::string NewSession();

  // SIGKILL, and waits for the process.
  void Kill9();
  // Whether the process still runs (not yet reaped).
  bool Alive();
  // A "Vm..." figure of /proc/<pid>/status in kB (-1 when unreadable).
  long StatusKB(const std::string& name) const;

 private:
  VelkChild() = default;
  pid_t pid_ = -1;
  std::string base_, token_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace velk::fakes
