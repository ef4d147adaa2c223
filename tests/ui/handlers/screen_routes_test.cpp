// The vop screen, its panes, the runs and a run's log through the real control API on a
// loopback socket, as a signed-in member sees them; switching a vop off and on from the screen;
// and a member of another organisation refused everywhere.
#include <gtest/gtest.h>

#include "web/control/control_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// "404 NOT_FOUND page", "400 INVALID_REQUEST fragment", "200 page", "200 fragment", "200 json".
std::string screen_shape(const Reply& reply) {
  // Unlike shape in the route tests, the error code is read from the body whatever the content
  // type. Any non-JSON reply without the doctype counts as a fragment, so a successful pane reads
  // "200 fragment".
  std::string out = std::to_string(reply.status);
  const auto code_at = reply.body.find("data-error-code=\"");
  if (code_at != std::string::npos) {
    const auto start = code_at + 17;
    out += " " + reply.body.substr(start, reply.body.find('"', start) - start);
  }
  const std::string* type = reply.header("content-type");
  if (type && type->starts_with("application/json")) return out + " json";
  return out + (reply.body.starts_with("<!DOCTYPE html>") ? " page" : " fragment");
}

class ScreenRoutes : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Each test gets a freshly created acme vop; base is its screen path, built from the vop's
    // name, which is how every workspace route below addresses it.
    made = create_vop(acme());
    base = "/ui/vops/" + made.vop.name;
  }

  // The request always goes to acme's host, and only the member headers follow `as`, so a test can
  // ask acme's host as someone else.
  Reply get(const std::string& target, bool htmx = false, const TestOrg& as = acme()) {
    Headers headers = member_headers(as);
    if (htmx) headers.emplace_back("hx-request", "true");
    return send("GET", target, org_host(acme()), headers);
  }

  // Every post is an htmx request from an acme member carrying a client name that must not be
  // recorded; a nullopt type omits content-type.
  Reply post(const std::string& target, std::string_view body,
             std::optional<std::string> type = "application/x-www-form-urlencoded") {
    Headers headers = member_headers(acme());
    headers.emplace_back("hx-request", "true");
    headers.emplace_back("x-brevant-client", "sneaky");
    if (type) headers.emplace_back("content-type", *type);
    return send("POST", target, org_host(acme()), headers, body);
  }

  // A second version with three files, saved through the store as the member.
  model::Version save_three_files() {
    // Saved on top of the created version, so the result is v2 with three files: one empty, and
    // main.ts holding angle brackets to check escaping in the editor.
    model::Author author{model::AuthorKind::member, acme().member_id, "tests", std::nullopt};
    model::SaveFiles body{made.version.id, std::nullopt,
                          {{"a.ts", "export const a = 1;"},
                           {"main.ts", "export default () => new Response('<hi>')"},
                           {"z.ts", ""}}};
    auto saved = run(store->save(acme().id, made.vop.id, author, body));
    EXPECT_TRUE(saved.has_value());
    return *saved;
  }

  std::string api(const std::string& rest) {
    // Paths under the control API name this vop by id, where the workspace routes use its name.
    return "/v1/orgs/" + acme().id.str() + "/vops/" + made.vop.id.str() + rest;
  }

  Reply api_call(std::string_view method, const std::string& rest, const json& body) {
    // Sends a JSON body as an acme member to the control host, for changes the workspace screen
    // only displays, such as branches and the audience.
    Headers headers = member_headers(acme());
    headers.emplace_back("content-type", "application/json");
    return send(method, api(rest), control_host, headers, body.dump());
  }

  // A run receipt of `vop` created at `at`.
  std::string insert_run(const model::Uuid& vop, std::string_view at, std::string_view status) {
    const std::string id = model::Uuid::v4().str();
    // Written directly as the service role. Due, created, started and lease times all equal `at`,
    // finished is two seconds later, and the row expires a day after now, so a later `at` makes a
    // newer run.
    database().exec(
        "SET app.service_role = 'service'; INSERT INTO trigger_runs (id, org_id, vop_id, kind, "
        "source, due_at, created_at, started_at, finished_at, status, lease_until, expires_at) "
        "VALUES ('" + id + "', '" + acme().id.str() + "', '" + vop.str() + "', 'schedule', "
        "'run_now', '" + std::string(at) + "', '" + std::string(at) + "', '" + std::string(at) +
        "', '" + std::string(at) + "'::timestamptz + interval '2 seconds', '" +
        std::string(status) + "', '" + std::string(at) + "', now() + interval '1 day')");
    return id;
  }

  db::Created made;
  std::string base;
};

TEST_F(ScreenRoutes, TheScreenOfAVopWithSeveralFiles) {
  // The three-file save makes v2 current, so the screen's data-version must be v2's id, on the
  // main branch.
  model::Version latest = save_three_files();
  auto page = get(base);
  ASSERT_EQ(screen_shape(page), "200 page") << page.body.substr(0, 400);
  const std::string& body = page.body;
  EXPECT_NE(body.find("<main id=\"workspace\" class=\"vop-screen\" data-org=\"" + acme().id.str() +
                      "\" data-vop=\"" + made.vop.id.str() + "\" data-name=\"" + made.vop.name +
                      "\" data-version=\"" + latest.id.str() + "\" data-branch=\"main\""),
            std::string::npos);
  // Each snippet must appear: a tab for every file, with main.ts marked as the request file; the
  // save state naming v2; escaped editor content; v2 listed as current above v1; the disable form;
  // and the audience badge.
  for (const char* tab : {"title=\"a.ts\">a.ts</button>",
                          "title=\"main.ts\">main.ts<span class=\"main-marker\">request</span>",
                          "title=\"z.ts\">z.ts</button>", "Saved · v2</span>",
                          "Response('&lt;hi&gt;')</textarea>", "<strong>v2</strong><span class=\"meta\">"
                          "Current</span>", "<strong>v1</strong>", "<details id=\"disable-vop\"",
                          "<span class=\"mui-badge mui-badge--outline\">members</span>"})
    EXPECT_NE(body.find(tab), std::string::npos) << tab;
  // No token after the creation's own answer.
  EXPECT_EQ(body.find("born-token"), std::string::npos);

  // A full-screen GET through htmx still answers with the whole page, and HEAD answers 200.
  EXPECT_EQ(screen_shape(get(base, true)), "200 page");
  EXPECT_EQ(send("HEAD", base, org_host(acme()), member_headers(acme())).status, 200);
  // The screen is found only by exact name: the vop's id or a longer name gives 404, and an
  // unknown query key gives 400.
  EXPECT_EQ(screen_shape(get("/ui/vops/" + made.vop.id.str())), "404 NOT_FOUND page");
  EXPECT_EQ(screen_shape(get("/ui/vops/" + made.vop.name + "X")), "404 NOT_FOUND page");
  EXPECT_EQ(screen_shape(get(base + "?tab=x")), "400 INVALID_REQUEST page");
}

TEST_F(ScreenRoutes, SwitchingOffAndOnThroughTheScreen) {
  // The guardrail refuses without its reason, before anything changes.
  struct Case {
    std::string body;
    std::optional<std::string> type;
    std::string shape;
    std::string message;
  };
  // A non-form body gives 415 and a missing reason field 400. An empty or whitespace-only reason
  // gives 422 with its own code. The shell marker in a body, invalid UTF-8 and a 4107-byte body
  // ("reason=" plus 4100 letters) each give 400 with their own message.
  const std::vector<Case> refusals = {
      {"reason=x", std::nullopt, "415 FORM_REQUIRED fragment", "Send this as a form."},
      {"reason=x", "text/plain", "415 FORM_REQUIRED fragment", "Send this as a form."},
      {"", "application/x-www-form-urlencoded", "400 INVALID_REQUEST fragment",
       "Fill in reason and try again."},
      {"reason=", "application/x-www-form-urlencoded", "422 DISABLE_REASON_REQUIRED fragment", ""},
      {"reason=%20%20", "application/x-www-form-urlencoded", "422 DISABLE_REASON_REQUIRED fragment",
       ""},
      {"reason=x&brevant_shell=1", "application/x-www-form-urlencoded",
       "400 INVALID_REQUEST fragment", "This operation received an unknown or repeated field."},
      {"reason=\xff", "application/x-www-form-urlencoded", "400 INVALID_REQUEST fragment",
       "That form must be text."},
      {"reason=" + std::string(4100, 'r'), "application/x-www-form-urlencoded",
       "400 INVALID_REQUEST fragment", "That form is too large to accept."},
  };
  for (const auto& c : refusals) {
    auto reply = post(base + "/disable", c.body, c.type);
    EXPECT_EQ(screen_shape(reply), c.shape) << c.body.substr(0, 30);
    if (!c.message.empty())
      EXPECT_NE(reply.body.find("<p>" + c.message + "</p>"), std::string::npos) << reply.body;
  }
  // None of the refusals may have disabled the vop.
  EXPECT_FALSE(run(store->get(acme().id, made.vop.id))->disabled().has_value());
  // An unknown vop is looked up before the body is read.
  EXPECT_EQ(screen_shape(post("/ui/vops/nope-" + made.vop.name + "/disable", "x", std::nullopt)),
            "404 NOT_FOUND fragment");

  // "+" decodes to a space and %3C/%3E to angle brackets. The reason is stored raw and shown
  // escaped in the banner.
  auto off = post(base + "/disable", "reason=Maintenance+%3Cnow%3E");
  ASSERT_EQ(screen_shape(off), "200 fragment") << off.body.substr(0, 400);
  EXPECT_TRUE(off.body.starts_with("<main id=\"workspace\""));
  EXPECT_NE(off.body.find("<blockquote class=\"disabled-reason\">Maintenance &lt;now&gt;"
                          "</blockquote>"),
            std::string::npos);
  // Once disabled, the screen shows the banner in place of the disable form.
  EXPECT_EQ(off.body.find("<details id=\"disable-vop\""), std::string::npos);
  auto vop = run(store->get(acme().id, made.vop.id)).value();
  ASSERT_TRUE(vop.disabled().has_value());
  EXPECT_EQ(vop.disabled()->reason, "Maintenance <now>");
  auto history = run(store->history(acme().id, made.vop.id)).value();
  // The latest history entry must name the workspace client, not the "sneaky" value that post
  // sends.
  EXPECT_EQ(history.back().client, "vops-ui");

  // Enabling takes no fields, so any untyped body is accepted; the banner goes and the disable
  // form returns.
  auto on = post(base + "/enable", "anything at all", std::nullopt);
  ASSERT_EQ(screen_shape(on), "200 fragment");
  EXPECT_EQ(on.body.find("disabled-banner"), std::string::npos);
  EXPECT_NE(on.body.find("<details id=\"disable-vop\""), std::string::npos);
  EXPECT_FALSE(run(store->get(acme().id, made.vop.id))->disabled().has_value());
}

TEST_F(ScreenRoutes, VersionsOfABranchAndOneVersion) {
  model::Version second = save_three_files();
  auto main_list = get(base + "/versions");
  ASSERT_EQ(screen_shape(main_list), "200 fragment");
  // The main list shows newest first, with v2 marked current.
  EXPECT_TRUE(main_list.body.starts_with("<ol class=\"version-rows\"><li class=\"version-row\">"
                                         "<div class=\"version-meta\"><strong>v2</strong><span "
                                         "class=\"meta\">Current</span>"));

  // A dev branch is made from v2, then its head is read so the save on dev can name it as
  // base_version_id.
  auto branched = api_call("POST", "/branches",
                           {{"name", "dev"}, {"parent", "main"}, {"base_version_id", second.id.str()}});
  ASSERT_EQ(branched.status, 200) << branched.body;
  const json head = body_of(send("GET", api("/branches/dev"), control_host, member_headers(acme())));
  auto saved = api_call("PUT", "/branches/dev/files",
                        {{"base_version_id", head["branch"]["current_version_id"]},
                         {"files", {{{"path", "main.ts"}, {"content", "dev"}}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string dev_head = body_of(saved)["version"]["id"].get<std::string>();
  // The dev list marks its own head current and offers a restore for it, with no restore entry for
  // v2. A missing branch gives 404 and an unknown key 400, both as pages because these requests
  // are not htmx.
  auto dev_list = get(base + "/versions?branch=dev");
  ASSERT_EQ(screen_shape(dev_list), "200 fragment");
  EXPECT_NE(dev_list.body.find("<span class=\"meta\">Current</span>"), std::string::npos);
  EXPECT_NE(dev_list.body.find("data-restore=\"" + dev_head + "\""), std::string::npos);
  EXPECT_EQ(dev_list.body.find("data-restore=\"" + second.id.str() + "\""), std::string::npos);
  EXPECT_EQ(screen_shape(get(base + "/versions?branch=missing")), "404 NOT_FOUND page");
  EXPECT_EQ(screen_shape(get(base + "/versions?other=1")), "400 INVALID_REQUEST page");

  // One version, and the approver line of an approved one.
  auto detail = get(base + "/versions/" + second.id.str());
  ASSERT_EQ(screen_shape(detail), "200 fragment");
  EXPECT_TRUE(detail.body.starts_with("<section class=\"history-detail\"><h3>Version 2</h3>"));
  // An unapproved version's detail has no approver line.
  EXPECT_EQ(detail.body.find("Approved by"), std::string::npos);
  const std::string approver = model::Uuid::v4().str();
  // Links are immutable once written; an approved save writes them with the approver.
  database().exec("ALTER TABLE vop_version_links DISABLE TRIGGER vop_version_links_immutable; "
                  "SET app.service_role = 'service'; UPDATE vop_version_links SET approver_id = '" +
                  approver + "', approver_client = 'comms<x>' WHERE version_id = '" +
                  second.id.str() + "'; ALTER TABLE vop_version_links ENABLE TRIGGER "
                  "vop_version_links_immutable");
  // After the link gains an approver and a client name with angle brackets, the detail must end
  // with an approver line showing that client escaped.
  auto approved = get(base + "/versions/" + second.id.str());
  EXPECT_TRUE(approved.body.ends_with("</section><p class=\"meta\">Approved by member " + approver +
                                      " · comms&lt;x&gt;</p>"))
      << approved.body;
  // A version of another vop in the same organisation is not found under this vop; a malformed id
  // through htmx is a 400 fragment.
  auto other = create_vop(acme());
  EXPECT_EQ(screen_shape(get(base + "/versions/" + other.version.id.str())), "404 NOT_FOUND page");
  EXPECT_EQ(screen_shape(get(base + "/versions/nope", true)), "400 INVALID_REQUEST fragment");
}

TEST_F(ScreenRoutes, TheDifferenceOfTwoVersions) {
  model::Version second = save_three_files();
  const std::string a = made.version.id.str(), b = second.id.str();
  auto diff = get(base + "/diff?from=" + a + "&to=" + b);
  ASSERT_EQ(screen_shape(diff), "200 fragment");
  // The heading names both versions by number, and the first article is a.ts marked added, since
  // v1 had no a.ts.
  EXPECT_TRUE(diff.body.starts_with("<section class=\"history-detail\"><h3>v1 → v2</h3><article "
                                    "class=\"file-diff\"><h4>a.ts · added</h4>"));
  // Comparing a version with itself is not refused; it reports no file changes.
  EXPECT_NE(get(base + "/diff?from=" + a + "&to=" + a).body.find("<p>No file changes.</p>"),
            std::string::npos);
  struct Case {
    std::string query;
    std::string shape;
    std::string message;
  };
  // Both from and to are required and must be valid ids. An unknown id gives 404 and an extra key
  // 400, while the shell marker in the query is skipped and the diff still renders. None of these
  // requests is htmx, so refusals are pages.
  const std::vector<Case> cases = {
      {"?from=" + a, "400 INVALID_REQUEST page", "Choose both versions to compare."},
      {"?to=" + b, "400 INVALID_REQUEST page", "Choose both versions to compare."},
      {"?from=x&to=" + b, "400 INVALID_REQUEST page", "Choose a valid record ID."},
      {"?from=" + model::Uuid::v4().str() + "&to=" + b, "404 NOT_FOUND page", ""},
      {"?from=" + a + "&to=" + b + "&x=1", "400 INVALID_REQUEST page",
       "This operation received an unknown or repeated field."},
      {"?brevant_shell=1&from=" + a + "&to=" + b, "200 fragment", ""},
  };
  for (const auto& c : cases) {
    auto reply = get(base + "/diff" + c.query);
    EXPECT_EQ(screen_shape(reply), c.shape) << c.query;
    if (!c.message.empty())
      EXPECT_NE(reply.body.find("<p>" + c.message + "</p>"), std::string::npos) << c.query;
  }
}

TEST_F(ScreenRoutes, TheStoreAndAudiencePanes) {
  auto store_pane = get(base + "/store");
  EXPECT_EQ(screen_shape(store_pane), "200 fragment");
  // Before the vop has used its store, the pane is exactly one out-of-band replacement holding a
  // note.
  EXPECT_EQ(store_pane.body,
            "<div id=\"store-body\" hx-swap-oob=\"outerHTML\"><p class=\"pane-note\">This vop has "
            "not used its database yet.</p></div>");

  // The audience moves from members to invited at base revision 0. The pane's form must then carry
  // revision 1, the invited address in its textarea, and a history entry naming the change.
  auto changed = api_call("PUT", "/audience",
                          {{"audience", "invited"}, {"base_revision", 0},
                           {"invited", {"ada@acme.example"}}, {"confirm_public", false}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto pane = get(base + "/audience");
  ASSERT_EQ(screen_shape(pane), "200 fragment");
  EXPECT_TRUE(pane.body.starts_with("<section id=\"audience-pane\""));
  EXPECT_NE(pane.body.find("<form id=\"audience-form\" data-audience=\"invited\" "
                           "data-revision=\"1\">"),
            std::string::npos);
  EXPECT_NE(pane.body.find(">ada@acme.example</textarea>"), std::string::npos);
  EXPECT_NE(pane.body.find("<li><p><strong>members → invited</strong>"), std::string::npos);
}

TEST_F(ScreenRoutes, TheRunsPanePagesAndARunsLog) {
  std::vector<std::string> ids;
  // Three succeeded runs on consecutive days: ids[0] is the oldest and ids[2] the newest.
  for (int i = 0; i < 3; ++i)
    ids.push_back(insert_run(made.vop.id, "2026-09-0" + std::to_string(i + 1) + "T03:00:00Z",
                             "succeeded"));
  // Without htmx the runs route answers JSON. With limit 2 it returns the two newest, newest
  // first, with has_more set and a next_cursor.
  auto plain = get(base + "/runs?limit=2");
  ASSERT_EQ(screen_shape(plain), "200 json") << plain.body;
  json page = parsed(plain);
  ASSERT_EQ(page["runs"].size(), 2u);
  EXPECT_EQ(page["runs"][0]["id"], ids[2]);
  EXPECT_TRUE(page["has_more"].get<bool>());

  // Through htmx the first page replaces the whole list out of band. Its "Older runs" button
  // requests the same cursor the JSON page gave, so both forms page alike.
  auto first = get(base + "/runs?limit=2", true);
  ASSERT_EQ(screen_shape(first), "200 fragment");
  EXPECT_TRUE(first.body.starts_with("<ol id=\"run-rows\" class=\"run-rows\" aria-label=\"Recent "
                                     "runs\" hx-swap-oob=\"outerHTML\"><li class=\"run-row"));
  const std::string cursor = page["next_cursor"].get<std::string>();
  EXPECT_NE(first.body.find("hx-get=\"/ui/vops/" + made.vop.name + "/runs?cursor=" + cursor +
                            "\" hx-swap=\"none\" hx-swap-oob=\"outerHTML\">Older runs</button>"),
            std::string::npos);
  // Following the cursor appends the oldest run, and on this last page the button comes back
  // hidden.
  auto next = get(base + "/runs?cursor=" + cursor, true);
  ASSERT_EQ(screen_shape(next), "200 fragment");
  EXPECT_TRUE(next.body.starts_with("<ol id=\"run-rows\" class=\"run-rows\" aria-label=\"Recent "
                                    "runs\" hx-swap-oob=\"beforeend\"><li class=\"run-row"));
  EXPECT_NE(next.body.find("data-run=\"" + ids[0] + "\""), std::string::npos);
  EXPECT_NE(next.body.find(" hidden hx-swap-oob=\"outerHTML\">Older runs</button>"),
            std::string::npos);
  // A zero or non-numeric limit, a malformed cursor and an unknown key each give 400: the htmx
  // request a fragment, the others pages.
  EXPECT_EQ(screen_shape(get(base + "/runs?limit=0")), "400 INVALID_REQUEST page");
  EXPECT_EQ(screen_shape(get(base + "/runs?limit=abc", true)), "400 INVALID_REQUEST fragment");
  EXPECT_EQ(screen_shape(get(base + "/runs?cursor=%21%21")), "400 INVALID_REQUEST page");
  EXPECT_EQ(screen_shape(get(base + "/runs?foo=1")), "400 INVALID_REQUEST page");

  // A run's log: its own lines in order, escaped; a run of another vop is not found.
  database().exec(
      "SET app.service_role = 'service'; INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, "
      "version_id, stream, message, created_at) VALUES ('" + acme().id.str() + "', '" +
      made.vop.id.str() + "', gen_random_uuid(), '" + ids[1] + "', '" + made.version.id.str() +
      "', 'stderr', 'second <b>', '2026-09-02T03:00:02Z'), ('" + acme().id.str() + "', '" +
      made.vop.id.str() + "', gen_random_uuid(), '" + ids[1] + "', '" + made.version.id.str() +
      "', 'stdout', 'first', '2026-09-02T03:00:01Z')");
  // The two lines of ids[1] were inserted later one first. The log must list them in time order,
  // escape the message, count them in the heading, and show the time of day beside the full
  // datetime.
  auto log = get(base + "/runs/" + ids[1] + "/log", true);
  ASSERT_EQ(screen_shape(log), "200 fragment") << log.body;
  EXPECT_EQ(log.body,
            "<div class=\"run-log-head\"><h3>Log for this run</h3><span class=\"meta\">2 lines "
            "from this run.</span></div><ol class=\"run-log-lines\" data-run=\"" + ids[1] +
                "\"><li><time datetime=\"2026-09-02T03:00:01+00:00\">03:00:01</time><span "
                "class=\"log-stream\">stdout</span><pre>first</pre></li><li><time "
                "datetime=\"2026-09-02T03:00:02+00:00\">03:00:02</time><span class=\"log-stream\">"
                "stderr</span><pre>second &lt;b&gt;</pre></li></ol>");
  // A run without lines gets the empty note. A run of another vop is not found through this vop,
  // and a malformed run id gives 400.
  EXPECT_NE(get(base + "/runs/" + ids[0] + "/log").body.find("This run printed nothing."),
            std::string::npos);
  auto other = create_vop(acme());
  const std::string foreign = insert_run(other.vop.id, "2026-09-01T03:00:00Z", "succeeded");
  EXPECT_EQ(screen_shape(get(base + "/runs/" + foreign + "/log")), "404 NOT_FOUND page");
  EXPECT_EQ(screen_shape(get(base + "/runs/nope/log")), "400 INVALID_REQUEST page");
}

TEST_F(ScreenRoutes, AnotherOrganisationsMemberIsRefusedEverywhere) {
  // A real run id makes sure the run-log route below is refused for membership or lookup, not for
  // a bad id.
  const std::string run_id = insert_run(made.vop.id, "2026-09-01T03:00:00Z", "succeeded");
  const std::string v = made.version.id.str();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", base},
      {"POST", base + "/disable"},
      {"POST", base + "/enable"},
      {"GET", base + "/versions"},
      {"GET", base + "/versions/" + v},
      {"GET", base + "/diff?from=" + v + "&to=" + v},
      {"GET", base + "/store"},
      {"GET", base + "/audience"},
      {"GET", base + "/runs"},
      {"GET", base + "/runs/" + run_id + "/log"},
  };
  for (const auto& [method, target] : routes) {
    Headers headers = member_headers(globex());
    // Every route gets a typed form body, so a refusal here cannot come from the form itself.
    headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    // On acme's host: not a member of the organisation the host names.
    auto there = send(method, target, org_host(acme()), headers, "reason=x");
    EXPECT_EQ(screen_shape(there), "403 ORG_MEMBERSHIP_REQUIRED page") << method << target;
    // On their own host, acme's vop names nothing in their organisation.
    auto home = send(method, target, org_host(globex()), headers, "reason=x");
    EXPECT_EQ(screen_shape(home), "404 NOT_FOUND page") << method << target;
  }
  // After every attempt, the disable posts included, the vop must still be enabled.
  EXPECT_FALSE(run(store->get(acme().id, made.vop.id))->disabled().has_value());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
