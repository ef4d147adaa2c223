// The merge body: what its reader takes and refuses beyond the shared record rules.
#include <gtest/gtest.h>

#include "branches/bodies.h"

namespace brevant_vops::branches {
namespace {
namespace BV_FILE_SCOPE {

// Two fixed version ids shared by every case; body() places them right after the source, so each
// case writes only the fields it varies.
constexpr const char* ids = R"("base_version_id":"00000000-0000-4000-8000-000000000001","source_version_id":"00000000-0000-4000-8000-000000000002")";

TEST(MergeBodyTest, PreviewAndResolutions) {
  // For example, body(",\"preview\":true") yields {"source":"dev",<ids>,"preview":true}; the tail
  // must start with its own comma because ids ends without one.
  auto body = [](std::string rest) { return std::string(R"({"source":"dev",)") + ids + rest + "}"; };
  struct Case {
    std::string json;
    bool read;
    bool preview = false;
    std::optional<Resolutions> resolutions = std::nullopt;
    std::optional<std::string> main_file = std::nullopt;
  };
  // Cases with read false only check that the reader refuses them: a null or string preview, a
  // non-string resolution, an array of resolutions, a repeated key, an unknown field, and a body
  // without the source version id.
  const Case cases[] = {
      {body(""), true},
      {body(R"(,"preview":true)"), true, true},
      {body(R"(,"preview":null)"), false},
      {body(R"(,"preview":"true")"), false},
      {body(R"(,"resolutions":null,"resolved_main_file":null)"), true},
      {body(R"(,"resolutions":{})"), true, false, Resolutions{}},
      {body(R"(,"resolutions":{"b":"x","a":null},"resolved_main_file":"a")"), true, false,
       Resolutions{{"a", std::nullopt}, {"b", "x"}}, "a"},
      {body(R"(,"resolutions":{"a":1})"), false},
      {body(R"(,"resolutions":["a"])"), false},
      {body(R"(,"resolutions":{"a":"x","a":"y"})"), false},
      {body(R"(,"approve":true)"), false},
      {R"({"source":"dev","base_version_id":"00000000-0000-4000-8000-000000000001"})", false},
  };
  for (const auto& c : cases) {
    auto got = Merge::parse_whole(c.json);
    ASSERT_EQ(got.has_value(), c.read) << c.json;
    // Refused bodies have no fields to compare, so only accepted ones reach the checks below.
    if (!got) continue;
    EXPECT_EQ(got->source, "dev");
    EXPECT_EQ(got->preview, c.preview) << c.json;
    EXPECT_EQ(got->resolutions, c.resolutions) << c.json;
    EXPECT_EQ(got->resolved_main_file, c.main_file) << c.json;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::branches
