#pragma once
// Bringing a dead organisation supervisor back while the service runs. The maintenance loop
// tells it how each ready organisation's reconcile went. A supervisor that does not answer at
// all (503 SUPERVISOR_UNAVAILABLE: nothing listens, or no reply came) is started again through
// the boundary's `revive` at once, in a task of its own so that the loop never waits for the
// driver, and again after 1, 2, 4 … up to 30 seconds for as long as it stays unreachable. The
// outage is logged once when it is first seen and once more when a reconcile succeeds again;
// a failed attempt is logged with the time until the next one.
//
// Only the service side notices that a supervisor is gone while it matters (visits, saves and
// runs answer SUPERVISOR_UNAVAILABLE meanwhile), and it outlives every supervisor it watches.
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "boundary/boundary.h"
#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::runtime {

struct RevivalOptions {
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{30'000};
};

class Revival : public std::enable_shared_from_this<Revival> {
 public:
  explicit Revival(std::shared_ptr<const boundary::Boundary> boundary, RevivalOptions options = {});

  // The outcome of one reconcile of the organisation. Starts a revival on `executor` when one
  // is due; never waits for it.
  void observe(boost::asio::any_io_executor executor, model::Uuid org_id,
               const Result<void>& reconciled);

  // Whether an outage of the organisation is open (for tests and the health of the loop).
  bool down(model::Uuid org_id) const;

 private:
  struct Outage {
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point next_attempt;
    int attempts = 0;
    bool reviving = false;
  };

  void finished(model::Uuid org_id, const Result<void>& revived);

  std::shared_ptr<const boundary::Boundary> boundary_;
  RevivalOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<model::Uuid, Outage> outages_;
};

}  // namespace brevant_vops::runtime
