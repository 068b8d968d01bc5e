// The stdio transport: one MCP server run as a child process, spoken to with
// newline-delimited JSON-RPC over its standard input and output.
//
// Per client three background threads live as long as the child: the reader
// (responses to their one-slot queues), the error relay (the child's standard
// error to ours as "[mcp:<name>] <line>") and the waiter (notes how the child
// ended and wakes every waiting request; the child is collected by Close). Any
// number of threads may call List, Call and request at once. The destructor
// kills the child if needed and joins the threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "config/config.h"
#include "mcp/rpc.h"

namespace velk::mcp {

inline constexpr size_t kMaxLine = 8 << 20;      // one message on the child's output
inline constexpr size_t kMaxErrLine = 64 << 10;  // one relayed line of its error output

class stdioClient : public rpcClient {
 public:
  explicit stdioClient(std::string name) : name_(std::move(name)) {}
  ~stdioClient() override;
  stdioClient(const stdioClient&) = delete;
  stdioClient& operator=(const stdioClient&) = delete;

  std::string Name() const override { return name_; }
  std::string Kind() const override { return "stdio"; }
  velk::Status Err() const override;
  // Closes the child's input and kills its whole process group at once, also
  // what a wrapper that has already exited left running; does not wait for the
  // child to end. The waiter records how it ended.
  void Close() override;

  Result<std::string> request(const Context& ctx, const std::string& method,
                              const OJson& params) override;

  // The child's process id (-1 when it could not be started).
  pid_t Pid() const { return pid_; }

 protected:
  void notify(const Context& ctx, const std::string& method) override;

 private:
  friend std::shared_ptr<stdioClient> newStdioClient(const std::string& name,
                                                     const config::MCPServer& settings);
  // Lets the reader's fuzz target hand readLoop a descriptor of its own.
  friend struct stdioReaderAccess;
  // A one-slot queue: receives exactly one response, or is closed by the waiter.
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<rpcResponse> resp;
    bool closed = false;
    bool cancelled = false;
  };

  void start(const config::MCPServer& settings);
  void record(Error e);
  std::optional<Error> recorded() const;
  Error closedError() const;
  velk::Status writeInput(const Context& ctx, const std::string& line);
  velk::Status acquireWrite(const Context& ctx);
  void releaseWrite();
  velk::Status writeLine(const Context& ctx, const std::string& line);
  void endGroup();
  void readLoop();
  void dispatch(std::string_view line);
  void deliver(std::string_view line);  // dispatch without its net
  void relayLoop();
  void waitLoop();

  const std::string name_;
  pid_t pid_ = -1;
  int out_ = -1, errfd_ = -1;
  int wake_[2] = {-1, -1};  // written at destruction to stop the reader and the relay

  std::mutex mu_;  // id counter, pending table, whether the child has been collected
  int64_t last_id_ = 0;
  std::unordered_map<int64_t, std::shared_ptr<slot>> pending_;
  bool exited_ = false;
  bool reader_done_ = false, relay_done_ = false;
  std::condition_variable done_cv_;

  // Whole messages go to the child's input one at a time: a writer holds
  // writing_ (not the mutex) while it waits for room in the pipe, so the others
  // can give up at their own tokens. in_ only changes while nobody writes.
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool writing_ = false;
  int in_ = -1;
  std::atomic<bool> closing_{false};

  std::mutex proc_mu_;          // orders the group kill against the collection of the child
  bool leader_exited_ = false;  // the child has ended (it stays uncollected until Close)
  bool close_requested_ = false;
  bool reaped_ = false;

  mutable std::mutex err_mu_;
  std::optional<Error> err_;

  std::thread reader_, relay_, waiter_;
};

// Starts the server's command (no shell; looked up on PATH when it has no slash)
// with its args, our environment plus its env entries (those win), in our own
// working folder, and the background threads. Always returns a client; a start
// failure is recorded on it and every request fails with it.
std::shared_ptr<stdioClient> newStdioClient(const std::string& name,
                                            const config::MCPServer& settings);

}  // namespace velk::mcp
