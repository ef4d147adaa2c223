#pragma once
// Where an organisation's runtime boundary stands, as its `orgs` row records it. Only the
// organisation boundary writes these columns; readers take them as they are.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/row.h"
#include "model/time.h"

namespace brevant_vops::runtime {

struct BoundaryStatus {
  // "unprovisioned", "provisioning", "ready" or "failed".
  std::string runtime_state = "unprovisioned";
  std::optional<std::string> runtime_step;
  std::optional<std::string> runtime_reason;
  std::optional<model::Time> runtime_updated_at;

  static constexpr auto columns() {
    return model::columns(model::column("runtime_state", &BoundaryStatus::runtime_state),
                          model::column("runtime_step", &BoundaryStatus::runtime_step),
                          model::column("runtime_reason", &BoundaryStatus::runtime_reason),
                          model::column("runtime_updated_at", &BoundaryStatus::runtime_updated_at));
  }

  template <model::RowLike R>
  static model::Decoded<BoundaryStatus> from_row(const R& row) {
    return model::read_row<BoundaryStatus>(row);
  }

  bool operator==(const BoundaryStatus&) const = default;
};

// {"runtime_reason", "runtime_state", "runtime_step", "runtime_updated_at"}, absent values null.
void to_json(nlohmann::json& j, const BoundaryStatus& status);

}  // namespace brevant_vops::runtime
