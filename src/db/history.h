#pragma once
// The history-event writers. Every change a caller makes is recorded inside the transaction
// that makes it: the event row and the vop's new `updated_at` commit with the change or not at
// all. `now()` is the transaction's start time, so every event of one change and the vop's
// `updated_at` carry the same time; the database numbers events in insertion order, one
// sequence for the whole table.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/transaction.h"
#include "error/result.h"
#include "model/author.h"
#include "model/uuid.h"
#include "model/vop.h"

namespace brevant_vops::db {

// For callers that loaded the vop; the author was validated before the transaction opened.
boost::asio::awaitable<Result<void>> event(Transaction& tx, const model::Vop& vop,
                                           const model::Author& author, std::string_view kind,
                                           nlohmann::json details);

}  // namespace brevant_vops::db

namespace brevant_vops::secrets {

// For callers that hold ids rather than a loaded vop: validates the author first and writes
// nothing when it is refused.
boost::asio::awaitable<Result<void>> vop_event(db::Transaction& tx, model::Uuid org_id,
                                               model::Uuid vop_id, const model::Author& author,
                                               std::string_view kind, nlohmann::json details);

}  // namespace brevant_vops::secrets
