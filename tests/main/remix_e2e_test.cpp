// A remix end to end: the real service, the platform stand-in, a real supervisor, Deno and the
// dump tool. A vop whose code made a table and a row is remixed with its rows, and the remix's
// own address answers from the remix's own copy of that row.
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_visit.h"
#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;
using RemixEndToEnd = ServiceWithSupervisor;

// "/seed" makes the table and its row, "/change" changes the row; every visit answers the row.
std::string keeper_code(int port) {
  return "import { db } from 'https://localhost:" + std::to_string(port) + "/std/v1/mod.ts';\n"
         "export default async (request: Request) => {\n"
         "  const path = new URL(request.url).pathname;\n"
         "  if (path === '/seed') {\n"
         "    await db.query('CREATE TABLE notes (id int4 PRIMARY KEY, body text NOT NULL)');\n"
         "    await db.query('INSERT INTO notes (id, body) VALUES ($1, $2)', [1, 'seeded at the source']);\n"
         "  }\n"
         "  if (path === '/change') await db.query('UPDATE notes SET body = $1 WHERE id = 1', ['changed at the source']);\n"
         "  const read = await db.query('SELECT body FROM notes WHERE id = $1', [1]);\n"
         "  return new Response(read.rows[0]?.body ?? 'none');\n"
         "};\n";
}

TEST_F(RemixEndToEnd, ARemixWithRowsAnswersFromItsOwnCopy) {
  auto created = api("POST", "/vops",
                     Json{{"name", "keeper"}, {"main_file", "main.ts"},
                          {"files", Json::array({file("main.ts", keeper_code(port_))})}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string source_id = created.body["vop"]["id"];
  const std::string source_version = created.body["version"]["id"];
  const std::string source_token = created.body["bypass_token"]["token"];
  EXPECT_EQ(visit_host(port_, "keeper.acme.vops.localhost", "/seed", source_token),
            std::pair(200, std::string("seeded at the source")));

  auto remixed = api("POST", "/remixes",
                     Json{{"source_org_id", org}, {"source_vop_id", source_id},
                          {"source_version_id", source_version}, {"name", "copy"},
                          {"include_rows", true}});
  ASSERT_EQ(remixed.status, 201) << remixed.body.dump();
  EXPECT_EQ(remixed.body["initialization"], (Json{{"ready", true}})) << remixed.body.dump();
  EXPECT_EQ(remixed.body["address"], "https://copy.acme.vops.localhost");
  const std::string remix_token = remixed.body["bypass_token"]["token"];

  // The remix's first visit starts it and reads the copied row.
  EXPECT_EQ(visit_host(port_, "copy.acme.vops.localhost", "/", remix_token),
            std::pair(200, std::string("seeded at the source")));
  // The copy is the remix's own: a change at the source does not reach it.
  EXPECT_EQ(visit_host(port_, "keeper.acme.vops.localhost", "/change", source_token),
            std::pair(200, std::string("changed at the source")));
  EXPECT_EQ(visit_host(port_, "copy.acme.vops.localhost", "/", remix_token),
            std::pair(200, std::string("seeded at the source")));
  // Each token opens only its own vop.
  EXPECT_NE(visit_host(port_, "keeper.acme.vops.localhost", "/", remix_token).first, 200);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
