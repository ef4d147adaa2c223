#pragma once
// The organisation supervisor: the HTTP exchanges the service speaks with it (deploy, invoke,
// serve, stop, reconcile, health, logs and their acknowledgement), every one checked against
// the organisation's bearer token and answered in JSON, and the vop processes behind them.
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "log_book.h"
#include "settings.h"
#include "stage.h"
#include "vop_process.h"
#include "web/message.h"

namespace brevant_vops::supervisor {

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(boost::asio::any_io_executor executor, Settings settings);

  boost::asio::awaitable<web::Response> handle(web::Request request);
  // Stops processes idle for longer than the idle setting; runs until the supervisor ends.
  boost::asio::awaitable<void> sweep();
  // Kills every vop process (at shutdown).
  void stop_all();

 private:
  boost::asio::awaitable<Result<web::Response>> route(web::Request& request);
  boost::asio::awaitable<Result<web::Response>> deploy(web::Request& request);
  boost::asio::awaitable<Result<web::Response>> invoke(web::Request& request, model::Uuid vop,
                                                       model::Uuid version);
  boost::asio::awaitable<Result<web::Response>> serve(web::Request& request, model::Uuid vop,
                                                      model::Uuid version);
  boost::asio::awaitable<Result<web::Response>> stop(web::Request& request);
  boost::asio::awaitable<Result<web::Response>> reconcile(web::Request& request);
  boost::asio::awaitable<Result<web::Response>> acknowledge(web::Request& request);
  web::Response health();

  // The process of a staged version, started when it has none, with the caller's use of it
  // already counted; it may still be starting. 503 RUNTIME_PROCESS_CAPACITY when the cap is
  // reached and every process is in use.
  Result<VopProcess::Use> choose_process(const model::Uuid& vop, const model::Uuid& version);
  // The same, once the process listens.
  boost::asio::awaitable<Result<VopProcess::Use>> process_for(model::Uuid vop,
                                                              model::Uuid version);
  // Under mutex_: takes the version's process out of the table and ends it once idle.
  void retire_locked(const model::Uuid& version);
  void system_line(const VopProcess& p, const model::Uuid& run, std::string_view message);
  bool authorised(const web::Request& request) const;

  boost::asio::any_io_executor executor_;
  Settings settings_;
  StageLayout layout_;
  std::shared_ptr<LogBook> logs_;

  std::mutex mutex_;
  std::unordered_map<model::Uuid, Stage> stages_;  // by version id
  std::unordered_map<model::Uuid, std::shared_ptr<VopProcess>> processes_;  // by version id
  // Versions refused for want of room, first refused first, with the time of their last ask.
  std::deque<std::pair<model::Uuid, std::chrono::steady_clock::time_point>> waiting_;
  std::unordered_set<model::Uuid> runs_;
  std::deque<model::Uuid> run_order_;
};

}  // namespace brevant_vops::supervisor
