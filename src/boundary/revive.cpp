// Starting a dead supervisor again: the driver's revive step for one organisation. The driver
// starts the supervisor on the port it recorded when it provisioned it, so the address on the
// organisation's row stays right and nothing in the database changes.
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "boundary/child_process.h"
#include "boundary/org_boundary.h"
#include "db/one_strand.h"

namespace brevant_vops::boundary {

namespace asio = boost::asio;

namespace {

// Reads standard output to its end (the driver reports on standard error, but a full pipe must
// never stall it), then waits for the exit.
asio::awaitable<std::expected<ExitStatus, std::error_code>> run_to_end(ChildProcess& driver) {
  char sink[4096];
  for (;;) {
    auto n = co_await driver.read_some(sink, sizeof sink);
    if (!n || *n == 0) break;
  }
  auto status = co_await driver.wait();
  co_return status;
}

}  // namespace

asio::awaitable<Result<void>> OrgBoundary::revive(model::Uuid org_id) const {
  using namespace asio::experimental::awaitable_operators;
  const std::string script =
      (std::filesystem::path(config_.assets) / "ops" / "provision-org.py").string();
  const std::vector<std::string> args = {script, "--revive", config_.storage, org_id.str()};
  auto executor = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(executor, options_.interpreter, args, driver_environment());
  if (!spawned) co_return std::unexpected(boundary_error("BOUNDARY_DRIVER_UNAVAILABLE"));
  std::unique_ptr<ChildProcess> driver = std::move(*spawned);
  if (!co_await driver->write_and_close("")) {
    co_await driver->kill();
    co_return std::unexpected(boundary_error("BOUNDARY_REVIVE_FAILED"));
  }

  asio::steady_timer bound(executor, options_.revive_bound);
  auto race = [&] { return run_to_end(*driver) || bound.async_wait(asio::use_awaitable); };
  auto first = co_await db::one_strand(std::move(race));
  if (first.index() == 1) {
    co_await driver->kill();
    co_return std::unexpected(boundary_error("BOUNDARY_REVIVE_TIMEOUT"));
  }
  const auto& status = std::get<0>(first);
  if (!status || !status->success()) co_return std::unexpected(boundary_error("BOUNDARY_REVIVE_FAILED"));
  co_return ok();
}

}  // namespace brevant_vops::boundary
