// The serve job: the environment becomes the process's long-lived objects in one fixed order;
// the first refusal ends start-up, and nothing done before it is undone.
#include <charconv>
#include <limits>

#include <boost/asio/this_coro.hpp>


#include "auth/comms_auth.h"
#include "auth/platform_auth.h"
#include "auth/platform_hosting.h"
#include "boundary/org_boundary.h"
#include "db/migrator.h"
#include "db/pool.h"
#include "db/store.h"
#include "limits/runtime_limits.h"
#include "runtime/process_runtime.h"
#include "runtime/select.h"
#include "secrets/secret_store.h"
#include "store/vop_store.h"
#include "identity/signer.h"
#include "log/log.h"
#include "log/targets.h"
#include "main/jobs.h"
#include "model/decimal.h"
#include "triggers/config.h"
#include "triggers/engine.h"
#include "triggers/request_batch.h"
#include "web/entry.h"
#include "config/env.h"
#include "web/server/server.h"

namespace brevant_vops::cli {

namespace {


// Defaults for the production deployment; `make run` sets local ones.
constexpr std::string_view default_control_host = "vops.brevant.com";
constexpr std::string_view default_app_domain = "brevant.app";
constexpr std::string_view default_auth_domain = "brevant.com";
constexpr std::string_view default_auth_base = "http://127.0.0.1:3800";

// A signed 32-bit decimal with an optional leading '+' or '-' and nothing else; the failure
// texts are the number parser's own.
std::expected<std::int32_t, std::string> parse_i32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  if (auto value = model::parse_decimal<std::int32_t>(text)) return *value;
  if (negative) return std::unexpected("number too small to fit in target type");
  return std::unexpected("number too large to fit in target type");
}

std::unexpected<Failure> stop(const ApiError& error) { return std::unexpected(Failure::from(error)); }
std::unexpected<Failure> stop(std::string text) {
  return std::unexpected(Failure::message(std::move(text)));
}

}  // namespace

boost::asio::awaitable<Outcome> serve(const Cli& cli, web::EventLoops& loops) {
  // 1. Identity signer.
  auto loaded = identity::IdentitySigner::from_env();
  if (!loaded) co_return stop(loaded.error());
  auto signer = std::make_shared<const identity::IdentitySigner>(std::move(*loaded));

  // 2. Authentication base address.
  const std::string auth_base =
      config::env_text("AUTH_VALIDATE_URL").value_or(std::string(default_auth_base));

  // 3. Key separation, before the database is touched.
  if (auto separated = co_await signer->check_platform_separation(auth_base); !separated)
    co_return stop(separated.error());

  // 4. Pool.
  auto pool = co_await db::connect(*cli.database_url);
  if (!pool) co_return std::unexpected(Failure::from(pool.error()));

  // 5. Migrations: the schema is current before any other database access.
  if (auto migrated = co_await db::run_migrations(*pool); !migrated)
    co_return std::unexpected(Failure::from(migrated.error()));

  // 6. Recovery period.
  auto days_text = config::required("VOPS_RECOVERY_DAYS");
  if (!days_text) co_return stop(days_text.error());
  auto recovery_days = parse_i32(*days_text);
  if (!recovery_days) co_return stop(recovery_days.error());
  if (*recovery_days < 1 || *recovery_days > 36500)
    co_return stop("VOPS_RECOVERY_DAYS must be between 1 and 36500");

  // 7. Cookie secrets and the cookie key (the first secret's first 64 bytes, as they are).
  std::vector<std::string> cookie_secrets;
  for (const char* name : {"COOKIE_SECRET", "COOKIE_SECRET_PREVIOUS"})
    if (auto secret = config::env_text(name)) cookie_secrets.push_back(std::move(*secret));
  const auto cookie_key = web::AppState::cookie_key_from(cookie_secrets);

  // 8. Member authenticator.
  auto members = auth::PlatformAuth::create(auth_base, cookie_secrets);
  if (!members) co_return stop(members.error());
  std::shared_ptr<const auth::Auth> authenticator = *members;

  // 9. Messaging-service tokens.
  if (auto comms_key = config::env_text("COMMS_VOPS_SIGNING_KEY_HEX")) {
    auto wrapped = auth::CommsAuth::create(authenticator, *comms_key);
    if (!wrapped) co_return stop(wrapped.error());
    authenticator = *wrapped;
  } else {
    log::warn(log::target::service, "Colleague requests return COLLEAGUE_AUTH_NOT_CONFIGURED.");
  }

  // 10. Callback token.
  auto callback_token = config::required("AUTH_CALLBACK_TOKEN");
  if (!callback_token) co_return stop(callback_token.error());

  // 11. Hosting client: the Store's Hosting and AppState's SsoBridge, one object.
  auto hosting = auth::PlatformHosting::create(auth_base, *callback_token);
  if (!hosting) co_return stop(hosting.error());

  // 12. Vop store: AppState's `vops`, and the supervisor-backed runtime's environment source.
  auto vops = store::VopStore::from_env(*pool);
  if (!vops) co_return stop(vops.error());

  // 13. Runtime: unconfigured (with its warning), or supervisor-backed from the runtime
  // limits; anything else in VOPS_RUNTIME stops start-up.
  using Built = std::expected<std::shared_ptr<runtime::Runtime>, std::string>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto runtime = runtime::from_env([&](limits::RuntimeLimits limits) -> Built {
    auto settings = boundary::BoundaryConfig::from_env();
    if (!settings) return std::unexpected(settings.error());
    auto org_boundary =
        std::make_shared<const boundary::OrgBoundary>(std::move(*settings), *pool, limits);
    auto built = runtime::ProcessPerVopRuntime::create(*pool, org_boundary, *vops, std::move(limits));
    if (!built) return std::unexpected(built.error().body.message);
    // The loop holds the runtime weakly and ends with it; its handle is not kept.
    runtime::ProcessPerVopRuntime::start_maintenance(*built, executor);
    log::warn(log::target::service, "D15 limit defaults and VOPS-2C-D3 secret-output withholding remain provisional.");
    return std::shared_ptr<runtime::Runtime>(*built);
  });
  if (!runtime) co_return stop(runtime.error());

  // 14. Store.
  auto store = std::make_shared<const db::Store>(*pool, *runtime, *hosting, *recovery_days);

  // 15. Hosts, compared byte for byte with normalised hosts: neither trimmed nor lower-cased.
  web::AppState state;
  state.control_host = config::env_text("VOPS_CONTROL_HOST").value_or(std::string(default_control_host));
  state.app_domain = config::env_text("VOPS_APP_DOMAIN").value_or(std::string(default_app_domain));
  state.auth_domain = config::env_text("VOPS_AUTH_DOMAIN").value_or(std::string(default_auth_domain));

  // 16. AppState.
  state.store = store;
  state.auth = authenticator;
  state.identity = signer;
  state.sso = *hosting;
  state.cookie_key = cookie_key;
  state.vops = *vops;
  auto receipts = triggers::request::Batcher::create(*pool, executor);
  state.receipts = receipts;

  // 17. Nothing purges expired data yet, and every start says so.
  log::warn(log::target::service, "Recovery purge is pending ITEM-14; no expired data is destroyed.");

  // 18. Trigger settings.
  auto settings = triggers::Config::from_env();
  if (!settings) co_return stop(settings.error());
  auto trigger_config = std::make_shared<const triggers::Config>(std::move(*settings));
  if (!trigger_config->inbox_token_hex)
    log::warn(log::target::service,
              "Inbox delivery returns INBOX_NOT_CONFIGURED; configure VOPS_INBOX_TOKEN_HEX and the "
              "email worker route.");

  // 19. Trigger engine: its loop starts now, before the listener is bound.
  auto engine_options = triggers::EngineOptions::from_env();
  if (!engine_options) co_return stop(engine_options.error());
  auto engine = std::make_shared<triggers::Engine>(store->clone(), trigger_config, *engine_options);
  // A run lets the vop's secrets catch up before its code starts.
  engine->set_secret_refresh(
      [vop_store = *vops](const db::Store& store, model::Uuid org_id,
                          model::Uuid vop_id) -> boost::asio::awaitable<Result<void>> {
        return vop_store->secrets().refresh(store, org_id, vop_id);
      });
  // Expired inbox attachments leave the object store before their rows do. Without an object
  // store none is set, and the engine reports FILE_STORE_NOT_CONFIGURED for them.
  if (auto files = (*vops)->file_backend()) {
    engine->set_object_delete([files = std::move(*files)](model::Uuid org_id, model::Uuid vop_id,
                                                          std::string key) {
      return files.remove_if_present(org_id, vop_id, std::move(key));
    });
  }
  auto engine_task = triggers::Engine::start(engine, executor);

  // 20. Listener, with the deadlines it holds its peers to.
  auto http_options = web::ServerOptions::from_env();
  if (!http_options) co_return stop(http_options.error());
  auto server = web::Server::bind(loops, cli.port, *http_options);
  if (!server) co_return stop(server.error());

  // SIGINT must already be ours when "listening" is announced: a caller that interrupts as soon
  // as it reads that line would otherwise kill the process instead of draining it.
  auto sigint = web::claim_sigint(executor);

  // 21. Bound: from here on a misconfiguration can no longer stop start-up.
  log::info(log::target::service, "brevant-vops listening", {{"port", cli.port}});

  // 22. Router, with the trigger settings on every request.
  auto handler = web::with_extension<triggers::Config>(web::router(std::move(state)), trigger_config);

  // 23. Serve until SIGINT and the drain are over.
  co_await web::serve_until_sigint(*server, std::move(handler), std::move(sigint));

  // The receipts of the last visits are still in memory: written before the pool closes.
  co_await receipts->drain();

  // 24. The drain is over: stop the engine loop (runs already started finish on their own).
  engine_task.abort();
  co_return Outcome{};
}

}  // namespace brevant_vops::cli
