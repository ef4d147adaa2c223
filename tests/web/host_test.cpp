// Host resolution and the choice of handler, with every example of the request-entry rules.
// Application domain apps.test, authentication domain org.test, control host control.test.
#include <gtest/gtest.h>

#include "web/entry.h"
#include "web/host.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

// Turns a request_host result into one comparable string: either the normalised host, or "400 "
// followed by the error message.
std::string resolve(const Headers& headers) {
  auto host = request_host(headers);
  return host ? *host : "400 " + host.error().body.message;
}

// Wraps a single lower-case host header.
std::string resolve(std::string_view value) { return resolve(Headers{{"host", std::string(value)}}); }

TEST(RequestHostTest, Normalisation) {
  // The host is lowercased and its port is dropped whatever follows the colon, even a name or
  // nothing. Trailing dots are stripped, userinfo up to the last '@' is removed, and IPv6 literals
  // keep their brackets. A leading tab is refused rather than trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SHOP.Acme.APPS.test:8443", "shop.acme.apps.test"},
      {"shop.acme.apps.test.:443", "shop.acme.apps.test"},
      {"Shop.ACME.apps.test.", "shop.acme.apps.test"},
      {"user:pa%20ss@Shop.acme.apps.test", "shop.acme.apps.test"},
      {"a@b@control.test", "control.test"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"localhost:4770", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"control.test:http", "control.test"},
      {"control.test:", "control.test"},
      {"control.test...", "control.test"},
      {"\tcontrol.test", "400 The Host header is invalid."},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(resolve(value), expected) << value;
}

TEST(RequestHostTest, Refusals) {
  const std::string invalid = "400 The Host header is invalid.";
  // Refused values include: empty or dots-only hosts, comma lists, non-ASCII bytes, path, query
  // and fragment characters, spaces and quotes, unbalanced or misplaced brackets, a second colon
  // outside brackets, an empty host after the userinfo or before the port, and percent escapes.
  const std::vector<std::string> values = {
      "",
      ".",
      "...",
      "shop.acme.apps.test,evil.test",
      "caf\xC3\xA9.test",
      "control.test\x80",
      "control.test/path",
      "control.test?x",
      "control.test#x",
      "control test",
      "control.test\"",
      "[::1",
      "::1]",
      "a:b:c",
      "control.test@",
      "contr%6Fl.test",
      "a[::1]",
      "[::1]x",
      "user@:80",
      ":80",
  };
  for (const auto& value : values) EXPECT_EQ(resolve(value), invalid) << value;
}

TEST(RequestHostTest, HeaderCountAndTheTestOverride) {
  // No Host header and two Host headers get the same refusal. Names match case-insensitively, so
  // "Host" and "HOST" count as two.
  const std::string exactly_one = "400 Supply exactly one Host header.";
  EXPECT_EQ(resolve(Headers{}), exactly_one);
  EXPECT_EQ(resolve(Headers{{"host", "control.test"}, {"host", "control.test"}}), exactly_one);
  EXPECT_EQ(resolve(Headers{{"Host", "control.test"}, {"HOST", "other.test"}}), exactly_one);
  // The override is refused whatever it holds, and before the Host header is looked at.
  const std::string override_refused = "400 The Host override is available only in tests.";
  EXPECT_EQ(resolve(Headers{{"host", "control.test"}, {"x-vops-test-host", "shop.acme.apps.test"}}),
            override_refused);
  EXPECT_EQ(resolve(Headers{{"X-Vops-Test-Host", ""}}), override_refused);
}

TEST(DestinationTest, HostTable) {
  AppState state;
  state.control_host = "control.test";
  state.app_domain = "apps.test";
  state.auth_domain = "org.test";
  using Kind = Destination::Kind;
  // Every host or path that matches no rule is expected to give a default-constructed Destination.
  const Destination missing{};
  auto vop = [](std::string v, std::string o) { return Destination{Kind::vop, std::move(v), std::move(o)}; };
  auto control = [](std::optional<std::string> org) { return Destination{Kind::control, {}, std::move(org)}; };
  struct Case {
    std::string host;
    std::string path;
    Destination expected;
  };
  // Under the application domain a host needs exactly two labels, the vop label and the org slug;
  // the vop label may contain "--", but empty labels and labels starting or ending with a hyphen
  // are refused. Under the authentication domain a single org label gives control for that org,
  // and an underscore is refused. The control host gives control without an org for any path, and
  // loopback names do so only for exactly /health.
  const std::vector<Case> cases = {
      {"shop.acme.apps.test", "/", vop("shop", "acme")},
      {"shop--preview.acme.apps.test", "/x", vop("shop--preview", "acme")},
      {"acme.apps.test", "/", missing},
      {"a.b.acme.apps.test", "/", missing},
      {"-shop.acme.apps.test", "/", missing},
      {"shop..apps.test", "/", missing},
      {"shop.acme-.apps.test", "/", missing},
      {"apps.test", "/", missing},
      // Nothing under the application domain reaches a later rule, /health included.
      {"acme.apps.test", "/health", missing},
      {"acme.org.test", "/v1/x", control("acme")},
      {"a.acme.org.test", "/", missing},
      {"org.test", "/", missing},
      {"acme_.org.test", "/", missing},
      {"control.test", "/", control(std::nullopt)},
      {"control.test", "/anything/at/all", control(std::nullopt)},
      {"localhost", "/health", control(std::nullopt)},
      {"127.0.0.1", "/health", control(std::nullopt)},
      {"[::1]", "/health", control(std::nullopt)},
      {"localhost", "/health/", missing},
      {"localhost", "/", missing},
      {"elsewhere.test", "/health", missing},
  };
  for (const auto& c : cases) EXPECT_EQ(destination(state, c.host, c.path), c.expected) << c.host << c.path;
}

TEST(DestinationTest, HostSettingsAreComparedAsConfigured) {
  AppState state;
  state.control_host = "Control.test";  // never equal to a normalised host
  // Settings are not normalised before comparing. No normalised host ends in a dot, so this domain
  // matches nothing, just as the mixed-case control host matches nothing.
  state.app_domain = "apps.test.";
  state.auth_domain = "org.test";
  EXPECT_EQ(destination(state, "control.test", "/").kind, Destination::Kind::missing);
  EXPECT_EQ(destination(state, "shop.acme.apps.test", "/").kind, Destination::Kind::missing);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
