// The SQL export route over a real loopback connection: the dump arrives as a chunked
// attachment, a tool that fails mid-way leaves the client a truncated transfer, and a client
// that goes away mid-way leaves no dump process behind.
#include <gtest/gtest.h>

#include "web/control/control_fixture.h"
#include "secrets/key.h"
#include "store/vop_store.h"
#include "support/dump_tool_standin.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using testing::control_host;
using testing::ControlTest;
using testing::DumpToolStandin;

class SqlExportRouteTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    use_vop_store(database().url());
    restart();
  }

  std::string export_path(const model::Uuid& vop_id) {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + vop_id.str() + "/db/export";
  }

  std::string raw_get(const std::string& target) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: " + std::string(control_host) + "\r\n";
    for (const auto& [name, value] : member_headers()) raw += name + ": " + value + "\r\n";
    return raw + "\r\n";
  }
};

TEST_F(SqlExportRouteTest, AnswersTheDumpAsAnAttachment) {
  const auto created = create_vop(acme());
  auto reply = send("GET", export_path(created.vop.id), control_host, member_headers());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.chunked);
  EXPECT_EQ(*reply.header("content-type"), "application/sql");
  EXPECT_EQ(*reply.header("content-disposition"), "attachment; filename=store.sql");
  EXPECT_NE(reply.body.find("PostgreSQL database dump complete"), std::string::npos) << reply.body;
}

TEST_F(SqlExportRouteTest, AToolFailingMidwayTruncatesTheTransfer) {
  DumpToolStandin tool("echo 'CREATE TABLE half (a int);'; exit 2");
  const auto created = create_vop(acme());
  testing::Connection connection(port());
  connection.send(raw_get(export_path(created.vop.id)));
  const std::string seen = connection.read_until("CREATE TABLE half");
  EXPECT_NE(seen.find("HTTP/1.1 200"), std::string::npos);
  // The server closes the connection once the rest of the chunk is through.
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) closed = connection.closed();
  EXPECT_TRUE(closed);
  // The closing chunk never came, so no client takes the body for a whole dump.
  EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(SqlExportRouteTest, AClientGoingAwayEndsTheDump) {
  DumpToolStandin tool("echo $$ > {dir}/pid; exec yes 'INSERT INTO t VALUES (1);'");
  const auto created = create_vop(acme());
  int pid = -1;
  {
    testing::Connection connection(port());
    connection.send(raw_get(export_path(created.vop.id)));
    connection.read_until("INSERT INTO t");
    pid = tool.pid();
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::process_gone(pid));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
