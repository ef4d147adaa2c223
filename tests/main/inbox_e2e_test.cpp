// Inbound mail end to end, through the real service binary and the local supervisor: a message
// posted as the e-mail worker posts it runs the vop's inbox handler, which sees the message.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/mail.h"
#include "model/uuid.h"
#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;

class InboundMail : public ServiceWithSupervisor {};

TEST_F(InboundMail, AMailedMessageRunsTheInboxHandlerWithTheMessage) {
  const Json vop_files = Json::array(
      {file("main.ts", "export default () => new Response('hi');\n"),
       file("mail.ts", "export default async (request: Request) => {\n"
                       "  const run = await request.json();\n"
                       "  console.log('mail ' + JSON.stringify(run.message));\n"
                       "};\n")});
  auto created = api("POST", "/vops", Json{{"name", "postbox"}, {"main_file", "main.ts"}, {"files", vop_files}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string vop_id = created.body["vop"]["id"];

  // The row an inbox attach writes.
  execute("INSERT INTO triggers (id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client) "
          "VALUES ($1::uuid,$2::uuid,$3::uuid,'mail.ts','inbox',true,'member',$4::uuid,'e2e-test')",
          {model::Uuid::v4().str(), org, vop_id, model::Uuid::v4().str()});

  const std::string address = model::inbox_address("postbox", "acme");
  const Json message = {{"from", "ada@example.com"}, {"to", address}, {"subject", "Hello"},
                        {"text", "Are you there?"}, {"attachments", Json::array()}};
  http::Request post{.method = "POST",
                     .url = "http://localhost:" + std::to_string(port_) + "/v1/internal/inbox",
                     .headers = {{"authorization", "Bearer " + inbox_token},
                                 {"x-vops-inbox-to", address},
                                 {"x-vops-delivery-id", model::Uuid::v4().str()},
                                 {"content-type", "application/json"}},
                     .body = message.dump()};
  auto reply = send(std::move(post));
  ASSERT_EQ(reply.status, 202) << reply.body;
  const Json answer = Json::parse(reply.body);
  ASSERT_EQ(answer["runs"].size(), 1u) << reply.body;
  EXPECT_EQ(answer["runs"][0]["status"], "succeeded") << reply.body;

  Json printed;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    printed = rows("SELECT message,run_id::text FROM vop_logs WHERE vop_id=$1::uuid AND stream='stdout' AND "
                   "message LIKE 'mail %'",
                   {vop_id});
    if (!printed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(printed.size(), 1u) << printed.dump();
  EXPECT_EQ(printed[0]["run_id"], answer["runs"][0]["id"]);
  auto seen = Json::parse(printed[0]["message"].get<std::string>().substr(5), nullptr, false);
  EXPECT_EQ(seen, (Json{{"attachments", Json::array()}, {"from", "ada@example.com"}, {"html", nullptr},
                        {"subject", "Hello"}, {"text", "Are you there?"}, {"to", address}}))
      << printed.dump();
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
