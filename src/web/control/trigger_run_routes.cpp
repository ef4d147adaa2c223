// The receipt routes of a vop: pages newest first, one receipt with the e-mail it ran on, and
// the acknowledgement. Pages and single receipts read on the pool without a transaction, so
// each page is its own snapshot; the cursor is looked up among this vop's receipts only, so a
// receipt id of another vop or organisation never positions a page.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "colleague/query.h"
#include "db/store.h"
#include "db/store_rows.h"
#include "model/text.h"
#include "triggers/http/request.h"
#include "web/extract.h"
#include "web/control/route_reply.h"
#include "web/control/trigger_routes.h"

namespace brevant_vops::triggers::http::member_detail {

namespace {

constexpr std::string_view SELECT_MESSAGE =
    "SELECT payload,payload_expired FROM inbox_messages WHERE org_id=$1 AND vop_id=$2 AND id=$3";

// The id segment after "trigger-runs".
const std::string& run_segment(const web::OrgCall& call) { return call.rest[3]; }

}  // namespace

boost::asio::awaitable<Result<web::Response>> page(const Engine& engine, web::OrgCall call) {
  const std::vector<std::string_view> allowed = {"before"};
  BV_CO_TRY(auto query,
            colleague::query(call.request.head.query().value_or(std::string_view()), allowed));
  std::optional<model::Uuid> before;
  if (auto it = query.find("before"); it != query.end()) {
    BV_CO_TRY(before, id(it->second));
  }
  BV_CO_TRY(RunPage found, co_await engine.page(call.org_id, *call.vop_id, before));
  co_return web::reply(200, found.to_json());
}

boost::asio::awaitable<Result<web::Response>> receipt(const Engine& engine, web::OrgCall call) {
  BV_CO_TRY(model::Uuid run_id, id(run_segment(call)));
  BV_CO_TRY(Run found, co_await engine.run(call.org_id, *call.vop_id, run_id));
  json::Value message = nullptr;
  bool payload_expired = false;
  if (found.message_id) {
    auto pool = call.state.store->pool();
    BV_CO_TRY(auto row,
              co_await pool.query_opt(SELECT_MESSAGE, call.org_id, *call.vop_id, *found.message_id));
    if (row) {
      BV_CO_TRY(auto payload, row->try_get<std::optional<db::Bytes>>("payload"));
      BV_CO_TRY(payload_expired, row->try_get<bool>("payload_expired"));
      // Shown as the worker delivered it, never parsed again.
      if (payload) {
        const std::string_view bytes(reinterpret_cast<const char*>(payload->data()),
                                     payload->size());
        message = model::text::lossy(bytes);
      }
    }
  }
  co_return web::reply(200, {{"message", std::move(message)},
                             {"payload_expired", payload_expired},
                             {"run", json::Value(found)}});
}

boost::asio::awaitable<Result<web::Response>> acknowledge(const Engine& engine,
                                                          web::OrgCall call) {
  const std::string id_text = run_segment(call);
  BV_CO_TRY_VOID(co_await web::empty_body(std::move(call.request)));
  BV_CO_TRY(model::Uuid run_id, id(id_text));
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(Run acknowledged,
            co_await engine.acknowledge(std::move(author), call.org_id, *call.vop_id, run_id));
  co_return web::reply(200, {{"run", json::Value(acknowledged)}});
}

}  // namespace brevant_vops::triggers::http::member_detail
