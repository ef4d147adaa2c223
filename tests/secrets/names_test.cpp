// The name rule, the listing records' JSON form, and the two request bodies of the secret
// routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "secrets/names.h"

namespace brevant_vops::secrets {
namespace {
namespace BV_FILE_SCOPE {

// Names must match the pattern and length bound as a whole; the valid list sits beside the
// reserved one: PATHS, HOMES and TMPDIRS pass while PATH, HOME and TMPDIR fail, so those are
// reserved exactly, and LD and VOP pass while LD_ and VOP_ fail, so those reserve the underscore
// prefix.
TEST(SecretNameRule, AcceptsAndRefusesByTheWholeRule) {
  const std::vector<std::string> valid = {
      "A", "A1", "A_", "X", "API_KEY", std::string(128, 'A'), "PATHS", "HOMES", "TMPDIRS",
      "HOME_DIR", "NODE", "NODEJS", "BUNX", "LD", "VOP"};
  for (const auto& name : valid) EXPECT_TRUE(validate_name(name)) << name;

  const std::vector<std::string> invalid = {
      "", std::string(129, 'A'), "_X", "1X", "api_key", "API-KEY", "A B", "Aé", "PATH", "HOME",
      "TMPDIR", "LD_", "BUN_", "VOP_", "DYLD_X", "NODE_OPTIONS", "DENO_DIR", "VOP_STORE_URL",
      std::string("A\0B", 3)};
  for (const auto& name : invalid) {
    auto refused = validate_name(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().status, 400) << name;
    EXPECT_EQ(refused.error().body.code, "INVALID_REQUEST") << name;
    EXPECT_EQ(refused.error().body.message,
              "Use an uppercase environment name; runtime and VOP_ names are reserved.")
        << name;
  }
}

TEST(SecretRecords, ListingFormsCarryEveryKeyInOrder) {
  // Keys are dumped in sorted order and absent group fields appear as explicit nulls, not missing
  // keys.
  const nlohmann::json own = SecretName{"API_KEY", false, std::nullopt, std::nullopt};
  EXPECT_EQ(own.dump(), R"({"group_id":null,"group_name":null,"name":"API_KEY","set":false})");

  // The uppercase id comes back in lowercase in every JSON form below.
  const auto group_id = model::Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000F").value();
  const nlohmann::json shared = SecretName{"TOKEN", true, group_id, "shared"};
  EXPECT_EQ(shared.dump(),
            R"({"group_id":"0a1b2c3d-0000-4000-8000-00000000000f","group_name":"shared",)"
            R"("name":"TOKEN","set":true})");

  const nlohmann::json group = SecretGroup{group_id, "shared"};
  EXPECT_EQ(group.dump(), R"({"id":"0a1b2c3d-0000-4000-8000-00000000000f","name":"shared"})");
}

// A body must hold exactly one string member, either as an object with just "value" or as a
// one-element array; whitespace around it is allowed, and extra members, null, a number, a
// duplicate key, trailing text, a bare string or an array of another length are all refused.
TEST(SecretBodies, ReadExactlyTheirOneStringMember) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"value":"s3cret"})", true},
      {R"({"value":""})", true},
      {R"(["s3cret"])", true},
      {" {\"value\":\"x\"} \n", true},
      // The NUL escape parses; the value rule refuses it later.
      {R"({"value":"a\u0000b"})", true},
      {R"({"value":"x","other":1})", false},
      {R"({"value":null})", false},
      {R"({"value":1})", false},
      {R"({})", false},
      {R"({"value":"a","value":"b"})", false},
      {R"({"value":"x"} x)", false},
      {R"("x")", false},
      {R"([])", false},
      {R"(["a","b"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse_whole<SetSecret>(c.body).has_value(), c.accepted) << c.body;
  }
  auto parsed = json::parse_whole<SetSecret>(R"({"value":"a\u0000b"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value, std::string("a\0b", 3));

  // Blanks around a group name are not refused when the body is read, while an extra member or a
  // non-string name is.
  EXPECT_TRUE(json::parse_whole<CreateGroup>(R"({"name":" spaced "})"));
  EXPECT_FALSE(json::parse_whole<CreateGroup>(R"({"name":"x","value":"y"})"));
  EXPECT_FALSE(json::parse_whole<CreateGroup>(R"({"name":false})"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::secrets
