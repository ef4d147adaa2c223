#include "branches/route.h"

#include <optional>
#include <utility>

#include "db/store_rows.h"

namespace brevant_vops::branches {

namespace {

// Three short statements rather than one join: the catalogue is a view over row-secured
// tables, and a single statement joining it to the vop and the version took ten times as long
// to plan as these three take to run.
constexpr std::string_view SELECT_HOST =
    "SELECT org_id,vop_id,branch,current_version_id FROM vop_host_catalogue WHERE org_slug=$1 "
    "AND name=$2";
// No filter on deletion: a deleted vop keeps its address and answers 410 for it. The audience
// columns come along under the names the audience reads, which saves the visit a round trip.
constexpr std::string_view SELECT_ROUTED_VOP =
    "SELECT *, audience_invited AS invited, audience_revision AS revision FROM vops WHERE "
    "org_id=$1 AND id=$2";
constexpr std::string_view SELECT_MAIN_FILE =
    "SELECT main_file FROM versions WHERE org_id=$1 AND vop_id=$2 AND id=$3";

struct HostRow {
  model::Uuid org_id;
  model::Uuid vop_id;
  std::string branch;
  std::optional<model::Uuid> head;
};

}  // namespace

boost::asio::awaitable<Result<Routed>> route(db::Pool pool, std::string org_label,
                                             std::string vop_label) {
  BV_CO_TRY(auto found, co_await pool.query_opt(SELECT_HOST, org_label, vop_label));
  if (!found) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(HostRow host, found->read([](const db::Row& row) {
    return HostRow{row.get<model::Uuid>("org_id"), row.get<model::Uuid>("vop_id"),
                   row.get<std::string>("branch"),
                   row.get<std::optional<model::Uuid>>("current_version_id")};
  }));

  BV_CO_TRY(auto vop_row, co_await pool.query_one(SELECT_ROUTED_VOP, host.org_id, host.vop_id));
  BV_CO_TRY(model::Vop vop, db::record<model::Vop>(vop_row));
  BV_CO_TRY(audience::Audience saved, audience::Audience::from_row(vop_row));
  vop.current_version_id = host.head;
  if (host.head) {
    BV_CO_TRY(auto head, co_await pool.query_one(SELECT_MAIN_FILE, host.org_id, host.vop_id,
                                                 *host.head));
    BV_CO_TRY(vop.main_file, head.try_get<std::string>(0));
  }
  co_return Routed{std::move(vop), std::move(host.branch), std::move(saved)};
}

}  // namespace brevant_vops::branches
