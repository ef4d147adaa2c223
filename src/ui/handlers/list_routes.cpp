/*
 * Serves the organisation's vop list and the creation form's post. The list loads every vop from
 * the store, then each one's current version with one lookup per vop, and hands the pairs to the
 * list view inside the full page. Creating checks that the request is a form, fixes the author to
 * the workspace client, and reads and parses the one name field. It then makes the vop with a
 * starter main.ts, reads back the new vop's audience and history, and renders its screen with the
 * freshly issued token.
 */
#include "ui/handlers/list_routes.h"

#include <utility>
#include <vector>

#include "db/store.h"
#include "model/bodies.h"
#include "model/text.h"
#include "ui/handlers/lookup.h"
#include "audience/audience.h"
#include "ui/views/screen.h"
#include "ui/views/list.h"
#include "web/app_state.h"

namespace brevant_vops::ui::list_routes {

namespace {

// Byte cap on the creation form's body; a larger body makes read_body come back empty, and the
// post fails with 400 before any parsing.
constexpr std::size_t kCreateFormLimit = 4096;

}  // namespace

boost::asio::awaitable<Result<net::Response>> list(Context& context, Fields) {
  const db::Store& store = *context.state.store;
  const auth::Member& member = context.member;
  // A failure here, or in any version lookup below, fails the whole page; an organisation with no
  // vops yields an empty row list and still gets a 200 page.
  BV_CO_TRY(std::vector<model::Vop> vops, co_await store.list(member.org_id, false));
  std::vector<std::pair<model::Vop, model::Version>> rows;
  rows.reserve(vops.size());
  for (model::Vop& vop : vops) {
    // The list view needs each vop's current version, so a single vop without one turns the whole
    // page into a 500 rather than dropping that row.
    if (!vop.current_version_id) co_return std::unexpected(ApiError::internal());
    BV_CO_TRY(model::Version version,
              co_await store.version(member.org_id, vop.id, *vop.current_version_id));
    rows.emplace_back(std::move(vop), std::move(version));
  }
  std::string page = co_await full_page(context, view::list(member, rows));
  co_return html_response(200, std::move(page));
}

boost::asio::awaitable<Result<net::Response>> create(Context& context, Fields) {
  // 1. Only the form's own media type, a parameter after ";" allowed.
  if (!is_form(context))
    co_return std::unexpected(
        ApiError(415, "FORM_REQUIRED", "Submit the new vop name as a form."));

  // 2. The workspace's writes are its own client's, whatever the browser claims.
  BV_CO_TRY(model::Author author, workspace_author(context));

  // 3.–5. The one field.
  auto body = co_await context.request.read_body(kCreateFormLimit);
  if (!body) co_return std::unexpected(ApiError::invalid("The new vop form is too large."));
  if (!model::text::valid_utf8(*body))
    co_return std::unexpected(ApiError::invalid("The vop name must be text."));
  // Only "name" is allowed and the shell marker is not dropped, so a form carrying any other key,
  // or name twice, is rejected with 400.
  BV_CO_TRY(Fields form, fields(std::string_view(*body), {"name"}, false));
  db::Owner owner = db::Owner::from(context.member);
  auto name = form.find("name");
  // A missing key is its own 400; a present but empty value is not rejected here.
  if (name == form.end()) co_return std::unexpected(ApiError::invalid("Name your vop."));

  // 6. The vop, with the starter file.
  model::CreateVop input;
  input.name = std::move(name->second);
  input.main_file = "main.ts";
  // Every new vop starts with exactly one file, main.ts, which is also named as its main file and
  // holds hello_source().
  input.files.push_back(model::FileInput{"main.ts", hello_source()});
  BV_CO_TRY(db::Created made,
            co_await context.state.store->create(owner, std::move(author), std::move(input)));

  // 9.–10. The new vop's screen, with the default token's text shown this once.
  const model::Uuid org_id = context.member.org_id;
  // The audience and history are read back after the create, so the screen shows what the store
  // saved rather than what was asked for.
  BV_CO_TRY(audience::Audience saved,
            co_await audience::read(context.state.store->pool(), org_id, made.vop.id));
  BV_CO_TRY(std::vector<model::HistoryEvent> history,
            co_await context.state.store->history(org_id, made.vop.id));
  // The new vop has only the version just made, so the screen's version list holds that one entry.
  const std::vector<model::Version> versions{made.version};
  std::string body_markup = view::screen(view::ScreenInput{.member = context.member,
                                                           .vop = made.vop,
                                                           .version = made.version,
                                                           .versions = versions,
                                                           .app_domain = context.state.app_domain,
                                                           .audience = saved,
                                                           .history = history,
                                                           .born_token = made.token.token});
  std::string markup;
  // htmx swaps the screen markup into the current page; a plain form post gets the whole document
  // around it.
  if (context.htmx) {
    markup = std::move(body_markup);
  } else {
    markup = co_await full_page(context, std::move(body_markup));
  }
  net::Response response = html_response(201, std::move(markup));
  // The pushed URL uses the stored name, the same way every /ui/vops address names a vop, so a
  // reload after creation lands on this screen.
  response.set_header("hx-push-url", "/ui/vops/" + made.vop.name);
  co_return response;
}

}  // namespace brevant_vops::ui::list_routes
