// Bypass tokens and endpoint secrets: names, text forms, digests, the per-vop bound, and the
// separation of the two kinds in one table.
#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "db/store_tokens.h"
#include "endpoints/encoding.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

// Lowercase two-digit hex per byte, 64 characters for 32 bytes. This matches the text Postgres
// encode(..., 'hex') gives for token_hash.
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A fixed, repeatable key so a test can derive the same secret again. Products past 255 wrap
// through the uint8 cast.
endpoints::EndpointKey test_key() {
  endpoints::EndpointKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i)
    key.bytes[i] = static_cast<std::uint8_t>(i * 7);
  return key;
}

// Adds readers for a token row's stored digest and for history counts of one event kind.
class StoreTokensTest : public StoreTest {
 protected:
  // Empty when no row has the id.
  std::string stored_hash(const model::Uuid& id) {
    return scalar("SELECT encode(token_hash, 'hex') FROM bypass_tokens WHERE id = '" + id.str() +
                  "'")
        .value_or("");
  }
  long events(const model::Uuid& vop_id, const std::string& kind) {
    return count("SELECT count(*) FROM history_events WHERE vop_id = '" + vop_id.str() +
                 "' AND kind = '" + kind + "'");
  }
};

// Edges of the rule: 64 characters pass and 65 fail. The empty name, a space, non-ASCII bytes, a
// slash and a tab all fail. Every refusal carries the same message.
TEST_F(StoreTokensTest, TokenNamesFollowOneRule) {
  const std::string message =
      "Token names must be 1–64 ASCII letters, digits, dots, underscores or hyphens.";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true},  {"A.b_c-9", true}, {"x", true},
      {std::string(65, 'a'), false}, {"", false},       {"two words", false},
      {"caf\xc3\xa9", false},        {"slash/", false}, {"tab\t", false},
  };
  for (const auto& c : cases) {
    auto got = db::validate_token_name(c.name);
    EXPECT_EQ(got.has_value(), c.ok) << "'" << c.name << "'";
    if (!got) {
      EXPECT_EQ(got.error(), ApiError::invalid(message)) << "'" << c.name << "'";
    }
  }
}

TEST_F(StoreTokensTest, MintRevokeAndListBypassTokens) {
  auto owner = new_owner();
  auto c = create(owner);
  auto ci = run(store.mint(owner.org_id, c.vop.id, "ci", author));
  ASSERT_TRUE(ci) << ci.error().debug();
  // The token has 47 characters, starts with the bypass prefix and has no '=' padding.
  EXPECT_EQ(ci->token.size(), 47u);
  EXPECT_TRUE(ci->token.starts_with(db::bypass_token_prefix));
  EXPECT_EQ(ci->token.find('='), std::string::npos);
  // Only the SHA-256 of the token text is stored, and it is compared here as hex.
  EXPECT_EQ(stored_hash(ci->id), hex(endpoints::sha256(ci->token)));
  EXPECT_NE(ci->token, c.token.token);
  // Two mint events: one written when the vop was created with its default token, one for "ci".
  EXPECT_EQ(events(c.vop.id, "bypass_token.minted"), 2);

  // The same active name is refused with 409 and nothing is recorded.
  auto twice = run(store.mint(owner.org_id, c.vop.id, "ci", author));
  ASSERT_FALSE(twice);
  EXPECT_EQ(brief(twice.error()), "409 ALREADY_EXISTS This name or record is already reserved.");
  EXPECT_EQ(events(c.vop.id, "bypass_token.minted"), 2) << "a refused mint records nothing";

  auto first = run(store.revoke(owner.org_id, c.vop.id, ci->id, author));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->revoked_at);
  // Revoking twice succeeds and keeps the first time, but each call writes its own revoked event.
  auto second = run(store.revoke(owner.org_id, c.vop.id, ci->id, author));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revoked_at, first->revoked_at) << "revocation keeps its first time";
  EXPECT_EQ(events(c.vop.id, "bypass_token.revoked"), 2);

  auto again = run(store.mint(owner.org_id, c.vop.id, "ci", author));
  ASSERT_TRUE(again) << "a revoked token frees its name";

  // Revoked tokens stay listed. The order is the order of minting: the default, then ci, then its
  // successor.
  auto listed = run(store.tokens(owner.org_id, c.vop.id)).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "default");
  EXPECT_EQ(listed[1].id, ci->id);
  EXPECT_EQ(listed[1].revoked_at, first->revoked_at);
  EXPECT_EQ(listed[2].id, again->id);

  EXPECT_EQ(run(store.revoke(owner.org_id, c.vop.id, model::Uuid::v4(), author)).error(),
            ApiError::missing());
  auto other = create(owner);
  // The token exists, but under another vop, so revoking it there is not found.
  EXPECT_EQ(run(store.revoke(owner.org_id, other.vop.id, again->id, author)).error(),
            ApiError::missing())
      << "a token of another vop";
  EXPECT_EQ(run(store.mint(owner.org_id, c.vop.id, "bad name", author)).error().status, 400);
}

TEST_F(StoreTokensTest, DeletedVopsHaveNoTokenOperations) {
  auto owner = new_owner();
  auto c = create(owner);
  // Soft-deletes the vop while it can still be recovered.
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      c.vop.id.str() + "'");
  EXPECT_EQ(run(store.mint(owner.org_id, c.vop.id, "x", author)).error(), ApiError::missing());
  EXPECT_EQ(run(store.revoke(owner.org_id, c.vop.id, c.token.id, author)).error(),
            ApiError::missing());
  EXPECT_EQ(run(store.tokens(owner.org_id, c.vop.id)).error(), ApiError::missing());
  EXPECT_EQ(run(store.endpoint_secrets(owner.org_id, c.vop.id)).error(), ApiError::missing());
  // The revoke attempt on the deleted vop left the default token active.
  EXPECT_EQ(scalar("SELECT (revoked_at IS NULL)::text FROM bypass_tokens WHERE id = '" +
                   c.token.id.str() + "'"),
            "true");
}

TEST_F(StoreTokensTest, EndpointSecretsAreDerivedAndOnlyTheirDigestIsStored) {
  auto owner = new_owner();
  auto c = create(owner);
  const auto key = test_key();
  auto minted = run(store.mint_endpoint_secret(owner.org_id, c.vop.id, "stripe", key, author));
  ASSERT_TRUE(minted) << minted.error().debug();
  EXPECT_EQ(minted->token.size(), endpoints::secret_length);
  EXPECT_TRUE(minted->token.starts_with(endpoints::secret_prefix));
  // The secret is a function of the key and the organisation, vop and row ids, so it can be
  // rebuilt without being stored.
  EXPECT_EQ(minted->token, key.derive(owner.org_id, c.vop.id, minted->id))
      << "the front door can derive it again from the row's ids";
  // The stored digest comes from endpoints::digest, not from the SHA-256 used for bypass tokens.
  EXPECT_EQ(stored_hash(minted->id), hex(endpoints::digest(minted->token)));
  EXPECT_EQ(scalar("SELECT kind FROM bypass_tokens WHERE id = '" + minted->id.str() + "'"),
            "endpoint");
  // The newest history event is the endpoint mint, with the name and the row id in its details.
  EXPECT_EQ(
      nlohmann::json::parse(scalar("SELECT details::text FROM history_events WHERE vop_id = '" +
                                   c.vop.id.str() + "' ORDER BY sequence DESC LIMIT 1")
                                .value()),
      (nlohmann::json{{"name", "stripe"}, {"secret_id", minted->id.str()}}));

  // Names are unique per kind: a bypass token and an endpoint secret may share one.
  EXPECT_TRUE(run(store.mint_endpoint_secret(owner.org_id, c.vop.id, "default", key, author)));
  EXPECT_TRUE(run(store.mint(owner.org_id, c.vop.id, "stripe", author)));
  // A second endpoint secret named "stripe" is refused even though a bypass token also holds that
  // name.
  EXPECT_EQ(run(store.mint_endpoint_secret(owner.org_id, c.vop.id, "stripe", key, author))
                .error()
                .body.code,
            "ALREADY_EXISTS");

  // The kinds never stand in for each other.
  EXPECT_EQ(run(store.revoke(owner.org_id, c.vop.id, minted->id, author)).error(),
            ApiError::missing());
  EXPECT_EQ(run(store.revoke_endpoint_secret(owner.org_id, c.vop.id, c.token.id, author)).error(),
            ApiError::missing());
  // Each list holds only its kind. Bypass: the default and stripe. Endpoint: stripe and default,
  // with the first minted listed first.
  auto bypass = run(store.tokens(owner.org_id, c.vop.id)).value();
  EXPECT_EQ(bypass.size(), 2u);
  auto secrets = run(store.endpoint_secrets(owner.org_id, c.vop.id)).value();
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[0].id, minted->id);

  auto first =
      run(store.revoke_endpoint_secret(owner.org_id, c.vop.id, minted->id, author)).value();
  auto second =
      run(store.revoke_endpoint_secret(owner.org_id, c.vop.id, minted->id, author)).value();
  EXPECT_EQ(first.revoked_at, second.revoked_at);
  // Like bypass tokens, a repeated revoke keeps its first time but records a second event.
  EXPECT_EQ(events(c.vop.id, "endpoint_secret.revoked"), 2);
  EXPECT_EQ(run(store.endpoint_secrets(owner.org_id, c.vop.id)).value()[0].revoked_at,
            first.revoked_at)
      << "revoked secrets stay listed";
}

TEST_F(StoreTokensTest, AVopHoldsAtMostFiveActiveEndpointSecrets) {
  auto owner = new_owner();
  auto c = create(owner);
  const auto key = test_key();
  std::vector<model::Uuid> ids;
  // Fills the bound with five active secrets and keeps their ids for revoking one later.
  for (int i = 0; i < 5; ++i)
    ids.push_back(run(store.mint_endpoint_secret(owner.org_id, c.vop.id, "s" + std::to_string(i),
                                                 key, author))
                      .value()
                      .id);
  auto sixth = run(store.mint_endpoint_secret(owner.org_id, c.vop.id, "s5", key, author));
  ASSERT_FALSE(sixth);
  EXPECT_EQ(brief(sixth.error()),
            "429 ENDPOINT_SECRETS_PER_VOP_LIMIT This vop already has 5 endpoint secrets, which is "
            "the limit — revoke one you no longer use before minting another.");
  EXPECT_EQ(sixth.error().body.details,
            (nlohmann::json{
                {"action", "Revoke an endpoint secret you no longer use, then mint this one."},
                {"current", 5},
                {"limit", "endpoint secrets for one vop"},
                {"maximum", 5}}));
  EXPECT_EQ(sixth.error().retry_after, std::nullopt);
  // The refused sixth mint recorded no event.
  EXPECT_EQ(events(c.vop.id, "endpoint_secret.minted"), 5);

  // Revoking any one secret, here the third, makes room for a new one.
  ASSERT_TRUE(run(store.revoke_endpoint_secret(owner.org_id, c.vop.id, ids[2], author)));
  EXPECT_TRUE(run(store.mint_endpoint_secret(owner.org_id, c.vop.id, "s5", key, author)))
      << "a revoked secret frees its place";
}

TEST_F(StoreTokensTest, EndpointMintRefusalsInTheirOrder) {
  auto owner = new_owner();
  auto c = create(owner);
  const std::string not_configured =
      "503 ENDPOINT_SIGNING_NOT_CONFIGURED This Brevant service cannot issue endpoint secrets "
      "yet, so a sender outside your organisation cannot be given an address for this vop. Ask "
      "Brevant to configure the endpoint signing key.";
  // Without a key nothing else is looked at: not the name, not the vop.
  auto no_key = run(store.mint_endpoint_secret(owner.org_id, model::Uuid::v4(), "bad name",
                                               std::nullopt, author));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(brief(no_key.error()), not_configured);
  EXPECT_EQ(no_key.error().body.details,
            (nlohmann::json{
                {"action", "Ask Brevant to configure the endpoint signing key for this service."},
                {"variable", "VOPS_ENDPOINT_KEY"}}));
  auto bad_author = author;
  bad_author.id = model::Uuid{};
  // With no key, the invalid author still wins, so the author check comes before the key check.
  EXPECT_EQ(run(store.mint_endpoint_secret(owner.org_id, c.vop.id, "x", std::nullopt, bad_author))
                .error()
                .body.code,
            "INVALID_REQUEST")
      << "the author is checked first";
  // With a key, the name is refused before the vop is looked up.
  EXPECT_EQ(run(store.mint_endpoint_secret(owner.org_id, model::Uuid::v4(), "bad name", test_key(),
                                           author))
                .error()
                .status,
            400);
  EXPECT_EQ(
      run(store.mint_endpoint_secret(owner.org_id, model::Uuid::v4(), "ok", test_key(), author))
          .error(),
      ApiError::missing());
  // None of the refused mints left an endpoint row on the real vop.
  EXPECT_EQ(count("SELECT count(*) FROM bypass_tokens WHERE kind = 'endpoint' AND vop_id = '" +
                  c.vop.id.str() + "'"),
            0);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
