#pragma once
// The steps every secret write is built from. None of them commits: the caller commits once at
// the end, so a change, its recovery copy, its refresh marks and its history commit or vanish
// together.
//
// Lock order, everywhere: the organisation's secret lock (`org_tx`, the transaction-scoped
// advisory lock of seed 7 on the organisation id) first, then vop row locks in ascending id
// order. The refresh takes a vop's row lock without the advisory lock, so refreshes and secret
// changes of one vop serialise on that row and never wait for each other in the other order.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/row.h"
#include "db/store.h"
#include "db/transaction.h"
#include "error/result.h"
#include "model/author.h"
#include "model/uuid.h"
#include "model/vop.h"

namespace brevant_vops::secrets {

// The organisation's secret transaction: a transaction of the Store (so it holds one of the
// Store's transaction permits: a secret change waits on row locks held by refreshes whose
// deploys read the database on other pooled connections, and the permits keep connections free
// for those reads), with the organisation set for row-level security and the organisation's
// secret lock held until it ends.
boost::asio::awaitable<Result<db::OrgTx>> org_tx(const db::Store& store, model::Uuid org_id);

// The live vop's row, locked until the transaction ends; 404 NOT_FOUND for a vop that is
// missing, deleted or of another organisation.
boost::asio::awaitable<Result<model::Vop>> lock_vop(db::Transaction& tx, model::Uuid org_id,
                                                    model::Uuid vop_id);

// Keeps a replaced or deleted sealed value for `recovery_days`; nothing without one.
boost::asio::awaitable<Result<void>> archive(db::Transaction& tx, std::string_view scope,
                                             std::string_view name, model::Uuid org_id,
                                             model::Uuid scope_id,
                                             const std::optional<db::Bytes>& previous,
                                             std::int32_t recovery_days);

// The vop's refresh mark becomes true (it stays one row however often it is set).
boost::asio::awaitable<Result<void>> pending(db::Transaction& tx, model::Uuid org_id,
                                             model::Uuid vop_id);

// One record of a group's own history. The author was validated by the caller.
boost::asio::awaitable<Result<void>> group_event(db::Transaction& tx, model::Uuid org_id,
                                                 model::Uuid group_id, std::string_view kind,
                                                 const model::Author& author,
                                                 nlohmann::json details);

}  // namespace brevant_vops::secrets
