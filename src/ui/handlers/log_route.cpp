/*
 * Answers a vop's live log to a member: the path's third segment must parse as a record id, the
 * optional after field is the cursor, and the batch goes back as htmx fragments or JSON.
 */
#include "ui/handlers/log_route.h"

#include <utility>

#include "ui/log.h"
#include "web/app_state.h"

namespace brevant_vops::ui::log_route {

boost::asio::awaitable<Result<net::Response>> live_log(Context& context, Fields fields) {
  // The path v1/vops/{vop}/log splits into four segments, so index 2 is the vop; a name there
  // fails id() with 400 instead of being looked up.
  BV_CO_TRY(model::Uuid vop_id, id(context.segments[2]));
  std::string after;
  // Without after, the empty string asks log::read for the first page.
  if (auto found = fields.find("after"); found != fields.end()) after = std::move(found->second);
  BV_CO_TRY(log::Batch batch, co_await log::read(*context.state.store, context.member.org_id,
                                                 vop_id, std::move(after)));
  co_return log::response(vop_id, std::move(batch), context.htmx);
}

}  // namespace brevant_vops::ui::log_route
