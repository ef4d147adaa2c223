// Reading the boundary settings at start-up.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "boundary/config.h"
#include "support/environment.h"

namespace brevant_vops::boundary {
namespace {
namespace BV_FILE_SCOPE {

// The eight variables this suite controls. The whole list is passed to every Environment so that a
// variable set by one case is not still present in the next.
const char* const all_variables[] = {"VOPS_SUPERVISOR_KEY",   "VOPS_RUNTIME_ASSETS",
                                     "VOPS_RUNTIME_BINARIES", "VOPS_RUNTIME_IMAGE",
                                     "VOPS_RUNTIME_STORAGE",  "VOPS_CONTAINER_PREFIX",
                                     "VOPS_IMPORT_HOST",      "VOPS_PROOF_CONTROLLER"};

// Sets exactly the given variables of this suite for the life of the object.
class Environment : public testing::ScopedEnvironment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values)
      : ScopedEnvironment({std::begin(all_variables), std::end(all_variables)}, values) {}
};

const std::string key64(64, 'a');

// emplace never overwrites, so an entry already in `more` wins. For example,
// required({{"VOPS_SUPERVISOR_KEY", ""}}) keeps the empty key and adds only the other three.
std::map<std::string, std::string> required(std::map<std::string, std::string> more = {}) {
  more.emplace("VOPS_SUPERVISOR_KEY", key64);
  more.emplace("VOPS_RUNTIME_ASSETS", "/srv/assets");
  more.emplace("VOPS_RUNTIME_BINARIES", "/srv/bin");
  more.emplace("VOPS_RUNTIME_IMAGE", "supervisor:1");
  return more;
}

// The checks run in a fixed order: the key before the assets and the assets before the rest. An
// empty environment therefore reports only the key, and a key alone reports only
// VOPS_RUNTIME_ASSETS. Hex digits decode two to a byte. 62 digits give 31 bytes, which is too
// short. 64 upper-case digits give 32 bytes and 96 give 48, and both are accepted. An odd count, a
// 'g' or a space fails in the decoder instead.
TEST(BoundaryConfig, RequiredSettingsAndTheKeyStopStartUpInOrder) {
  const std::string too_short = "VOPS_SUPERVISOR_KEY requires at least 32 random bytes in hex";
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: accepted; "hex": the decoder's own message
  } cases[] = {
      {{}, "VOPS_SUPERVISOR_KEY is required"},
      {required({{"VOPS_SUPERVISOR_KEY", ""}}), "VOPS_SUPERVISOR_KEY is required"},
      {required({{"VOPS_SUPERVISOR_KEY", "\xff\xfe"}}), "VOPS_SUPERVISOR_KEY is required"},
      {required({{"VOPS_SUPERVISOR_KEY", std::string(62, 'a')}}), too_short},
      {required({{"VOPS_SUPERVISOR_KEY", std::string(64, 'A')}}), ""},
      {required({{"VOPS_SUPERVISOR_KEY", std::string(96, 'f')}}), ""},
      {required({{"VOPS_SUPERVISOR_KEY", std::string(65, 'a')}}), "hex"},
      {required({{"VOPS_SUPERVISOR_KEY", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag"}}), "hex"},
      {required({{"VOPS_SUPERVISOR_KEY", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa a"}}), "hex"},
      {{{"VOPS_SUPERVISOR_KEY", key64}}, "VOPS_RUNTIME_ASSETS is required"},
      {required({{"VOPS_RUNTIME_ASSETS", ""}}), "VOPS_RUNTIME_ASSETS is required"},
      {required({{"VOPS_RUNTIME_BINARIES", "\xc3"}}), "VOPS_RUNTIME_BINARIES is required"},
      {required({{"VOPS_RUNTIME_IMAGE", ""}}), "VOPS_RUNTIME_IMAGE is required"},
  };
  for (const auto& c : cases) {
    Environment env(c.env);
    auto got = BoundaryConfig::from_env();
    // Only the key's length goes into a failure message, never its value.
    const std::string shown = c.env.count("VOPS_SUPERVISOR_KEY")
                                  ? "key of " + std::to_string(c.env.at("VOPS_SUPERVISOR_KEY").size())
                                  : "no key";
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << shown << ": " << (got ? "" : got.error());
    } else if (c.expected == "hex") {
      ASSERT_FALSE(got) << shown;
      EXPECT_NE(got.error().find("hex"), std::string::npos) << got.error();
    } else {
      ASSERT_FALSE(got) << shown << " expected " << c.expected;
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

TEST(BoundaryConfig, KeyIsDecodedWholeAndOptionalSettingsDefaultOnlyWhenUnset) {
  {
    // 66 hex digits decode to 33 bytes. The leading "0A" becomes 0x0A and the trailing "ff"
    // becomes 0xFF, so upper and lower case decode the same and every digit is kept.
    Environment env(required({{"VOPS_SUPERVISOR_KEY", "0Abbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbff"}}));
    auto got = BoundaryConfig::from_env().value();
    ASSERT_EQ(got.supervisor_key.size(), 33u);
    EXPECT_EQ(got.supervisor_key.front(), 0x0A);
    EXPECT_EQ(got.supervisor_key.back(), 0xFF);
    EXPECT_EQ(got.assets, "/srv/assets");
    EXPECT_EQ(got.binaries, "/srv/bin");
    EXPECT_EQ(got.image, "supervisor:1");
    // With the four required variables alone, the optional settings take their defaults: storage
    // "default", prefix "vops-org-", the shared import host, and no proof controller.
    EXPECT_EQ(got.storage, "default");
    EXPECT_EQ(got.prefix, "vops-org-");
    EXPECT_EQ(got.import_host, default_import_host);
    EXPECT_EQ(got.proof_controller, std::nullopt);
  }
  {
    // An optional variable that is set but empty is kept as the empty string, not replaced by its
    // default. This applies to storage, and to proof_controller, which becomes an empty string
    // rather than nothing.
    Environment env(required({{"VOPS_RUNTIME_STORAGE", ""},
                              {"VOPS_CONTAINER_PREFIX", "p-"},
                              {"VOPS_IMPORT_HOST", "import.example"},
                              {"VOPS_PROOF_CONTROLLER", ""}}));
    auto got = BoundaryConfig::from_env().value();
    EXPECT_EQ(got.storage, "");
    EXPECT_EQ(got.prefix, "p-");
    EXPECT_EQ(got.import_host, "import.example");
    EXPECT_EQ(got.proof_controller, std::optional<std::string>(""));
  }
  {
    // A value that is not valid UTF-8 counts as unset for optional settings too, so storage falls
    // back to "default" and proof_controller to nothing.
    Environment env(required({{"VOPS_RUNTIME_STORAGE", "\xff"}, {"VOPS_PROOF_CONTROLLER", "\xff"}}));
    auto got = BoundaryConfig::from_env().value();
    EXPECT_EQ(got.storage, "default");
    EXPECT_EQ(got.proof_controller, std::nullopt);
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::boundary
