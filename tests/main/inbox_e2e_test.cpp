// Inbound mail end to end, through the real service binary and the local supervisor: a message
// posted as the e-mail worker posts it runs the vop's inbox handler, which sees the message.
#include <chrono>
#include <cstdlib>
#include <fstream>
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

// The vop's main.ts answers HTTP; mail.ts logs the message it receives as "mail " plus its JSON,
// which the test later reads back from vop_logs.
TEST_F(InboundMail, AMailedMessageRunsTheInboxHandlerWithTheMessage) {
  const Json vop_files = Json::array(
      {file("main.ts", "export default () => new Response('hi');\n"),
       file("mail.ts", "export default async (request: Request) => {\n"
                       "  const run = await request.json();\n"
                       "  console.log('mail ' + JSON.stringify(run.message));\n"
                       "};\n")});
  auto created = api("POST", "/vops", Json{{"name", "postbox"}, {"main_file", "main.ts"}, {"files", vop_files}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  // Inserted directly, the trigger row binds mail.ts as the vop's inbox handler; the author id is
  // a fresh random UUID.
  const std::string vop_id = created.body["vop"]["id"];

  // The row an inbox attach writes.
  execute("INSERT INTO triggers (id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client) "
          "VALUES ($1::uuid,$2::uuid,$3::uuid,'mail.ts','inbox',true,'member',$4::uuid,'e2e-test')",
          {model::Uuid::v4().str(), org, vop_id, model::Uuid::v4().str()});

  // The same inbox_address call builds both the header and the message's "to", so the two agree.
  const std::string address = model::inbox_address("postbox", "acme");
  const Json message = {{"from", "ada@example.com"}, {"to", address}, {"subject", "Hello"},
                        {"text", "Are you there?"}, {"attachments", Json::array()}};
  // Posted as the e-mail worker does: bearer inbox token, target address and a fresh delivery id
  // in headers, message as JSON body.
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
  // 202 with exactly one run, already succeeded, means the handler ran before the reply was sent.
  ASSERT_EQ(answer["runs"].size(), 1u) << reply.body;
  EXPECT_EQ(answer["runs"][0]["status"], "succeeded") << reply.body;

  Json printed;
  // The log row may land after the reply, so the query is retried every 100 ms for up to 10
  // seconds.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    printed = rows("SELECT message,run_id::text FROM vop_logs WHERE vop_id=$1::uuid AND stream='stdout' AND "
                   "message LIKE 'mail %'",
                   {vop_id});
    if (!printed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(printed.size(), 1u) << printed.dump();
  // Ties the printed line to the run the reply reported, not merely to the vop.
  EXPECT_EQ(printed[0]["run_id"], answer["runs"][0]["id"]);
  // substr(5) drops the five characters "mail "; parsing without exceptions turns bad JSON into a
  // discarded value that then fails the comparison below.
  auto seen = Json::parse(printed[0]["message"].get<std::string>().substr(5), nullptr, false);
  // The handler sees "html" as null although none was posted; key order does not matter for JSON
  // object equality.
  EXPECT_EQ(seen, (Json{{"attachments", Json::array()}, {"from", "ada@example.com"}, {"html", nullptr},
                        {"subject", "Hello"}, {"text", "Are you there?"}, {"to", address}}))
      << printed.dump();
}

// The mail command that `make run` prints, taken from scripts/run.sh and run as printed with
// this run's port, key folder and a real vop address in place of the placeholders.
TEST_F(InboundMail, TheMailCommandThatMakeRunPrintsDelivers) {
  const Json vop_files = Json::array({file("main.ts", "export default () => new Response('hi');\n"),
                                      file("mail.ts", "export default () => {};\n")});
  auto created = api("POST", "/vops", Json{{"name", "printed"}, {"main_file", "main.ts"}, {"files", vop_files}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  execute("INSERT INTO triggers (id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client) "
          "VALUES ($1::uuid,$2::uuid,$3::uuid,'mail.ts','inbox',true,'member',$4::uuid,'e2e-test')",
          {model::Uuid::v4().str(), org, created.body["vop"]["id"], model::Uuid::v4().str()});

  std::ifstream script(source_path("scripts/run.sh"));
  std::string line, printed;
  // If several lines mention mail_post.py, the last one is taken.
  while (std::getline(script, line))
    if (line.find("platform/mail_post.py") != std::string::npos) printed = line;
  ASSERT_FALSE(printed.empty()) << "scripts/run.sh prints no mail command";
  // Each placeholder is replaced at its first occurrence only; a failed ASSERT inside the lambda
  // leaves only the lambda, so the test records the failure and continues.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = printed.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << printed;
    printed.replace(at, from.size(), to);
  };
  fs::create_directories(dir_ / "keys");
  // The token file goes under dir_, which replaces $state below, so the command finds the key
  // where make run keeps it.
  std::ofstream(dir_ / "keys" / "VOPS_INBOX_TOKEN_HEX") << inbox_token << "\n";
  replace("$port", std::to_string(port_));
  replace("$state", dir_.string());
  replace("$VOPS_CONTROL_HOST", "localhost");
  replace("<vop>@<org slug>.brevant.email", model::inbox_address("printed", "acme"));

  const std::string out = (dir_ / "mail.out").string();
  // Run through the shell from the source root, with stdout and stderr both captured in mail.out;
  // std::system returns 0 only on a clean exit 0.
  const int status = std::system(("cd " + source_path("") + " && " + printed + " >" + out + " 2>&1").c_str());
  std::ifstream answer_file(out);
  const std::string answer((std::istreambuf_iterator<char>(answer_file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << printed << "\n" << answer;
  // Output is the status line then the JSON reply; substr(4) skips "202\n".
  ASSERT_TRUE(answer.starts_with("202\n")) << answer;
  const Json delivered = Json::parse(answer.substr(4), nullptr, false);
  ASSERT_EQ(delivered["runs"].size(), 1u) << answer;
  EXPECT_EQ(delivered["runs"][0]["status"], "succeeded") << answer;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
