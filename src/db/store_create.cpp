// Creating a vop: validation, the organisation row, the creation transaction, the address
// reservation and the commit, in that order.
#include <fmt/format.h>

#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"
#include "log/log.h"
#include "log/targets.h"
#include "model/validate.h"

namespace brevant_vops::db {

namespace {

constexpr std::string_view INSERT_ORG =
    "INSERT INTO orgs(id,slug) VALUES ($1,$2) ON CONFLICT(id) DO NOTHING";
constexpr std::string_view INSERT_VOP =
    "INSERT INTO vops(id,org_id,owner_member_id,name,main_file) VALUES ($1,$2,$3,$4,$5) "
    "RETURNING *";
constexpr std::string_view INSERT_REQUEST_TRIGGER =
    "INSERT INTO triggers(id,org_id,vop_id,file_path,kind,author_kind,author_id,client) "
    "VALUES($1,$2,$3,$4,'request',$5,$6,$7) RETURNING *";
constexpr std::string_view SELECT_NAME_HOLDER =
    "SELECT deleted_at FROM vops WHERE org_id=$1 AND name=$2";


}  // namespace

Result<NewVop> new_vop(model::CreateVop body) {
  if (!model::valid_label(body.name))
    return std::unexpected(
        ApiError::invalid("Choose a lowercase DNS label of 1–63 characters for the vop name."));
  if (body.audience && *body.audience != "members")
    return std::unexpected(ApiError::not_in_item2("public or invited audience"));
  BV_TRY(auto files, model::file_set(std::move(body.files), body.main_file));
  return NewVop{std::move(body.name), std::move(body.main_file), std::move(files)};
}

boost::asio::awaitable<Result<Created>> Store::create(Owner owner, model::Author author,
                                                      model::CreateVop body) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY(auto input, new_vop(std::move(body)));
  BV_CO_TRY_VOID(co_await prepare_create(owner.slug, owner.org_id));
  BV_CO_TRY(auto tx, co_await this->tx(owner.org_id));
  BV_CO_TRY(auto created, co_await create_in(tx, owner, author, std::move(input)));
  BV_CO_TRY_VOID(co_await commit_create(std::move(tx), created.vop, owner.org_id));
  co_return std::move(created);
}

boost::asio::awaitable<Result<void>> Store::prepare_create(std::string slug,
                                                           model::Uuid org_id) const {
  BV_CO_TRY_VOID(co_await record_org(slug, org_id));
  BV_CO_TRY(auto row, co_await pool_.query_one(SELECT_ORG_SLUG, org_id));
  BV_CO_TRY(auto recorded, row.try_get<std::string>("slug"));
  if (recorded != slug)
    co_return std::unexpected(ApiError(409, "ORG_ROUTE_CHANGED",
                                       "The organisation slug changed. Reconcile its reserved "
                                       "vop addresses before creating another vop."));
  co_return co_await runtime_->prepare_org(org_id);
}

boost::asio::awaitable<Result<void>> Store::record_org(std::string slug,
                                                       model::Uuid org_id) const {
  // Two first writes of one new organisation can both pass the id check before either row is
  // in the id index; the later one then meets the earlier one's row in the slug index, waits
  // for it to commit and fails there, although the row it met is the very row it meant to
  // write. A unique violation here is only raised once the row met has committed (the id is the
  // arbiter, so the slug is the only key that can raise one), so one more attempt decides it:
  // the id check now sees the committed row and leaves it, or the slug really belongs to
  // another organisation and the same violation is refused as before.
  auto done = co_await pool_.execute(INSERT_ORG, org_id, slug);
  if (!done && done.error().unique_violation())
    done = co_await pool_.execute(INSERT_ORG, org_id, slug);
  if (!done) co_return std::unexpected(done.error().api());
  co_return ok();
}

boost::asio::awaitable<Result<Created>> Store::create_in(Transaction& tx, const Owner& owner,
                                                         const model::Author& author,
                                                         NewVop input) const {
  BV_CO_TRY_VOID(co_await admit_vop(tx, owner.org_id));
  BV_CO_TRY(auto vop_row, co_await tx.query_one(INSERT_VOP, model::Uuid::v4(), owner.org_id,
                                                owner.member_id, input.name, input.main_file));
  BV_CO_TRY(auto vop, record<model::Vop>(vop_row));
  BV_CO_TRY_VOID(co_await replace_files(tx, vop, input.files));
  BV_CO_TRY(auto version, co_await insert_version(tx, vop, author, input.files, 1, std::nullopt));
  BV_CO_TRY(auto trigger_row,
            co_await tx.query_one(INSERT_REQUEST_TRIGGER, model::Uuid::v4(), vop.org_id, vop.id,
                                  vop.main_file, std::string(model::to_string(author.kind)),
                                  author.id, author.client));
  BV_CO_TRY(auto trigger, record<model::Trigger>(trigger_row));
  BV_CO_TRY(auto token, co_await insert_token(tx, vop, "default", author));
  nlohmann::json created = {{"name", vop.name}};
  BV_CO_TRY_VOID(co_await event(tx, vop, author, "vop.created", std::move(created)));
  nlohmann::json audience = {{"from", nullptr}, {"to", "members"}};
  BV_CO_TRY_VOID(co_await event(tx, vop, author, "audience.changed", std::move(audience)));
  nlohmann::json trigger_created = {{"enabled", true},
                                    {"file_path", trigger.file_path},
                                    {"kind", "request"},
                                    {"trigger_id", trigger.id.str()}};
  BV_CO_TRY_VOID(co_await event(tx, vop, author, "trigger.created", std::move(trigger_created)));
  BV_CO_TRY(auto published, co_await publish(tx, vop, version));
  co_return Created{std::move(published), std::move(version), std::move(token)};
}

boost::asio::awaitable<Result<void>> Store::commit_create(OrgTx tx, model::Vop vop,
                                                          model::Uuid org_id) const {
  // Dropping the transaction on a refusal rolls the whole creation back.
  BV_CO_TRY_VOID(co_await hosting_->reserve(org_id, vop.name, vop.id));
  if (auto done = co_await tx.commit(); !done) {
    // The failure's own text may quote row data; its SQLSTATE tells the operator enough.
    log::error(
        log::target::db,
        "the vop was not created but its address is already reserved — that address is "
        "now spent; release it in brevant-auth if it must be reusable",
        {{"org_id", org_id.str()},
         {"vop_id", vop.id.str()},
         {"name", vop.name},
         {"error", fmt::format("database error (SQLSTATE {})", done.error().sqlstate_or_none())}});
    co_return std::unexpected(done.error().api());
  }
  co_await runtime_->committed(org_id);
  co_return ok();
}

boost::asio::awaitable<Result<std::optional<auth::Held::Kind>>> Store::name_held(
    Transaction& tx, model::Uuid org_id, std::string name) const {
  using Kind = auth::Held::Kind;
  BV_CO_TRY(auto row, co_await tx.query_opt(SELECT_NAME_HOLDER, org_id, name));
  if (!row) co_return std::optional<Kind>{};
  BV_CO_TRY(auto deleted_at, row->try_get<std::optional<model::Time>>("deleted_at"));
  co_return std::optional<Kind>(deleted_at ? Kind::deleted_vop : Kind::vop);
}

}  // namespace brevant_vops::db
