/*
 * Renders a vop's screen and switches the vop off or on. screen_markup is the one place the screen
 * is built: it resolves the vop by name and reads main's versions, the audience and the history
 * fresh each time. screen wraps that markup in the full page. disable and enable both run
 * screen_switch, which writes through the store's set_disabled, rebuilds the screen from scratch
 * and answers only the fragment.
 */
#include "ui/handlers/screen_routes.h"

#include <utility>
#include <vector>

#include "audience/audience.h"
#include "branches/records.h"
#include "db/store.h"
#include "model/text.h"
#include "ui/handlers/lookup.h"
#include "ui/views/screen.h"
#include "web/app_state.h"

namespace brevant_vops::ui::screen_routes {

namespace {

// Byte cap on the disable form's body; a larger body ends in 400.
constexpr std::size_t kSwitchFormLimit = 4096;

// The screen of the vop the path names, read fresh: its current version, main's versions, the
// audience and the history. The brand is the page's business, not the screen's.
boost::asio::awaitable<Result<std::string>> screen_markup(const Context& context) {
  const web::AppState& state = context.state;
  const model::Uuid org_id = context.member.org_id;
  BV_CO_TRY(auto found, co_await current(state, context.member, context.segments[2]));
  auto& [vop, version] = found;
  // Always main's versions, whatever branch the versions pane last showed.
  BV_CO_TRY(std::vector<model::Version> versions,
            co_await branches::versions(*state.store, org_id, vop.id, "main"));
  BV_CO_TRY(audience::Audience saved, co_await audience::read(state.store->pool(), org_id, vop.id));
  BV_CO_TRY(std::vector<model::HistoryEvent> history, co_await state.store->history(org_id, vop.id));
  co_return view::screen(view::ScreenInput{.member = context.member,
                                           .vop = vop,
                                           .version = version,
                                           .versions = versions,
                                           .app_domain = state.app_domain,
                                           .audience = saved,
                                           .history = history,
                                           .born_token = std::nullopt});
}

// Switching off or on through the same store operation as the control API, then the fresh
// screen alone.
boost::asio::awaitable<Result<net::Response>> screen_switch(Context& context, bool off) {
  // The author is fixed before anything is read, so a failure here comes before the vop lookup.
  BV_CO_TRY(model::Author author, workspace_author(context));
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  std::optional<std::string> reason;
  // Only switching off takes a form; enable reads no body and leaves reason empty.
  if (off) {
    if (!is_form(context))
      co_return std::unexpected(ApiError(415, "FORM_REQUIRED", "Send this as a form."));
    auto body = co_await context.request.read_body(kSwitchFormLimit);
    if (!body) co_return std::unexpected(ApiError::invalid("That form is too large to accept."));
    if (!model::text::valid_utf8(*body))
      co_return std::unexpected(ApiError::invalid("That form must be text."));
    // reason is the only allowed key; any other key or a repeat is 400, and a missing reason gets
    // its own 400 below.
    BV_CO_TRY(Fields form, fields(std::string_view(*body), {"reason"}, false));
    auto given = form.find("reason");
    if (given == form.end())
      co_return std::unexpected(ApiError::invalid("Fill in reason and try again."));
    reason = std::move(given->second);
  }
  // The same store operation serves both switches: it gets no reason for enable and the stated
  // reason for disable.
  BV_CO_TRY_VOID(co_await context.state.store->set_disabled(
      context.member.org_id, found.first.id, std::move(reason), std::move(author)));
  // The screen is rebuilt after the write, looking the vop up by name again, so the answer shows
  // the state just saved.
  BV_CO_TRY(std::string markup, co_await screen_markup(context));
  co_return html_response(200, std::move(markup));
}

}  // namespace

boost::asio::awaitable<Result<net::Response>> screen(Context& context, Fields) {
  BV_CO_TRY(std::string markup, co_await screen_markup(context));
  // A GET of the screen is always the full page; there is no htmx branch.
  std::string page = co_await full_page(context, std::move(markup));
  co_return html_response(200, std::move(page));
}

boost::asio::awaitable<Result<net::Response>> disable(Context& context, Fields) {
  co_return co_await screen_switch(context, true);
}

boost::asio::awaitable<Result<net::Response>> enable(Context& context, Fields) {
  co_return co_await screen_switch(context, false);
}

}  // namespace brevant_vops::ui::screen_routes
