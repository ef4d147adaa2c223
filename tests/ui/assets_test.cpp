// The embedded assets: htmx exactly as published, the bundle's editor glue, the fonts, and the
// address, integrity value and content type of every file.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "auth/base64.h"
#include "ui/assets/assets.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

// Checks the embedded UI assets. htmx must match a fixed size and SHA-256. Every listed file must
// have a non-empty body, a content type from its extension, a URL versioned by its hex digest and
// an integrity value built from its base64 digest. The editor bundle must end with its global, and
// serving must match names exactly. sha256 recomputes digests apart from the assets module so the
// module's own values can be checked.
const std::vector<std::string_view> kAllAssets = {
    "ui.js", "ui.css", "chrome.js", "triggers.js", "maud-ui.css", "htmx.min.js", "codemirror.js",
    "brevant-theme.js", "brevant-theme.css", "brevant-header.js", "brevant-header.css",
    "brevant-dock.js", "brevant-dock.css", "brevant-accent-audition.js", "brevant-sans.woff2",
    "brevant-sans-italic.woff2", "brevant-mono.woff2", "brevant-display.woff2"};

// Hex gives 64 lowercase characters for the URL version; otherwise the raw 32 bytes are base64
// encoded for the integrity value.
std::string sha256(std::string_view bytes, bool hex) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string raw(reinterpret_cast<const char*>(digest), sizeof digest);
  if (!hex) return auth::base64_encode(raw);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Assets, HtmxIsThePublishedFileByteForByte) {
  auto htmx = assets::bytes("htmx.min.js").value();
  // Size and digest pin the exact bytes, and the URL carries the same hex digest after ?v=.
  EXPECT_EQ(htmx.bytes.size(), 51238u);
  EXPECT_EQ(sha256(htmx.bytes, true),
            "71ea67185bfa8c98c39d31717c6fce5d852370fcdfd129db4543774d3145c0de");
  EXPECT_EQ(assets::url("htmx.min.js"),
            "/ui/assets/htmx.min.js?v=71ea67185bfa8c98c39d31717c6fce5d852370fcdfd129db4543774d3145c0de");
}

TEST(Assets, EveryFileHasItsTypeAddressAndIntegrity) {
  for (auto name : kAllAssets) {
    auto asset = assets::bytes(name);
    ASSERT_TRUE(asset.has_value()) << name;
    EXPECT_FALSE(asset->bytes.empty()) << name;
    const std::string_view type = name.ends_with(".css")     ? "text/css; charset=utf-8"
                                  : name.ends_with(".woff2") ? "font/woff2"
                                                             : "text/javascript; charset=utf-8";
    EXPECT_EQ(asset->content_type, type) << name;
    EXPECT_EQ(assets::url(name),
              "/ui/assets/" + std::string(name) + "?v=" + sha256(asset->bytes, true));
    const std::string integrity = assets::integrity(name);
    EXPECT_EQ(integrity, "sha256-" + sha256(asset->bytes, false)) << name;
    // sha256- is 7 characters, and 32 bytes take 44 base64 characters ending in a single = pad,
    // since 32 is two bytes past a multiple of three.
    EXPECT_EQ(integrity.size(), 7u + 44u) << name;
    EXPECT_TRUE(integrity.ends_with("=")) << name;
    if (name.ends_with(".woff2")) {
      // woff2 fonts begin with the wOF2 signature.
      EXPECT_TRUE(asset->bytes.starts_with("wOF2")) << name;
    }
  }
}

TEST(Assets, TheEditorBundleEndsWithItsGlobal) {
  auto bundle = assets::bytes("codemirror.js").value().bytes;
  EXPECT_GT(bundle.size(), 100000u);
  // rfind finds the last assignment, which must sit within the final 200 bytes of a bundle over
  // 100000 bytes.
  const auto glue = bundle.rfind("window.VopsEditor=");
  ASSERT_NE(glue, std::string_view::npos);
  EXPECT_LT(bundle.size() - glue, 200u);
}

TEST(Assets, ServesByExactNameOnly) {
  auto served = assets::serve("brevant-sans.woff2").value();
  EXPECT_EQ(served.status, 200);
  ASSERT_NE(served.header("content-type"), nullptr);
  EXPECT_EQ(*served.header("content-type"), "font/woff2");
  EXPECT_EQ(served.headers.size(), 1u);
  EXPECT_EQ(served.body, assets::bytes("brevant-sans.woff2")->bytes);
  // Changed case, percent-encoding, an empty name, paths, a trailing slash, traversal and unlisted
  // files all give the plain missing error.
  for (std::string_view name : {"UI.JS", "ui%2Ejs", "", "fonts/ui.js", "ui.js/", "../ui.js",
                                "package.json"})
    EXPECT_EQ(assets::serve(name).error(), ApiError::missing()) << name;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
