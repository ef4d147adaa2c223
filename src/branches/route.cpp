#include "branches/route.h"

#include <optional>
#include <utility>

#include "db/store_rows.h"

namespace brevant_vops::branches {

namespace {

// The catalogue row, the whole vop row (no filter on deletion: a deleted vop keeps its address
// and answers 410 for it), its audience, and the branch head's main file. One round trip
// instead of three on the path of every visit; the foreign keys guarantee the vop row and the
// head's version row.
constexpr std::string_view SELECT_ROUTE =
    "SELECT c.branch, c.current_version_id AS head, h.main_file AS head_main_file, v.*, "
    "v.audience_invited AS invited, v.audience_revision AS revision FROM vop_host_catalogue c "
    "JOIN vops v ON v.org_id=c.org_id AND v.id=c.vop_id LEFT JOIN versions h ON "
    "h.org_id=c.org_id AND h.vop_id=c.vop_id AND h.id=c.current_version_id WHERE c.org_slug=$1 "
    "AND c.name=$2";

}  // namespace

boost::asio::awaitable<Result<Routed>> route(db::Pool pool, std::string org_label,
                                             std::string vop_label) {
  BV_CO_TRY(auto found, co_await pool.query_opt(SELECT_ROUTE, org_label, vop_label));
  if (!found) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(model::Vop vop, db::record<model::Vop>(*found));
  BV_CO_TRY(audience::Audience saved, audience::Audience::from_row(*found));
  BV_CO_TRY(std::string branch, found->try_get<std::string>("branch"));
  BV_CO_TRY(auto head, found->try_get<std::optional<model::Uuid>>("head"));
  BV_CO_TRY(auto head_main_file, found->try_get<std::optional<std::string>>("head_main_file"));

  vop.current_version_id = head;
  if (head) {
    if (!head_main_file)
      co_return std::unexpected(db::Error::client("the branch head has no version row").api());
    vop.main_file = std::move(*head_main_file);
  }
  co_return Routed{std::move(vop), std::move(branch), std::move(saved)};
}

}  // namespace brevant_vops::branches
