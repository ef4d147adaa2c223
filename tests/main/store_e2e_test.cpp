// A vop's rows and files end to end: its code, running in Deno under the local supervisor,
// stores and reads a row and a file through the standard module (over its store credential),
// and a member then reads the same row and downloads the same file through the control API.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;

class VopStoreEndToEnd : public ServiceWithSupervisor {
 protected:
  VopStoreEndToEnd() { with_object_store_ = true; }

  // The vop's main file: every visit creates its table if need be, writes a row and a file
  // named by the visit's path, reads both back and answers what it read.
  std::string store_code() const {
    return "import { db, files } from 'https://localhost:" + std::to_string(port_) + "/std/v1/mod.ts';\n"
           "export default async (request: Request) => {\n"
           "  const name = new URL(request.url).pathname.slice(1);\n"
           "  await db.query('CREATE TABLE IF NOT EXISTS notes (id int4 PRIMARY KEY, body text NOT NULL, "
           "meta jsonb)');\n"
           "  await db.query('INSERT INTO notes (id, body, meta) VALUES ($1, $2, $3) ON CONFLICT (id) '\n"
           "                 + 'DO UPDATE SET body = excluded.body', [1, 'note ' + name, { tags: ['a', 'b'] }]);\n"
           "  const read = await db.query('SELECT id, body, meta FROM notes WHERE id = $1', [1]);\n"
           "  await files.put('notes/' + name + '.txt', 'file ' + name + ' \\u00e9\\n', 'text/plain');\n"
           "  const got = await files.get('notes/' + name + '.txt');\n"
           "  const listed = await files.list();\n"
           "  return Response.json({ row: read.rows[0], count: read.row_count, file: await got.text(),\n"
           "                         type: got.headers.get('content-type'),\n"
           "                         keys: listed.map((f) => f.key) });\n"
           "};\n";
  }

  // What the vop printed (its thrown errors among it), for a failure's message.
  std::string vop_log(const std::string& vop_id) {
    collected_within(vop_id, "system", "request failed", std::chrono::seconds(3));
    return rows("SELECT stream, message FROM vop_logs WHERE vop_id=$1::uuid ORDER BY created_at", {vop_id}).dump(1);
  }
};

TEST_F(VopStoreEndToEnd, VopCodeStoresARowAndAFileThatAMemberThenReads) {
  auto created = api("POST", "/vops",
                     Json{{"name", "keeper"}, {"main_file", "main.ts"},
                          {"files", Json::array({file("main.ts", store_code())})}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string vop_id = created.body["vop"]["id"];
  const std::string version_id = created.body["version"]["id"];
  build_runtime();

  // The vop's code, with its own store credential, through the standard module.
  auto visited = visit(vop(vop_id), version(version_id), "/first");
  ASSERT_TRUE(visited) << visited.error().body.code << " " << visited.error().body.message;
  ASSERT_EQ(visited->status, 200) << visited->body << "\n" << vop_log(vop_id);
  const Json seen = Json::parse(visited->body, nullptr, false);
  EXPECT_EQ(seen["row"], Json::parse(R"({"id":1,"body":"note first","meta":{"tags":["a","b"]}})")) << visited->body;
  EXPECT_EQ(seen["count"], 1);
  EXPECT_EQ(seen["file"], "file first \u00e9\n");
  EXPECT_EQ(seen["type"], "text/plain");
  EXPECT_EQ(seen["keys"], Json::array({"notes/first.txt"}));

  // A member reads the row the code wrote: as SQL, through the row routes and the table list.
  const std::string db = "/vops/" + vop_id + "/db";
  auto queried = api("POST", db + "/query", Json{{"sql", "SELECT body, meta FROM notes WHERE id = $1"},
                                                 {"params", Json::array({1})}});
  ASSERT_EQ(queried.status, 200) << queried.body.dump();
  EXPECT_EQ(queried.body, Json::parse(R"({"rows":[{"body":"note first","meta":{"tags":["a","b"]}}],"row_count":1})"));
  auto row = api("GET", db + "/tables/notes/rows/1");
  ASSERT_EQ(row.status, 200) << row.body.dump();
  EXPECT_EQ(row.body["rows"][0]["body"], "note first") << row.body.dump();
  auto tables = api("GET", db + "/tables");
  ASSERT_EQ(tables.status, 200) << tables.body.dump();
  EXPECT_NE(tables.body.dump().find("\"notes\""), std::string::npos) << tables.body.dump();

  // ... and downloads the file the code wrote, byte for byte, with its type.
  const std::string object = "http://localhost:" + std::to_string(port_) + "/v1/orgs/" + org + "/vops/" +
                             vop_id + "/store/files/object?key=notes%2Ffirst.txt";
  auto download = send(http::Request{.method = "GET", .url = object,
                                     .headers = {{"x-session-token", session}}, .body = {}});
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, "file first \u00e9\n");
  const std::string* type = download.header("content-type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "text/plain");

  // A second visit finds the table and the row already there, and lists both files.
  auto again = visit(vop(vop_id), version(version_id), "/second");
  ASSERT_TRUE(again) << again.error().body.code;
  ASSERT_EQ(again->status, 200) << again->body << "\n" << vop_log(vop_id);
  const Json second = Json::parse(again->body, nullptr, false);
  EXPECT_EQ(second["row"]["body"], "note second") << again->body;
  EXPECT_EQ(second["keys"], Json::array({"notes/first.txt", "notes/second.txt"})) << again->body;

  // The files are in the object store under the configured bucket, not anywhere the vop chose.
  bool stored = false;
  for (const auto& call : objects_->calls())
    if (call["method"] == "PUT" && call["target"].get<std::string>().starts_with("/v1/objects/e2e-files/"))
      stored = true;
  EXPECT_TRUE(stored) << objects_->calls().dump();
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
