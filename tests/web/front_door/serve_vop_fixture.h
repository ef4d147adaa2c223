#pragma once
// The vop front door through request entry and the real router on a loopback socket, with the
// fake runtime standing in for the organisation's supervisor: every visit that reaches the
// runtime is recorded here with the request exactly as the vop would receive it.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/control/control_fixture.h"
#include "db/store.h"
#include "limits/runtime_limits.h"

namespace brevant_vops::testing {

// A request as the vop's code was handed it.
struct Forwarded {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::string version_main_file;
  model::Uuid version_id;
  // The suite pool's round trips for callers when the runtime was called.
  std::uint64_t round_trips = 0;

  // Every value of a header.
  std::vector<std::string> values(std::string_view name) const;
  // The claims of the `x-brevant-user` statement; null when there is none.
  nlohmann::json statement() const;
};

class ServeVopTest : public ControlTest {
 protected:
  void SetUp() override;

  // The service's default limits, with the log bounds that have no default set.
  static limits::RuntimeLimits runnable_limits() {
    limits::RuntimeLimits limits;
    limits.log_lines_per_run = 1000;
    limits.log_ring_lines = 10000;
    return limits;
  }

  // "{name}.{org slug}.apps.test"
  static std::string vop_host(const db::Created& made, const TestOrg& org = acme());
  void set_audience(const db::Created& made, std::string_view mode,
                    const nlohmann::json& invited = nlohmann::json::array());

  Reply visit(const db::Created& made, std::string_view target = "/", const Headers& headers = {},
              std::string_view method = "GET", std::string_view body = {});

  std::vector<Forwarded> forwarded();
  // The request runs of a vop, oldest first, as "status" or "status CODE"; waits briefly for
  // `expected` receipts, since they are written after the response.
  std::vector<std::string> runs(const db::Created& made, std::size_t expected);
  // The first column of the one row of `statement` (with the vop id as $1) as JSON: the
  // statement selects a jsonb value. Null when it fails.
  nlohmann::json value(std::string_view statement, const model::Uuid& vop_id);
  // Statements on the suite's pool, for set-up that no route offers directly.
  void sql(std::string_view statement, const model::Uuid& vop_id);

  // The answer the fake runtime gives each visit.
  int answer_status = 200;
  std::optional<nlohmann::json> answer_cause;

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Forwarded>> seen_ = std::make_shared<std::vector<Forwarded>>();
};

}  // namespace brevant_vops::testing
