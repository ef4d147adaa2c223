#pragma once
// The colleague's routes over the real control API (tests/web's fixture: request entry, the
// service's router, a Store on a fresh PostgreSQL database, the fake runtime and hosting), with
// every colleague credential minted by platform/mint_token.py.
//
//   TEST_F(SaveProposalsTest, …) {
//     auto made = create_vop(acme());                       // as the organisation's member
//     auto reply = put("vops/" + made.vop.id.str() + "/files", save_body(made), op,
//                      as("draft"));
//     EXPECT_EQ(outcome(reply), "202");
//   }
//
// Each test talks as one colleague in one run and room (`talk`); `as` mints its credential.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/query.h"
#include "db/store.h"
#include "minter.h"
#include "model/uuid.h"
#include "web/control/control_fixture.h"

namespace brevant_vops::testing {

// One colleague in one run of one chat room.
struct Conversation {
  model::Uuid colleague = model::Uuid::v4();
  model::Uuid run = model::Uuid::v4();
  model::Uuid room = model::Uuid::v4();
  std::string label = "Pat the helper";
};

// What varies between the credentials of one conversation.
struct Credential {
  std::string autonomy = "act";
  // The proposal an approval credential may apply.
  std::optional<model::Uuid> approves;
  // The member who asked the colleague; acme's member unless `unasked`.
  bool unasked = false;
  // The organisation the credential is for; acme's unless set.
  std::optional<model::Uuid> org;
};

class ColleagueTest : public ControlTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // The headers of a colleague request of `talk` (or of `other`).
  Headers as(const Credential& credential) const { return as(talk, credential); }
  Headers as(std::string autonomy) const { return as(Credential{std::move(autonomy)}); }
  Headers as(const Conversation& who, const Credential& credential) const;
  // An approval credential of `talk` for proposal `id`, with the autonomy that proposed it.
  Headers approving(const model::Uuid& id, std::string autonomy = "draft") const {
    return as(Credential{std::move(autonomy), id});
  }

  // "/v1/orgs/{acme}/" + rest.
  static std::string at(std::string_view rest, const model::Uuid& org = acme().id);

  // One request on the control host; `body` goes as application/json, `operation` as the
  // operation id header.
  Reply call(std::string_view method, std::string_view rest, Headers headers,
             const std::optional<nlohmann::json>& body = std::nullopt,
             const std::optional<model::Uuid>& operation = std::nullopt);

  // A save body for `vop` at `base` (its current version unless given) that changes main.ts.
  static nlohmann::json save_body(const db::Created& made, std::string content = "export default () => 'changed'",
                                  std::optional<model::Uuid> base = std::nullopt);

  // A scalar of the database, read on the service's own connections.
  std::int64_t count(std::string_view sql, const db::Param& param);

  Conversation talk;

 private:
  inline static Minter* minter_ = nullptr;
};

}  // namespace brevant_vops::testing
