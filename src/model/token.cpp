/*
 * Writes both token shapes as JSON: TokenInfo through the shared column writer, and TokenOnce by
 * hand so that its token text, which has no column, joins the listed fields.
 */
#include "model/token.h"

#include "model/columns_json.h"

namespace brevant_vops::model {

void to_json(nlohmann::json& j, const TokenInfo& token) { j = detail::columns_json(token); }

void to_json(nlohmann::json& j, const TokenOnce& token) {
  j = nlohmann::json{{"created_at", detail::json_value(token.created_at)},
                     {"id", detail::json_value(token.id)},
                     {"name", token.name},
                     {"revoked_at", detail::json_value(token.revoked_at)},
                     {"token", token.token}};
}

}  // namespace brevant_vops::model
