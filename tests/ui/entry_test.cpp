// Which paths are the workspace's, and the two parsers of the workspace's inputs.
#include <gtest/gtest.h>

#include "ui/entry.h"
#include "ui/handlers/lookup.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

// The lists show that the workspace prefix must be a whole segment and is case-sensitive.
// "/ui/vopsX" and "/UI/vops" miss, and the assets root matches only with its trailing slash. A log
// path still matches with extra outer slashes or even an empty id segment, but not with a doubled
// slash inside "/v1/vops", a further segment, or no id segment.
TEST(WorkspacePaths, HandlesItsOwnAndTheLiveLog) {
  for (std::string_view path : {"/ui/vops", "/ui/vops/", "/ui/vops/billing/runs",
                                "/ui/assets/ui.js", "/ui/assets/", "/v1/vops/x/log",
                                "//v1/vops/x/log/", "/v1/vops//log"})
    EXPECT_TRUE(handles(path)) << path;
  for (std::string_view path : {"/ui", "/ui/", "/ui/vopsX", "/ui/assets", "/UI/vops",
                                "/v1/vops/x/logs", "/v1/vops/x/log/more", "/v1//vops/x/log",
                                "/v1/vops/log"})
    EXPECT_FALSE(handles(path)) << path;
}

TEST(WorkspaceFields, ReadsAllowedKeysOnce) {
  const std::string refused = "This operation received an unknown or repeated field.";
  struct Case {
    std::optional<std::string_view> input;
    bool ignore_marker;
    std::optional<Fields> fields;  // nothing: refused
  };
  // "+" reads as a space, and malformed escapes such as "%zz" or a lone "%4" stay literal. An
  // undecodable "%FF" becomes the bytes shown rather than a refusal. Empty segments are skipped
  // and a bare key reads as empty. A repeated, unknown or differently cased key refuses the whole
  // input. The brevant_shell marker is skipped, even when repeated, only while ignore_marker is
  // true.
  const std::vector<Case> cases = {
      {"name=a+b%21", true, Fields{{"name", "a b!"}}},
      {"name=%2B%zz%4", true, Fields{{"name", "+%zz%4"}}},
      {"name=%FF", true, Fields{{"name", "\xEF\xBF\xBD"}}},
      {"brevant_shell=1&name=x&brevant_shell=2", true, Fields{{"name", "x"}}},
      {"&&name", true, Fields{{"name", ""}}},
      {"", true, Fields{}},
      {std::nullopt, false, Fields{}},
      {"name=x&name=y", true, std::nullopt},
      {"other=1", true, std::nullopt},
      {"Name=x", true, std::nullopt},
      {"brevant_shell=1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fields(c.input, {"name"}, c.ignore_marker);
    const std::string label(c.input.value_or("<absent>"));
    if (c.fields) {
      ASSERT_TRUE(got.has_value()) << label;
      EXPECT_EQ(*got, *c.fields) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error(), ApiError::invalid(refused)) << label;
    }
  }
}

TEST(WorkspaceIds, FourFormsOfAUuid) {
  const auto want = model::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3").value();
  // All five spellings must give the same id. Trailing whitespace, empty or non-hex text and an
  // uppercase "URN:UUID:" prefix all get the one refusal message.
  for (std::string_view text :
       {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
        "0a1b2c3d4e5f4a6b8c7d8e9fa0b1c2d3", "{0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3}",
        "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"})
    EXPECT_EQ(id(text).value(), want) << text;
  EXPECT_TRUE(id("00000000-0000-0000-0000-000000000000").has_value());
  for (std::string_view text : {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3 ", "", "hello",
                                "URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"})
    EXPECT_EQ(id(text).error(), ApiError::invalid("Choose a valid record ID.")) << text;
}

TEST(StarterSource, IsTheHelloHandler) {
  const std::string source = hello_source();
  // The exact length pins the starter text, so any edit to it fails here; the prefix, suffix and
  // missing carriage returns check its shape.
  EXPECT_EQ(source.size(), 376u);
  EXPECT_TRUE(source.starts_with(
      "export default function handler(_request: Request): Response {\n  return new "
      "Response(\n    \"<!doctype html><html lang=\\\"en\\\">"));
  EXPECT_TRUE(source.ends_with(
      "</html>\",\n    { headers: { \"content-type\": \"text/html; charset=utf-8\" } },\n  );\n}\n"));
  EXPECT_EQ(source.find('\r'), std::string::npos);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
