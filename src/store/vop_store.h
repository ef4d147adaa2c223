#pragma once
// `VopStore`: the service's handle on what a vop owns outside the control-plane tables: its
// own database login, its file area in the object store, its secrets and the environment of
// its processes. Built once at start-up (`from_env`), shared read-only by the application
// state, the supervisor-backed runtime (as its `VopEnvironment`) and the trigger engine; it
// never changes afterwards, so nothing in it is locked.
//
// Each part of the configuration may be absent; the features that need it refuse when they
// are used: no key, 503 SECRETS_NOT_CONFIGURED; no object store, 503
// FILE_STORE_NOT_CONFIGURED; no DATABASE_URL, 503 DB_NOT_CONFIGURED; no public URL, 503
// STORE_PUBLIC_URL_REQUIRED.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/pool.h"
#include "error/result.h"
#include "model/uuid.h"
#include "runtime/environment.h"
#include "secrets/key.h"
#include "secrets/secret_store.h"
#include "store/file_backend.h"

namespace brevant_vops::store {

// A vop's store credential: the prefix, the organisation and the vop as 32 hexadecimal digits
// each, and the base64url HMAC-SHA256 tag under the service key, joined by ".". The router
// recognises a credential by the prefix alone.
inline constexpr std::string_view credential_prefix = "vsc1_";
inline constexpr std::size_t credential_length = 114;

// The credentials of one vop's own database login.
struct Database {
  std::string schema_name;
  std::string role_name;
  std::string password;
};

// Wipes every value (they are secrets in clear text) and empties the map: for whoever is done
// with an environment that `VopStore::read` returned.
void wipe(runtime::Environment& environment);

// 413 STORE_TRANSPORT_LIMIT with details {"max_bytes": bound}: an answer that would exceed
// the bound its caller enforces.
ApiError transport_limit(std::uint64_t bound);

class VopStore final : public runtime::VopEnvironment {
 public:
  // Reads VOPS_SECRET_KEY, VOPS_FILE_URL, VOPS_FILE_TOKEN, VOPS_FILE_BUCKET (default "vops"),
  // DATABASE_URL and VOPS_PUBLIC_URL once; a variable that is unset or not UTF-8 counts as
  // unset, an empty one as set. The first refusal stops start-up: a VOPS_SECRET_KEY that is
  // not a key, only one of VOPS_FILE_URL and VOPS_FILE_TOKEN, an object store that
  // `FileBackend::create` refuses, then a VOPS_PUBLIC_URL that is not an HTTPS origin.
  static Result<std::shared_ptr<const VopStore>> from_env(db::Pool pool);

  // Checks the public URL when there is one: it must parse as an absolute URL (else 400
  // "VOPS_PUBLIC_URL must be an HTTPS origin.") that is https with a host, the path "/" or
  // none, no query, fragment or user information, a port allowed (else 400 "VOPS_PUBLIC_URL
  // must be an HTTPS origin without credentials or a path."). It is kept as given, without
  // its trailing "/".
  static Result<std::shared_ptr<const VopStore>> create(
      db::Pool pool, std::shared_ptr<const secrets::SecretKey> key,
      std::optional<std::string> database_url, std::optional<std::string> public_url,
      std::optional<FileBackend> files);

  const std::optional<std::string>& database_url() const { return database_url_; }
  const std::optional<std::string>& public_url() const { return public_url_; }
  const secrets::SecretStore& secrets() const { return secrets_; }

  // The object-store client, or 503 FILE_STORE_NOT_CONFIGURED.
  Result<FileBackend> file_backend() const;

  // The connect options of a vop's own login: the service's DATABASE_URL (503
  // DB_NOT_CONFIGURED without one, 500 INTERNAL_ERROR when it does not parse) with the vop's
  // role and password in place of the URL's, search_path the vop's schema then pg_catalog,
  // statement_timeout 10 s and lock_timeout 3 s. The client logs no statements.
  Result<db::ConnectOptions> options(const Database& database) const;

  // The vop processes' environment: the vop's set secrets and its attached groups' secrets in
  // clear text, VOP_STORE_URL and VOP_STORE_TOKEN. Reads committed values on a pooled
  // connection; writes and logs nothing. In this order: 503 SECRETS_NOT_CONFIGURED; the
  // database error; 500 INTERNAL_ERROR for a value that does not open; 409
  // SECRET_NAME_CONFLICT for a name from two sources; 503 STORE_PUBLIC_URL_REQUIRED.
  boost::asio::awaitable<Result<runtime::Environment>> read(model::Uuid org_id,
                                                            model::Uuid vop_id) const override;

  // The vop's store credential (always the same text for one key, organisation and vop), or
  // 503 SECRETS_NOT_CONFIGURED.
  Result<std::string> capability(const model::Uuid& org_id, const model::Uuid& vop_id) const;

  // The organisation a presented credential (the text after "Bearer ") was minted for, when
  // it was minted for `vop_id`; 401 INVALID_STORE_CREDENTIAL for anything malformed, foreign
  // or forged, 503 SECRETS_NOT_CONFIGURED without a key. The signature is compared in
  // constant time.
  Result<model::Uuid> verify_capability(std::string_view presented,
                                        const model::Uuid& vop_id) const;

 private:
  VopStore(std::optional<std::string> database_url, std::optional<std::string> public_url,
           std::optional<FileBackend> files, secrets::SecretStore secrets)
      : database_url_(std::move(database_url)),
        public_url_(std::move(public_url)),
        files_(std::move(files)),
        secrets_(std::move(secrets)) {}

  std::optional<std::string> database_url_;
  std::optional<std::string> public_url_;
  std::optional<FileBackend> files_;
  secrets::SecretStore secrets_;
};

}  // namespace brevant_vops::store
