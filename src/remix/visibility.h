#pragma once
// Who may read a vop's source (its files, trigger settings and secret names) and so remix it,
// and the lineage of a remix.
//
// The source visibility is separate from the audience (who may open the running app): "private"
// sources are readable from their own organisation only; "unlisted" and "public" by anyone who
// has the source address, callers without a session included. Every read of another vop's
// source in this subsystem goes through `readable` first.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/result.h"
#include "json/record.h"
#include "model/author.h"
#include "model/uuid.h"
#include "model/vop.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::remix {

// The body of a visibility change.
struct Visibility {
  std::string source_visibility;
  // What the client last read; the change is refused when the stored value differs.
  std::string expected_source_visibility;
  // Needed each time the wanted value makes the source readable outside the organisation.
  bool confirm_readable_source = false;

  static constexpr auto json_fields() {
    return json::fields(
        json::required("source_visibility", &Visibility::source_visibility),
        json::required("expected_source_visibility", &Visibility::expected_source_visibility),
        json::trailing("confirm_readable_source", &Visibility::confirm_readable_source));
  }

  bool operator==(const Visibility&) const = default;
};

// 403 SOURCE_NOT_READABLE.
ApiError not_readable();

// The live vop when a caller of `caller_org` (none: no session) may read its source; 404 for a
// vop that is unknown or deleted (whoever asks), 403 SOURCE_NOT_READABLE for a private source
// and a caller of another organisation or of none. Plain reads on the pool.
boost::asio::awaitable<Result<model::Vop>> readable(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id,
                                                    std::optional<model::Uuid> caller_org);

// {"remixed_from": the vop's lineage row (every column) or null, "source_visibility"}.
boost::asio::awaitable<Result<nlohmann::json>> metadata(const db::Store& store,
                                                        model::Uuid org_id, model::Uuid vop_id);

// A compare-and-set of the visibility under the vop's row lock, with its
// "source_visibility.changed" event; answers `metadata` after the commit. Writing the stored
// value again is a change like any other.
boost::asio::awaitable<Result<nlohmann::json>> set_visibility(const db::Store& store,
                                                              model::Uuid org_id,
                                                              model::Uuid vop_id, Visibility body,
                                                              const model::Author& author);

}  // namespace brevant_vops::remix
