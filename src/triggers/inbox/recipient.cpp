// From the envelope recipient the e-mail worker names to the vop it addresses.
#include "db/store_rows.h"
#include "model/mail.h"
#include "triggers/engine.h"

namespace brevant_vops::triggers {

namespace {

// query_opt expects at most one vop for an org slug and name pair.
constexpr std::string_view SELECT_VOP_BY_ADDRESS =
    "SELECT k.* FROM vops k JOIN orgs o ON o.id=k.org_id WHERE o.slug=$1 AND k.name=$2";

// Lowercase only, so an address with capitals is refused rather than folded.
bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1 to 63 bytes of a-z, 0-9 and "-", beginning and ending with a letter or digit.
bool label(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  if (!letter_or_digit(text.front()) || !letter_or_digit(text.back())) return false;
  for (char c : text)
    if (!letter_or_digit(c) && c != '-') return false;
  return true;
}

ApiError not_canonical() { return ApiError::invalid("Supply a canonical vop inbox recipient."); }

}  // namespace

// Splits at the first '@' into name and host. The host must be slug + "." + mail_domain. Because
// label refuses '.', the slug is exactly one label, and a second '@' also fails. Example:
// "build@acme." followed by the mail domain gives name build and slug acme.
boost::asio::awaitable<Result<model::Vop>> Engine::recipient(std::string address) const {
  const auto at = address.find('@');
  if (at == std::string::npos) co_return std::unexpected(not_canonical());
  const std::string_view name = std::string_view(address).substr(0, at);
  std::string_view host = std::string_view(address).substr(at + 1);
  const std::string ending = "." + std::string(model::mail_domain);
  if (!host.ends_with(ending)) co_return std::unexpected(not_canonical());
  const std::string_view slug = host.substr(0, host.size() - ending.size());
  if (!label(slug) || !label(name)) co_return std::unexpected(not_canonical());
  auto pool = store_.pool();
  BV_CO_TRY(auto row, co_await pool.query_opt(SELECT_VOP_BY_ADDRESS, std::string(slug),
                                              std::string(name)));
  // A well-formed address for an unknown org or vop is reported as missing, not as non-canonical.
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return db::record<model::Vop>(*row);
}

}  // namespace brevant_vops::triggers
