// The start-up fetch of the platform key set, against a fake platform on a loopback port.
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "identity/signer.h"
#include "keys.h"
#include "support/async.h"
#include "web/server/server.h"

namespace brevant_vops::identity {
namespace {
namespace BV_FILE_SCOPE {

using boost::asio::awaitable;

struct Outcome {
  std::string result;       // "ok" or "CODE message"
  std::string target_seen;  // the request target the platform received
  std::vector<std::string> header_names_seen;
};

// Serves one scripted answer on a fresh loopback port while the check runs against `base`
// (with "{port}" replaced by that port).
Outcome check_against(const IdentitySigner& signer, net::Response answer, std::string base) {
  auto seen = std::make_shared<Outcome>();
  return testing::run_sync(
      [&]() -> awaitable<Outcome> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto server = *web::Server::bind(executor, 0);
        boost::asio::co_spawn(executor,
                              server->serve([answer, seen](net::Request request) -> awaitable<net::Response> {
                                seen->target_seen = request.head.target;
                                for (const auto& [name, value] : request.head.headers)
                                  seen->header_names_seen.push_back(name);
                                co_return answer;
                              }),
                              boost::asio::detached);
        if (auto at = base.find("{port}"); at != std::string::npos)
          base.replace(at, 6, std::to_string(server->local_port()));
        auto result = co_await signer.check_platform_separation(base);
        server->shutdown();
        Outcome outcome = *seen;
        outcome.result = result ? "ok" : result.error().body.code + " " + result.error().body.message;
        co_return outcome;
      }(),
      2);
}

net::Response json_answer(int status, const json::Value& body) { return net::Response::json(status, json::write(body)); }

TEST(PlatformCheckTest, FetchesAndValidatesThePlatformKeySet) {
  auto own = std::move(*IdentitySigner::from_pem(testing::read_text(testing::key_files().pkcs8)));
  auto platform = IdentitySigner::from_pem(testing::read_text(testing::key_files().other))->public_jwk();
  const json::Value sound = {{"auth_kid", platform["kid"]}, {"keys", {platform}}};

  auto fetched = check_against(own, json_answer(200, sound), "http://127.0.0.1:{port}");
  EXPECT_EQ(fetched.result, "ok");
  EXPECT_EQ(fetched.target_seen, "/.well-known/jwks.json");
  // A plain GET: the host header and nothing the platform did not ask for (no user-agent).
  EXPECT_EQ(fetched.header_names_seen, (std::vector<std::string>{"host"}));

  auto with_path = check_against(own, json_answer(200, sound), "http://127.0.0.1:{port}/auth///");
  EXPECT_EQ(with_path.result, "ok");
  EXPECT_EQ(with_path.target_seen, "/auth/.well-known/jwks.json");

  const json::Value shared = {{"auth_kid", platform["kid"]}, {"keys", {platform, own.public_jwk()}}};
  EXPECT_EQ(check_against(own, json_answer(200, shared), "http://127.0.0.1:{port}").result.substr(0, 29),
            "IDENTITY_KEY_IN_PLATFORM_JWKS");
}

TEST(PlatformCheckTest, RefusalsOfTheFetch) {
  auto own = std::move(*IdentitySigner::from_pem(testing::read_text(testing::key_files().pkcs8)));
  const std::string failed = "IDENTITY_JWKS_UNAVAILABLE The platform JWKS request failed; redirects are not accepted.";
  const std::string not_json = "IDENTITY_JWKS_INVALID The platform JWKS must be a JSON document.";
  const std::string unreachable =
      "IDENTITY_JWKS_UNAVAILABLE Cannot fetch the platform JWKS; check AUTH_VALIDATE_URL and auth availability.";

  net::Response redirect;
  redirect.status = 301;
  redirect.set_header("location", "http://127.0.0.1:1/.well-known/jwks.json");
  EXPECT_EQ(check_against(own, redirect, "http://127.0.0.1:{port}").result, failed);
  EXPECT_EQ(check_against(own, json_answer(500, json::Value::object()), "http://127.0.0.1:{port}").result, failed);

  net::Response html;
  html.set_header("content-type", "text/html");
  html.body = "<!doctype html><p>sign in</p>";
  EXPECT_EQ(check_against(own, html, "http://127.0.0.1:{port}").result, not_json);

  // A port that was just free: nobody answers there.
  EXPECT_EQ(check_against(own, html, "http://127.0.0.1:1").result, unreachable);
  EXPECT_EQ(check_against(own, html, "not a url").result, unreachable);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::identity
