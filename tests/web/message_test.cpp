/*
 * Checks that web::error_response turns an ApiError into its exact JSON envelope. The status comes
 * from the error. The body's keys come out in ascending order, at the top level and inside
 * details. The content-type is application/json. A retry-after header appears only when the error
 * was given one.
 */
#include <gtest/gtest.h>

#include "error/api_error.h"
#include "web/message.h"

namespace brevant_vops {
namespace {
namespace BV_FILE_SCOPE {

// One row per error: name labels the failures, and status and body are the exact output expected
// for that error.
struct EnvelopeCase {
  const char* name;
  ApiError error;
  int status;
  const char* body;
};

TEST(ErrorResponseTest, RendersTheExactEnvelope) {
  const EnvelopeCase cases[] = {
      {"missing", ApiError::missing(), 404,
       R"({"error":{"code":"NOT_FOUND","details":{},"message":"This vop or record was not found in your organisation."}})"},
      {"not_in_item2", ApiError::not_in_item2("branches"), 501,
       R"({"error":{"code":"NOT_IN_ITEM_2","details":{"feature":"branches"},"message":"This feature is not available in ITEM-2."}})"},
      {"empty invalid", ApiError::invalid(""), 400,
       R"({"error":{"code":"INVALID_REQUEST","details":{},"message":""}})"},
      {"details sorted", ApiError(429, "X", "m").details({{"zeta", 1}, {"alpha", 2}}), 429,
       R"({"error":{"code":"X","details":{"alpha":2,"zeta":1},"message":"m"}})"},
      {"details not an object", ApiError(400, "X", "m").details(nlohmann::json::array({1, "a"})), 400,
       R"({"error":{"code":"X","details":[1,"a"],"message":"m"}})"},
      {"en dash kept as UTF-8", ApiError::invalid("between 1\u2013128"), 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"details\":{},\"message\":\"between 1\xE2\x80\x93" "128\"}}"},
  };
  // Each case is copied by auto, so its error can be moved into error_response while the const
  // array stays untouched.
  for (auto c : cases) {
    auto response = web::error_response(std::move(c.error));
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    ASSERT_NE(response.header("content-type"), nullptr) << c.name;
    EXPECT_EQ(*response.header("content-type"), "application/json") << c.name;
    // None of these errors set a retry-after, so the header must be absent, not merely empty.
    EXPECT_EQ(response.header("retry-after"), nullptr) << c.name;
  }
}

TEST(ErrorResponseTest, RetryAfterHeader) {
  auto response = web::error_response(ApiError(429, "RATE", "slow down").with_retry_after(30));
  ASSERT_NE(response.header("retry-after"), nullptr);
  EXPECT_EQ(*response.header("retry-after"), "30");
  // The value is written as given, sign included: -2 renders as "-2", and no range is enforced on
  // it here.
  auto negative = web::error_response(ApiError(429, "RATE", "x").with_retry_after(-2));
  EXPECT_EQ(*negative.header("retry-after"), "-2");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops
