/*
 * Checks, canonicalises and matches the entries of a vop's invited list. `canonical` trims and
 * ASCII-lowercases an entry, then tries, in order, a non-nil UUID, an `@`-prefixed domain, an
 * email address and finally a bare domain, which gains a leading `@`. `canonical_invites` runs
 * every submitted entry through it and returns the sorted set. `admits` later compares a member's
 * id, lowercased email and `@domain` against those stored strings, so a match depends on both
 * sides being in this same canonical form.
 */
#include "audience/audience.h"

#include <algorithm>
#include <set>
#include <utility>

#include "db/error.h"
#include "model/text.h"

namespace brevant_vops::audience {

namespace {

// The aliases give exactly the column names `from_row` reads, and the `deleted_at` filter makes a
// deleted vop look the same as an unknown one.
constexpr std::string_view READ_AUDIENCE =
    "SELECT audience, audience_invited AS invited, audience_revision AS revision FROM vops "
    "WHERE org_id=$1 AND id=$2 AND deleted_at IS NULL";

// The printable specials a local part may hold besides letters, digits and dots; the asterisk
// is refused before this list is consulted, so "*" never matches a wildcard.
constexpr std::string_view LOCAL_SPECIALS = "!#$%&'*+-/=?^_`{|}~";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Rejects dots at either end and doubled dots: "a..b" and ".a" fail, "a.b+c" passes.
bool local_part_valid(std::string_view local) {
  if (local.empty() || local.front() == '.' || local.back() == '.') return false;
  if (local.find('*') != std::string_view::npos) return false;
  if (local.find("..") != std::string_view::npos) return false;
  return std::all_of(local.begin(), local.end(), [](char c) {
    return ascii_alnum(c) || c == '.' || LOCAL_SPECIALS.find(c) != std::string_view::npos;
  });
}

// One entry in canonical form, or nothing when it fits none of the three forms.
std::optional<std::string> canonical(std::string_view submitted) {
  std::string text = ascii_lower(model::text::trim(submitted));
  if (auto id = model::Uuid::parse(text)) {
    if (id->is_nil()) return std::nullopt;
    return id->str();
  }
  if (!text.empty() && text.front() == '@') {
    if (!domain_valid(std::string_view(text).substr(1))) return std::nullopt;
    return text;
  }
  if (auto at = text.find('@'); at != std::string::npos) {
    std::string_view view = text;
    if (!local_part_valid(view.substr(0, at)) || !domain_valid(view.substr(at + 1)))
      return std::nullopt;
    return text;
  }
  // "example.com" becomes "@example.com", the same string as the `@`-prefixed form, so the two
  // spellings count as a duplicate.
  if (!domain_valid(text)) return std::nullopt;
  return "@" + text;
}

}  // namespace

std::string_view to_string(Mode mode) {
  switch (mode) {
    case Mode::members:
      return "members";
    case Mode::invited:
      return "invited";
    case Mode::public_:
      return "public";
  }
  // Reached only for a value outside the three enumerators.
  return "members";
}

std::optional<Mode> mode_from(std::string_view text) {
  if (text == "members") return Mode::members;
  if (text == "invited") return Mode::invited;
  if (text == "public") return Mode::public_;
  return std::nullopt;
}

bool Audience::admits(const auth::Member& member, const model::Uuid& org_id) const {
  if (member.org_id != org_id) return false;
  std::vector<std::string> candidates{member.member_id.str(), ascii_lower(member.email)};
  if (auto at = candidates[1].rfind('@'); at != std::string::npos)
    candidates.push_back(candidates[1].substr(at));
  return std::any_of(invited.begin(), invited.end(), [&](const std::string& entry) {
    return std::find(candidates.begin(), candidates.end(), entry) != candidates.end();
  });
}

bool Audience::widens(Mode mode, const std::vector<std::string>& list) const {
  // Relies on the declaration order members < invited < public_.
  if (mode > audience) return true;
  // An empty saved invited list admits no one, so any non-empty list widens it. Otherwise the list
  // widens only if some entry is absent from the saved one; dropping entries never counts as
  // widening.
  if (mode == Mode::invited && audience == Mode::invited && !list.empty()) {
    if (invited.empty()) return true;
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
      return std::find(invited.begin(), invited.end(), entry) == invited.end();
    });
  }
  return false;
}

Result<Audience> Audience::from_row(const db::Row& row) {
  BV_TRY(std::string text, row.try_get<std::string>("audience"));
  BV_TRY(nlohmann::json list, row.try_get<nlohmann::json>("invited"));
  BV_TRY(std::int64_t revision, row.try_get<std::int64_t>("revision"));
  auto mode = mode_from(text);
  if (!mode) {
    return std::unexpected(ApiError::from(
        DatabaseFailure{{}, "invalid value " + nlohmann::json(text).dump() + " for enum Mode"}));
  }
  Audience out{*mode, {}, revision};
  // A list that is not an array, or that holds a non-text entry, is treated as a database decoding
  // failure. Entries are kept in their stored order.
  if (!list.is_array())
    return std::unexpected(ApiError::from(DatabaseFailure{{}, "invited is not an array"}));
  for (const auto& entry : list) {
    if (!entry.is_string())
      return std::unexpected(ApiError::from(DatabaseFailure{{}, "invited entry is not text"}));
    out.invited.push_back(entry.get<std::string>());
  }
  return out;
}

void to_json(nlohmann::json& j, const Audience& audience) {
  j = nlohmann::json{{"audience", std::string(to_string(audience.audience))},
                     {"invited", audience.invited},
                     {"revision", audience.revision}};
}

boost::asio::awaitable<Result<Audience>> read(db::Pool pool, model::Uuid org_id,
                                              model::Uuid vop_id) {
  BV_CO_TRY(auto row, co_await pool.query_opt(READ_AUDIENCE, org_id, vop_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return Audience::from_row(*row);
}

Result<std::vector<std::string>> canonical_invites(const std::vector<std::string>& submitted) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < submitted.size(); ++i) {
    auto entry = canonical(submitted[i]);
    if (!entry) return std::unexpected(invalid_invitee(i));
    if (!seen.insert(std::move(*entry)).second) {
      return std::unexpected(
          ApiError(422, "DUPLICATE_INVITEE",
                   "Remove the repeated invited entry; email and domain matches ignore ASCII "
                   "case.")
              .details({{"entry", i + 1}}));
    }
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

bool domain_valid(std::string_view domain) {
  // A single-label name such as "localhost" fails here. The loop checks each label and returns at
  // the last one, so "a-b.io" passes while "a." fails on its empty final label.
  if (domain.size() > 253 || domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(),
                     [&](char c) { return lower_alnum(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Adds 1 to the zero-based index to report the 1-based entry.
ApiError invalid_invitee(std::size_t index) {
  return ApiError(422, "INVALID_INVITEE",
                  "Use a member UUID, a simple email address or a mail domain. Wildcards and "
                  "subdomain matching are not supported.")
      .details({{"entry", index + 1}});
}

}  // namespace brevant_vops::audience
