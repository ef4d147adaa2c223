#pragma once
// One Deno process running one staged vop version. Started with exactly the deploy's
// environment (plus Deno's own settings) as the vop user, inside the kernel's file confinement,
// every permission but the network denied, the installation's loopback ports denied too, and
// imports allowed only from the service's own host and port and from its own stage. It listens
// on a unix socket of its own (it cannot listen on loopback where a vop could reach it) and
// accepts only calls that carry its process key, which it reads from its standard input before
// any vop module runs. Its console output arrives as JSON lines on its standard output and goes
// to the log book.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "error/result.h"
#include "log_book.h"
#include "model/uuid.h"
#include "settings.h"
#include "stage.h"

namespace brevant_vops::supervisor {

using VopResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A request to a vop process, written out as it goes on the wire while it is built: one buffer
// for the whole head, where a field container would allocate for every header. Names and
// values come from a request our own server has already parsed (no line breaks can be in
// them) or are the supervisor's own.
class VopRequest {
 public:
  explicit VopRequest(std::string_view method);
  void header(std::string_view name, std::string_view value);
  void header(std::string_view name, const model::Uuid& id);

  std::string body;

 private:
  friend class VopProcess;
  // The head through the last header field, without the blank line that ends it.
  std::string head_;
  std::string method_;
};

enum class ExchangeFailure {
  transport,  // the process went away, refused or broke the exchange
  timeout,    // the given time ran out
};

class VopProcess : public std::enable_shared_from_this<VopProcess> {
 public:
  enum class State { starting, ready, dead };

  // Forks and executes Deno; 503 RUNTIME_START_FAILED when the system refuses.
  // `on_exit` runs once, on an executor thread, after the process has been reaped.
  static Result<std::shared_ptr<VopProcess>> spawn(boost::asio::any_io_executor executor,
                                                   const Settings& settings, const Stage& stage,
                                                   std::shared_ptr<LogBook> logs,
                                                   std::function<void(VopProcess&)> on_exit);
  ~VopProcess();

  // What a process was started with: a stage whose identity differs needs a fresh process.
  static std::string identity_of(const Stage& stage);

  // Waits until the process listens. A process that exits first fails with a code drawn from
  // what it printed (MODULE_PARSE_FAILED, LOCAL_MODULE_MISSING, MODULE_LOAD_FAILED); one that
  // was stopped while starting (its vop stopped or deleted), or does not listen in time (then
  // it is killed), fails with RUNTIME_START_FAILED.
  boost::asio::awaitable<Result<void>> ready(std::chrono::milliseconds timeout);

  // One HTTP exchange over a kept-alive loopback connection; the process key is added here.
  boost::asio::awaitable<std::expected<VopResponse, ExchangeFailure>> exchange(
      VopRequest request, std::chrono::milliseconds timeout);

  void kill();
  State state() const { return state_.load(); }
  // Dead, or killed and on its way out: either way no call may use it any more.
  bool dead() const { return killed_.load() || state_.load() == State::dead; }

  const model::Uuid vop_id;
  const model::Uuid version_id;
  const std::string identity;  // the stage digest and environment it was started with
  std::atomic<int> in_flight{0};
  std::atomic<std::chrono::steady_clock::rep> last_used{0};
  // Retired processes (their stage was replaced or dropped) end when their last call does.
  std::atomic<bool> retired{false};

  // Marks one call in flight for as long as it lives; a process with a call in flight is never
  // evicted or stopped for being idle. Taken by whoever chooses the process, under the
  // supervisor's lock, so that nothing can pick it between the choice and the call.
  class Use {
   public:
    explicit Use(std::shared_ptr<VopProcess> p);
    Use(Use&& other) noexcept = default;
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;

    VopProcess& operator*() const { return *process_; }
    VopProcess* operator->() const { return process_.get(); }

   private:
    std::shared_ptr<VopProcess> process_;
  };

 private:
  struct Connection {
    boost::beast::basic_stream<boost::asio::local::stream_protocol> stream;
    boost::beast::flat_buffer buffer;
    explicit Connection(boost::asio::any_io_executor ex) : stream(ex) {}
  };
  // The kept-alive connections of one event loop: a connection is opened, used, kept and
  // closed on the loop of the visits that borrow it, so its reads never wake another thread.
  struct IdleConnections {
    boost::asio::any_io_executor loop;
    std::vector<std::unique_ptr<Connection>> connections;
  };

  VopProcess(boost::asio::any_io_executor executor, const Stage& stage, std::string identity,
             std::shared_ptr<LogBook> logs);
  boost::asio::awaitable<void> watch();
  boost::asio::awaitable<void> read_stdout();
  boost::asio::awaitable<void> read_stderr();
  void line_from_stdout(std::string_view line);
  std::unique_ptr<Connection> take_idle(const boost::asio::any_io_executor& loop);
  void put_idle(const boost::asio::any_io_executor& loop, std::unique_ptr<Connection> c);
  // Closes every kept connection, each on its own loop.
  void drop_idle();
  ApiError startup_failure() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<LogBook> logs_;
  std::function<void(VopProcess&)> on_exit_;
  std::string key_;
  model::Uuid process_run_;
  int pid_ = -1;
  std::atomic<State> state_{State::starting};
  std::atomic<bool> killed_{false};
  std::filesystem::path socket_dir_;  // the process's own, removed when it ends
  std::filesystem::path socket_;
  boost::asio::posix::stream_descriptor out_;
  boost::asio::posix::stream_descriptor err_;
  boost::asio::posix::stream_descriptor pidfd_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ready_signal_;
  mutable std::mutex mutex_;
  std::string stderr_tail_;
  std::vector<IdleConnections> idle_;  // one entry per event loop that has used the process
};

}  // namespace brevant_vops::supervisor
