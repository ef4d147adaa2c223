#pragma once
// Bypass tokens and endpoint secrets as listed (TokenInfo, read from `bypass_tokens`) and as
// returned once when minted (TokenOnce). The digest and the kind are never part of either.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/row.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {

struct TokenInfo {
  Uuid id;
  std::string name;
  Time created_at;
  std::optional<Time> revoked_at;

  static constexpr auto columns() {
    return model::columns(column("id", &TokenInfo::id), column("name", &TokenInfo::name),
                          column("created_at", &TokenInfo::created_at),
                          column("revoked_at", &TokenInfo::revoked_at));
  }

  template <RowLike R>
  static Decoded<TokenInfo> from_row(const R& row) {
    return read_row<TokenInfo>(row);
  }

  bool operator==(const TokenInfo&) const = default;
};

// Built only by the operations that mint a token; its text is shown in that one reply and
// never stored. Move-only, so the text is not copied around by accident.
struct TokenOnce {
  Uuid id;
  std::string name;
  Time created_at;
  std::optional<Time> revoked_at;
  std::string token;

  TokenOnce() = default;
  TokenOnce(TokenInfo info, std::string token)
      : id(info.id),
        name(std::move(info.name)),
        created_at(info.created_at),
        revoked_at(info.revoked_at),
        token(std::move(token)) {}
  TokenOnce(TokenOnce&&) = default;
  TokenOnce& operator=(TokenOnce&&) = default;
  TokenOnce(const TokenOnce&) = delete;
  TokenOnce& operator=(const TokenOnce&) = delete;
};

void to_json(nlohmann::json& j, const TokenInfo& token);
void to_json(nlohmann::json& j, const TokenOnce& token);

}  // namespace brevant_vops::model
