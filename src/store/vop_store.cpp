/*
 * Builds the shared VopStore from its configuration and derives the connect options of a vop's own
 * login. from_env reads the key, object-store and URL variables, refusing a bad key or a half-set
 * object store. It then hands them to create, which checks the public URL and pairs the key with
 * the pool in a SecretStore. options validates the service DATABASE_URL on every call and overlays
 * the vop's role, password, search_path and timeouts.
 */
#include "store/vop_store.h"

#include <libpq-fe.h>

#include <boost/url/parse.hpp>

#include "config/env.h"

namespace brevant_vops::store {

namespace {

// This bucket is used when VOPS_FILE_BUCKET is unset.
constexpr std::string_view default_bucket = "vops";

// The text as given without its trailing "/": an origin written with or without its final
// slash is kept as the same text, and VOP_STORE_URL never has a double slash.
Result<std::string> checked_public_url(const std::string& text) {
  // parse_uri accepts only absolute URIs with a scheme, so a bare host name fails here with the
  // first message.
  auto parsed = boost::urls::parse_uri(text);
  const bool web = parsed && (parsed->scheme_id() == boost::urls::scheme::https ||
                              parsed->scheme_id() == boost::urls::scheme::http);
  // An http or https address without a host does not parse as a browser reads it.
  if (!parsed || (web && (!parsed->has_authority() || parsed->encoded_host().empty())))
    return std::unexpected(ApiError::invalid("VOPS_PUBLIC_URL must be an HTTPS origin."));
  const auto path = parsed->encoded_path();
  // An http origin with a host passes the first check and is refused here with the longer message.
  // An https origin with a port passes. A non-empty path other than "/" is refused.
  if (parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority() ||
      parsed->encoded_host().empty() || (!path.empty() && path != "/") || parsed->has_query() ||
      parsed->has_fragment() || !parsed->encoded_user().empty() ||
      !parsed->encoded_password().empty())
    return std::unexpected(ApiError::invalid(
        "VOPS_PUBLIC_URL must be an HTTPS origin without credentials or a path."));
  // After the checks the text ends with at most one "/", which this loop removes.
  std::string kept = text;
  while (!kept.empty() && kept.back() == '/') kept.pop_back();
  return kept;
}

}  // namespace

ApiError transport_limit(std::uint64_t bound) {
  return ApiError(413, "STORE_TRANSPORT_LIMIT",
                  "This response exceeds the store transport bound. Read a smaller selection.")
      .details({{"max_bytes", bound}});
}

Result<std::shared_ptr<const VopStore>> VopStore::from_env(db::Pool pool) {
  std::shared_ptr<const secrets::SecretKey> key;
  // The hex text is wiped as soon as it has been decoded, whether or not decoding succeeded.
  if (auto hex = config::env_text("VOPS_SECRET_KEY")) {
    auto decoded = secrets::SecretKey::from_hex(*hex);
    secrets::wipe(*hex);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    key = std::make_shared<const secrets::SecretKey>(std::move(*decoded));
  }

  std::optional<FileBackend> files;
  auto file_url = config::env_text("VOPS_FILE_URL");
  auto file_token = config::env_text("VOPS_FILE_TOKEN");
  // Only both variables or neither are accepted. One without the other stops start-up.
  if (file_url.has_value() != file_token.has_value())
    return std::unexpected(ApiError::invalid("Set VOPS_FILE_URL and VOPS_FILE_TOKEN together."));
  if (file_url) {
    auto bucket = config::env_text("VOPS_FILE_BUCKET").value_or(std::string(default_bucket));
    BV_TRY(auto backend, FileBackend::create(*file_url, std::move(*file_token), std::move(bucket)));
    files = std::move(backend);
  }

  // Read again, apart from the command line: a DATABASE_URL given only as an option leaves
  // the vops' own database logins unconfigured.
  auto database_url = config::env_text("DATABASE_URL");
  auto public_url = config::env_text("VOPS_PUBLIC_URL");
  return create(std::move(pool), std::move(key), std::move(database_url), std::move(public_url),
                std::move(files));
}

Result<std::shared_ptr<const VopStore>> VopStore::create(
    db::Pool pool, std::shared_ptr<const secrets::SecretKey> key,
    std::optional<std::string> database_url, std::optional<std::string> public_url,
    std::optional<FileBackend> files) {
  if (public_url) {
    // The checked text, without its trailing "/", replaces the given URL.
    BV_TRY(public_url, checked_public_url(*public_url));
  }
  secrets::SecretStore secrets{std::move(pool), std::move(key)};
  return std::shared_ptr<const VopStore>(new VopStore(
      std::move(database_url), std::move(public_url), std::move(files), std::move(secrets)));
}

Result<FileBackend> VopStore::file_backend() const {
  if (!files_)
    return std::unexpected(ApiError(
        503, "FILE_STORE_NOT_CONFIGURED",
        "Configure the service's brevant-store URL, dedicated storage credential and bucket."));
  return *files_;
}

Result<db::ConnectOptions> VopStore::options(const Database& database) const {
  if (!database_url_)
    return std::unexpected(
        ApiError(503, "DB_NOT_CONFIGURED", "Configure the service database URL."));
  // Only whether it parses matters here; the parser's message may quote the URL's password.
  char* parse_error = nullptr;
  // A URL containing NUL is not given to the parser, since c_str() would cut it short. It counts
  // as unparsable and gives 500.
  PQconninfoOption* parsed = database_url_->find('\0') == std::string::npos
                                 ? PQconninfoParse(database_url_->c_str(), &parse_error)
                                 : nullptr;
  if (parse_error) PQfreemem(parse_error);
  if (!parsed) return std::unexpected(ApiError::internal());
  // The parsed options are freed unused, because this parse only validates the URL.
  PQconninfoFree(parsed);

  db::ConnectOptions options(*database_url_);
  // The vop's role and password take the place of any user and password in the URL.
  options.params = {{"user", database.role_name}, {"password", database.password}};
  // The timeouts are in milliseconds, so 10000 is 10 s and 3000 is 3 s. The vop's schema comes
  // first on search_path, which makes it current_schema() for that login.
  options.settings = {{"search_path", database.schema_name + ",pg_catalog"},
                      {"statement_timeout", "10000"},
                      {"lock_timeout", "3000"}};
  return options;
}

}  // namespace brevant_vops::store
