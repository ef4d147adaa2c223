// Showing and changing a vop's audience. A change is checked against the revision the caller
// loaded, under the vop's row lock, so of two changes made from one load exactly one applies.
// Colleagues may narrow an audience when they act on their own; widening always needs a person.
#include "web/control/audience_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audience/audience.h"
#include "db/store.h"
#include "json/record.h"
#include "web/extract.h"
#include "web/control/route_reply.h"

namespace brevant_vops::audience {

namespace {

// Reads the saved audience under the same column aliases APPLY_CHANGE returns, so
// Audience::from_row parses both rows.
constexpr std::string_view READ_SAVED =
    "SELECT audience, audience_invited AS invited, audience_revision AS revision FROM vops "
    "WHERE org_id=$1 AND id=$2";
// Bumps the revision on every applied change; the revision itself is checked in code under the row
// lock, not in this WHERE clause.
constexpr std::string_view APPLY_CHANGE =
    "UPDATE vops SET audience=$3, audience_invited=$4, audience_revision=audience_revision+1, "
    "updated_at=now() WHERE org_id=$1 AND id=$2 RETURNING audience, audience_invited AS "
    "invited, audience_revision AS revision";
// Records each applied change in the vop's history; show later picks these out by the
// 'audience.changed' kind.
constexpr std::string_view INSERT_EVENT =
    "INSERT INTO history_events(id,org_id,vop_id,kind,author_kind,author_id,client,details) "
    "VALUES($1,$2,$3,'audience.changed',$4,$5,$6,$7)";

// The body of a change.
struct Change {
  std::string audience;
  std::vector<std::string> invited;
  // The revision the caller loaded; a change applies only while it still equals the saved one.
  std::int64_t base_revision = 0;
  // Needed only when the change widens to public; absent reads as false.
  bool confirm_public = false;

  static constexpr auto json_fields() {
    return json::fields(json::required("audience", &Change::audience),
                        json::required("invited", &Change::invited),
                        json::required("base_revision", &Change::base_revision),
                        json::optional("confirm_public", &Change::confirm_public));
  }
};

// True refuses the call: a member or colleague of another org, and any colleague holding an
// approval handle, never reach the audience routes.
bool outside_org(const web::OrgCall& call) {
  if (const auto* member = std::get_if<auth::Member>(&call.caller))
    return member->org_id != call.org_id;
  if (const auto* colleague = std::get_if<auth::Colleague>(&call.caller))
    return colleague->org_id != call.org_id || colleague->approved_handle.has_value();
  return true;  // a service capability never reaches an audience
}

// Sends the saved policy with only the audience.changed entries of the vop's history, kept in the
// order store.history returns them.
boost::asio::awaitable<Result<web::Response>> show(web::OrgCall call) {
  const db::Store& store = *call.state.store;
  BV_CO_TRY(Audience policy, co_await read(store.pool(), call.org_id, *call.vop_id));
  BV_CO_TRY(auto history, co_await store.history(call.org_id, *call.vop_id));
  nlohmann::json events = nlohmann::json::array();
  for (const auto& event : history)
    if (event.kind == "audience.changed") events.push_back(event);
  co_return web::reply(200, {{"events", std::move(events)}, {"policy", policy}});
}

boost::asio::awaitable<Result<web::Response>> change(web::OrgCall call) {
  const auto* colleague = std::get_if<auth::Colleague>(&call.caller);
  std::optional<model::Author> built;
  // A colleague's author comes from the credential alone; a member's is derived from the request
  // headers and host and can fail, which ends the call before the body is read.
  if (colleague) {
    built = colleague->author();
  } else {
    const auth::Request who{call.request.head.headers, call.host};
    BV_CO_TRY(model::Author author, std::get<auth::Member>(call.caller).author(who));
    built = std::move(author);
  }
  const model::Author author = std::move(*built);
  BV_CO_TRY(Change input, co_await web::body<Change>(std::move(call.request)));
  auto mode = mode_from(input.audience);
  // An unknown audience name fails like any other body mismatch.
  if (!mode) co_return std::unexpected(web::detail::json_mismatch());
  BV_CO_TRY_VOID(author.validate());
  // The canonical list from canonical_invites is what is compared with the saved list and what is
  // stored.
  BV_CO_TRY(std::vector<std::string> list, canonical_invites(input.invited));
  if (*mode != Mode::invited && !list.empty()) {
    co_return std::unexpected(ApiError(
        422, "INVITED_LIST_NOT_APPLICABLE",
        "Only the invited audience takes a list. Submit an empty list for members or public."));
  }

  const db::Store& store = *call.state.store;
  BV_CO_TRY(auto tx, co_await store.tx(call.org_id));
  // Everything from here to commit runs under the vop's row lock, so the revision read below
  // cannot move before the update.
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, call.org_id, *call.vop_id, false));
  BV_CO_TRY(auto saved_row, co_await tx->query_one(READ_SAVED, call.org_id, *call.vop_id));
  BV_CO_TRY(Audience saved, Audience::from_row(saved_row));
  // Whether the request widens depends on the saved audience, which is why the colleague checks
  // wait until the row is read.
  const bool widened = saved.widens(*mode, list);

  // Colleague refusals come before the revision check, so a colleague's widening answers 403 even
  // from a stale load.
  if (colleague) {
    if (widened) {
      co_return std::unexpected(ApiError(403, "AUDIENCE_MEMBER_REQUIRED",
                                         "Only a human member can widen this vop's audience. "
                                         "Ask a member to make the change."));
    }
    if (colleague->autonomy == "draft") {
      co_return std::unexpected(ApiError(
          403, "AUDIENCE_APPROVAL_REQUIRED",
          "A draft colleague cannot apply an audience change. A member must make it; file-save "
          "approvals do not authorize audience changes."));
    }
    // Besides draft, every autonomy other than act is refused here.
    if (colleague->autonomy != "act") {
      co_return std::unexpected(ApiError(403, "AUDIENCE_WRITE_FORBIDDEN",
                                         "Only an act colleague can narrow a vop's audience."));
    }
  }
  // Worked case: two callers load revision 3; the first applies and leaves 4, and the second then
  // gets 409 with current_revision 4.
  if (input.base_revision != saved.revision) {
    co_return std::unexpected(
        ApiError(409, "AUDIENCE_CONFLICT",
                 "The audience changed since you loaded it. Reload the saved audience before "
                 "applying your choice.")
            .details({{"current_revision", saved.revision}}));
  }
  // An identical choice commits without writing, so the revision stays put and no event is
  // recorded; it also skips the public confirmation below.
  if (*mode == saved.audience && list == saved.invited) {
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return web::reply(200, {{"changed", false}, {"policy", saved}});
  }
  // Confirmation is asked only for a change that widens to public.
  if (*mode == Mode::public_ && widened && !input.confirm_public) {
    co_return std::unexpected(
        ApiError(422, "PUBLIC_CONFIRMATION_REQUIRED",
                 "Anyone on the internet will be able to open this vop without signing in. "
                 "Confirm that consequence with confirm_public=true."));
  }

  const std::string mode_text(to_string(*mode));
  const nlohmann::json list_json = list;
  BV_CO_TRY(auto row, co_await tx->query_one(APPLY_CHANGE, call.org_id, *call.vop_id, mode_text,
                                              list_json));
  BV_CO_TRY(Audience applied, Audience::from_row(row));
  // The event keeps both sides of the change and the revision the update produced.
  const nlohmann::json details = {{"from", std::string(to_string(saved.audience))},
                                  {"invited_after", list},
                                  {"invited_before", saved.invited},
                                  {"revision", applied.revision},
                                  {"to", mode_text},
                                  {"widened", widened}};
  const std::string kind(model::to_string(author.kind));
  BV_CO_TRY_VOID(co_await tx->execute(INSERT_EVENT, model::Uuid::v4(), call.org_id,
                                      *call.vop_id, kind, author.id, author.client, details));
  // The update and its event are committed together here; every earlier error returns without
  // reaching a commit.
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return web::reply(200, {{"changed", true}, {"policy", applied}});
}

}  // namespace

boost::asio::awaitable<Result<web::Response>> dispatch(web::OrgCall call) {
  // Scope is checked before the method, so an outside caller is refused even for an unsupported
  // method.
  if (outside_org(call)) co_return std::unexpected(ApiError::forbidden());
  const std::string& method = call.request.head.method;
  if (method == "GET" || method == "HEAD") co_return co_await show(std::move(call));
  if (method == "PUT") co_return co_await change(std::move(call));
  co_return std::unexpected(
      ApiError(405, "OPERATION_NOT_SUPPORTED", "Audience supports GET, HEAD and PUT."));
}

}  // namespace brevant_vops::audience
