#pragma once
// What a handler of the control API receives once the control router has chosen it: the
// request with its body still unread, and everything the router settled on the way (who calls,
// for which organisation and vop, and the author of a write). A handler answers a response or
// an ApiError; the router returns either unchanged.
//
//   boost::asio::awaitable<Result<Response>> one_vop(OrgCall call) {
//     BV_CO_TRY(model::Vop vop, co_await call.state.store->get(call.org_id, *call.vop_id));
//     …
//   }
//
// A handler that writes takes `call.require_author()`; one that reads a body does so after it
// has used the path and the query, so the refusal order of its route holds.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "error/result.h"
#include "model/author.h"
#include "model/uuid.h"
#include "web/app_state.h"
#include "web/message.h"

namespace brevant_vops::triggers {
struct Config;
}

namespace brevant_vops::web {

// Path segments, undecoded.
using Segments = std::vector<std::string>;

// Who calls an organisation route: a member or a colleague (the principal), or a read-only
// service capability, which reaches only the runs list.
using OrgCaller = std::variant<auth::Member, auth::Colleague, auth::ServiceCap>;

// One call of an organisation route, `/v1/orgs/{org}/{rest…}`.
struct OrgCall {
  const AppState& state;
  Request request;
  // As request entry resolved it; `host_org` only on an organisation host.
  std::string host;
  std::optional<std::string> host_org;
  // {org} of the path. For a member it equals the member's organisation; for a colleague the
  // colleague's own dispatcher compares it.
  model::Uuid org_id;
  OrgCaller caller;
  // A member's write only; reads and other callers carry none.
  std::optional<model::Author> author;
  // The segments after {org}.
  Segments rest;
  // {vop} and {id} of the route's pattern, parsed when the route was taken.
  std::optional<model::Uuid> vop_id;
  std::optional<model::Uuid> id;
  // The trigger settings the request carries (or their defaults).
  std::shared_ptr<const triggers::Config> config;

  // The member, or null for a colleague or a service capability.
  const auth::Member* member() const { return std::get_if<auth::Member>(&caller); }
  // The author of a write, or 401 SESSION_REQUIRED when the router built none.
  Result<model::Author> require_author() const;
};

// One call of a per-vop resource (database, files, export, secrets, secret groups of a vop),
// reached through `/v1/vops/{vop}/…` or `/v1/orgs/{org}/vops/{vop}/…`.
struct ResourceCall {
  const AppState& state;
  Request request;
  // The segments after {vop}: the resource name first ("db", "store", …).
  Segments rest;
  model::Uuid org_id;
  model::Uuid vop_id;
  // A member's write only; the vop's own store credential never carries one.
  std::optional<model::Author> author;
};

using OrgHandler = boost::asio::awaitable<Result<Response>> (*)(OrgCall call);
using ResourceHandler = boost::asio::awaitable<Result<Response>> (*)(ResourceCall call);

// The live vop of the call ({org}, {vop}) must exist: Store::get, 404 otherwise.
boost::asio::awaitable<Result<void>> require_live_vop(const OrgCall& call);

// The per-vop resources reached through an organisation route: the vop must be live, then
// `Resource` answers with the segments from the resource name on.
template <ResourceHandler Resource>
boost::asio::awaitable<Result<Response>> org_resource(OrgCall call) {
  BV_CO_TRY_VOID(co_await require_live_vop(call));
  // Built as a local: g++ 12 destroys a braced temporary inside co_await twice.
  ResourceCall resource{call.state, std::move(call.request),
                        Segments(call.rest.begin() + 2, call.rest.end()), call.org_id,
                        *call.vop_id, std::move(call.author)};
  co_return co_await Resource(std::move(resource));
}

// The organisation's secret groups: before a creation (POST of exactly "secret-groups") the
// organisation's row is recorded under the member's slug, which the groups refer to; then
// `Groups` answers every method. An existing row is left as it is.
boost::asio::awaitable<Result<void>> record_org_for_groups(const OrgCall& call);

template <OrgHandler Groups>
boost::asio::awaitable<Result<Response>> secret_groups(OrgCall call) {
  BV_CO_TRY_VOID(co_await record_org_for_groups(call));
  co_return co_await Groups(std::move(call));
}

}  // namespace brevant_vops::web
