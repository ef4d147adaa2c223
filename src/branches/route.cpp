#include "branches/route.h"

#include <optional>
#include <utility>
#include <vector>

#include "db/store_rows.h"

namespace brevant_vops::branches {

namespace {

// Short statements rather than one join: the catalogue is a view over row-secured tables, and
// a single statement joining it to the vop and the version took ten times as long to plan as
// these take to run. Each is kept prepared, and those that need only the catalogue row go
// out together.
constexpr db::Kept SELECT_HOST{
    "SELECT org_id,vop_id,branch,current_version_id FROM vop_host_catalogue WHERE org_slug=$1 "
    "AND name=$2"};
// No filter on deletion: a deleted vop keeps its address and answers 410 for it. The audience
// columns come along under the names the audience reads, which saves the visit a round trip.
constexpr db::Kept SELECT_ROUTED_VOP{
    "SELECT id,org_id,owner_member_id,name,audience,main_file,current_version_id,created_at,"
    "updated_at,last_run_at,deleted_at,recover_until,disabled_at,disabled_reason,"
    "disabled_by_kind,disabled_by_id,disabled_by_label,audience_invited AS invited,"
    "audience_revision AS revision FROM vops WHERE org_id=$1 AND id=$2"};
// The whole head: its main file names what is served, and the caller serves the rest of it.
constexpr db::Kept SELECT_HEAD_VERSION{
    "SELECT id,org_id,vop_id,sequence,main_file,files,author_kind,author_id,client,author_label,"
    "restored_from,created_at FROM versions WHERE org_id=$1 AND vop_id=$2 AND id=$3"};

struct HostRow {
  model::Uuid org_id;
  model::Uuid vop_id;
  std::string branch;
  std::optional<model::Uuid> head;
};

db::DbResult<db::Row> routed_single_row(db::DbResult<db::Rows> answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->size() != 1)
    return std::unexpected(db::Error::client(
        answer->empty() ? "no rows returned by a query that expected to return exactly one row"
                        : "several rows returned by a query that expected to return exactly one"));
  return (*answer)[0];
}

}  // namespace

boost::asio::awaitable<Result<Routed>> route(db::Pool pool, std::string org_label,
                                             std::string vop_label, AlongReads along) {
  BV_CO_TRY(auto found, co_await pool.query_opt(SELECT_HOST, org_label, vop_label));
  if (!found) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(HostRow host, found->read([](const db::Row& row) {
    return HostRow{row.get<model::Uuid>("org_id"), row.get<model::Uuid>("vop_id"),
                   row.get<std::string>("branch"),
                   row.get<std::optional<model::Uuid>>("current_version_id")};
  }));

  std::vector<db::Statement> reads;
  reads.push_back(db::Sql(SELECT_ROUTED_VOP).statement(db::Params{host.org_id, host.vop_id}));
  if (host.head)
    reads.push_back(db::Sql(SELECT_HEAD_VERSION)
                        .statement(db::Params{host.org_id, host.vop_id, *host.head}));
  const std::size_t own = reads.size();
  if (along)
    for (db::Statement& extra : along(host.org_id, host.vop_id))
      reads.push_back(std::move(extra));
  BV_CO_TRY(db::BatchResult answers, co_await pool.run_reads(std::move(reads)));

  BV_CO_TRY(db::Row vop_row, routed_single_row(std::move(answers[0])));
  BV_CO_TRY(model::Vop vop, db::record<model::Vop>(vop_row));
  BV_CO_TRY(audience::Audience saved, audience::Audience::from_row(vop_row));
  Routed routed;
  routed.vop = std::move(vop);
  routed.branch = std::move(host.branch);
  routed.audience = std::move(saved);
  routed.own_main_file = routed.vop.main_file;
  routed.vop.current_version_id = host.head;
  if (host.head) {
    BV_CO_TRY(db::Row head, routed_single_row(answers[1]));
    BV_CO_TRY(routed.vop.main_file, head.try_get<std::string>("main_file"));
    routed.head_version = std::move(*answers[1]);
  }
  for (std::size_t i = own; i < answers.size(); ++i) routed.along.push_back(std::move(answers[i]));
  co_return routed;
}

}  // namespace brevant_vops::branches
