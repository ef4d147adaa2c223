#pragma once
// A remix's database starts empty; before the remix may run, its source's schema (and, within
// one organisation and when asked for, its rows) is copied into it once, and the remix is marked
// ready. Until then the readiness check before every run refuses it with 503
// REMIX_INITIALIZATION_PENDING, so a half-copied remix never runs.
//
// Safe to repeat: calls on one remix are serialised by an advisory lock; a remix whose schema
// was copied earlier is not copied again, and a ready remix only runs the readiness refresh.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "model/vop.h"
#include "remix/services.h"

namespace brevant_vops::remix {

// {"ready": true}, or the refusal. `caller_org` is the organisation reading the source. A
// failed copy commits its code into the lineage row's `failure_code` and answers the copy's
// error; after the copy, the readiness refresh's error (for example 503 SECRET_UNSET for a
// copied secret name without a value) is answered while the remix stays initialised.
boost::asio::awaitable<Result<nlohmann::json>> initialize(Services services,
                                                          model::Uuid caller_org,
                                                          model::Vop remix);

}  // namespace brevant_vops::remix
