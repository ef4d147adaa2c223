// Saving, publishing and restoring versions. A version goes live inside the transaction that
// holds the vop's row lock: the version is inserted, the runtime deploys it, and the vop moves
// to it only when the runtime answers with exactly that version's id.
#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"

namespace brevant_vops::db {

namespace {

constexpr std::string_view DELETE_FILES = "DELETE FROM files WHERE org_id=$1 AND vop_id=$2";
constexpr std::string_view INSERT_FILE =
    "INSERT INTO files(org_id,vop_id,path,content) VALUES($1,$2,$3,$4)";
// $7 is the old main file path: only request triggers that pointed at it are moved to the new main
// file, with the saving author recorded.
constexpr std::string_view MOVE_REQUEST_TRIGGER =
    "UPDATE triggers SET file_path=$3,author_kind=$4,author_id=$5,client=$6,updated_at=now() "
    "WHERE org_id=$1 AND vop_id=$2 AND kind='request' AND file_path=$7";
// COALESCE turns the empty MAX of a vop's first version into 0, so the first sequence is 1.
// Callers hold the vop's row lock first, so two saves of one vop do not read the same maximum.
constexpr std::string_view NEXT_SEQUENCE =
    "SELECT COALESCE(MAX(sequence),0)+1 FROM versions WHERE org_id=$1 AND vop_id=$2";
constexpr std::string_view INSERT_VERSION =
    "INSERT INTO versions(id,org_id,vop_id,sequence,main_file,files,author_kind,author_id,"
    "client,author_label,restored_from) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) RETURNING *";
constexpr std::string_view POINT_VOP_AT_VERSION =
    "UPDATE vops SET current_version_id=$3,main_file=$4,updated_at=now() WHERE org_id=$1 AND "
    "id=$2 RETURNING *";
constexpr std::string_view SELECT_VERSION_OF_VOP =
    "SELECT * FROM versions WHERE org_id=$1 AND vop_id=$2 AND id=$3";

}  // namespace

// A vop with no current version never matches, so saving against it is always a 409. The conflict
// details carry the current id (null when there is none) and the id that was supplied.
Result<void> check_base(const model::Vop& vop, const model::Uuid& base_version_id) {
  if (vop.current_version_id && *vop.current_version_id == base_version_id) return ok();
  return std::unexpected(
      ApiError(409, "VERSION_CONFLICT",
               "This vop changed since you read it. Review the current version before saving.")
          .details({{"current_version_id", model::id_or_null(vop.current_version_id)},
                    {"supplied_version_id", base_version_id.str()}}));
}

// The file set is complete, not a change list. Every stored file of the vop is deleted, then each
// path is inserted again, so a path left out of `files` disappears.
boost::asio::awaitable<Result<void>> replace_files(Transaction& tx, const model::Vop& vop,
                                                   const model::FileSet& files) {
  BV_CO_TRY_VOID(co_await tx.execute(DELETE_FILES, vop.org_id, vop.id));
  for (const auto& [path, content] : files)
    BV_CO_TRY_VOID(co_await tx.execute(INSERT_FILE, vop.org_id, vop.id, path, content));
  co_return ok();
}

boost::asio::awaitable<Result<model::Version>> insert_version(
    Transaction& tx, const model::Vop& vop, const model::Author& author,
    const model::FileSet& files, std::int64_t sequence, std::optional<model::Uuid> restored_from) {
  // The version takes main_file from `vop`, which save_locked has already set to the new main
  // file. restored_from is null for a plain save.
  BV_CO_TRY(auto row, co_await tx.query_one(INSERT_VERSION, model::Uuid::v4(), vop.org_id, vop.id,
                                            sequence, vop.main_file, model::file_set_json(files),
                                            std::string(model::to_string(author.kind)), author.id,
                                            author.client, author.label, restored_from));
  BV_CO_TRY(auto version, record<model::Version>(row));
  nlohmann::json details = {{"restored_from", model::id_or_null(restored_from)},
                            {"version_id", version.id.str()}};
  BV_CO_TRY_VOID(co_await event(
      tx, vop, author, restored_from ? "version.restored" : "version.saved", std::move(details)));
  co_return version;
}

boost::asio::awaitable<Result<model::Vop>> Store::publish(Transaction& tx, const model::Vop& vop,
                                                          const model::Version& version) const {
  // Deploys before the vop points at the version. On any error here the transaction is dropped
  // uncommitted, so the inserted version, the files and the history event roll back with it.
  BV_CO_TRY(auto ready, co_await runtime_->deploy(vop, version));
  if (ready.version_id != version.id)
    co_return std::unexpected(
        ApiError(502, "RUNTIME_VERSION_MISMATCH",
                 "The runtime prepared a different version. The save was not published."));
  // Runs only after the runtime confirmed this version's id, inside the transaction that still
  // holds the vop lock.
  BV_CO_TRY(auto row, co_await tx.query_one(POINT_VOP_AT_VERSION, vop.org_id, vop.id, version.id,
                                            version.main_file));
  co_return record<model::Vop>(row);
}

boost::asio::awaitable<Result<model::Version>> Store::save_locked(
    Transaction& tx, model::Vop vop, std::string main_file, model::FileSet files,
    const model::Author& author, std::optional<model::Uuid> restored_from) const {
  // The old main file is kept before it is overwritten, because both the trigger update and the
  // trigger.changed event need to know what it was.
  const std::string old_main = vop.main_file;
  vop.main_file = std::move(main_file);
  BV_CO_TRY_VOID(co_await replace_files(tx, vop, files));
  if (vop.main_file != old_main) {
    BV_CO_TRY_VOID(co_await tx.execute(MOVE_REQUEST_TRIGGER, vop.org_id, vop.id, vop.main_file,
                                       std::string(model::to_string(author.kind)), author.id,
                                       author.client, old_main));
    nlohmann::json details = {{"from_file", old_main}, {"to_file", vop.main_file}};
    BV_CO_TRY_VOID(co_await event(tx, vop, author, "trigger.changed", std::move(details)));
  }
  BV_CO_TRY(auto row, co_await tx.query_one(NEXT_SEQUENCE, vop.org_id, vop.id));
  BV_CO_TRY(auto sequence, row.try_get<std::int64_t>(0));
  // The version is inserted before publish so the runtime is given a version that already has its
  // id and sequence.
  BV_CO_TRY(auto version, co_await insert_version(tx, vop, author, files, sequence, restored_from));
  // The vop row returned by publish is discarded; the caller receives only the new version.
  BV_CO_TRY_VOID(co_await publish(tx, vop, version));
  co_return version;
}

boost::asio::awaitable<Result<model::Version>> Store::save(model::Uuid org_id, model::Uuid vop_id,
                                                           model::Author author,
                                                           model::SaveFiles body) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY(auto tx, co_await this->tx(org_id));
  BV_CO_TRY(auto vop, co_await lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY_VOID(check_base(vop, body.base_version_id));
  // Without a main_file in the body, the vop keeps its current main file.
  std::string main_file = body.main_file ? std::move(*body.main_file) : vop.main_file;
  BV_CO_TRY(auto files, model::file_set(std::move(body.files), main_file));
  BV_CO_TRY(auto version, co_await save_locked(tx, std::move(vop), std::move(main_file),
                                               std::move(files), author, std::nullopt));
  // committed() is awaited only after the commit succeeds, and the version is returned regardless
  // of what it does.
  BV_CO_TRY_VOID(co_await tx.commit());
  co_await runtime_->committed(org_id);
  co_return version;
}

boost::asio::awaitable<Result<model::Version>> Store::restore_version(model::Uuid org_id,
                                                                      model::Uuid vop_id,
                                                                      model::Uuid version_id,
                                                                      model::Uuid base_version_id,
                                                                      model::Author author) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY(auto tx, co_await this->tx(org_id));
  BV_CO_TRY(auto vop, co_await lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY_VOID(check_base(vop, base_version_id));
  // The version is looked up by org, vop and id, so an id belonging to another vop reads as
  // missing.
  BV_CO_TRY(auto row, co_await tx->query_opt(SELECT_VERSION_OF_VOP, org_id, vop_id, version_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto restored, record<model::Version>(*row));
  // Restoring never moves the pointer back to the old version. It saves the old version's main
  // file and files as a new version with the next sequence, recording restored.id as its origin.
  BV_CO_TRY(auto version, co_await save_locked(tx, std::move(vop), std::move(restored.main_file),
                                               std::move(restored.files), author, restored.id));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_await runtime_->committed(org_id);
  co_return version;
}

}  // namespace brevant_vops::db
