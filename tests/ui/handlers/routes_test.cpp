// The workspace through the real control API on a loopback socket: the router's order (assets
// before sign-in, the control host's entry card, sign-in, the organisation, the route table and
// its query keys), how failures reach browsers, the vop list, creation through the form, and
// the live log.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/environment.h"
#include "ui/brand.h"
#include "ui/handlers/lookup.h"
#include "web/control/control_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// "404 NOT_FOUND page", "401 SESSION_REQUIRED fragment", "405 READ_ONLY_ASSET json", "200 html".
std::string shape(const Reply& reply) {
  // type is null when the reply has no content-type, which the last line reports as "untyped".
  const std::string* type = reply.header("content-type");
  std::string out = std::to_string(reply.status);
  if (type && type->starts_with("application/json")) {
    // With exceptions off, a malformed body parses to a discarded value, so is_object() is false
    // and only the status and " json" are reported instead of the test aborting.
    auto body = json::parse(reply.body, nullptr, false);
    // Only failures carrying an "error" object add a code; a successful JSON reply reads as, for
    // example, "200 json".
    if (reply.status >= 400 && body.is_object() && body.contains("error"))
      out += " " + body["error"].value("code", "") ;
    return out + " json";
  }
  const auto code_at = reply.body.find("data-error-code=\"");
  if (code_at != std::string::npos) {
    // 17 is the length of the searched text data-error-code=" (16 letters and signs plus the
    // quote), so start lands on the code's first character, and the code runs to the next quote.
    const auto start = code_at + 17;
    out += " " + reply.body.substr(start, reply.body.find('"', start) - start);
  }
  // A full document is a "page" and an error receipt without the doctype is a "fragment". Anything
  // else is labelled with its content type, as in "200 font/woff2".
  if (reply.body.starts_with("<!DOCTYPE html>")) return out + " page";
  if (reply.body.starts_with("<section class=\"error-receipt\"")) return out + " fragment";
  return out + (type ? " " + *type : " untyped");
}

class WorkspaceRoutes : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Each test starts from an empty brand cache, so a brand held from an earlier test cannot
    // decide what a later page shows.
    ui::brand::clear_cache();
  }

  // The headers are taken by value and the extended copy is returned, so a base set such as
  // member_headers(acme()) is left untouched.
  Headers with(Headers headers, std::initializer_list<std::pair<std::string, std::string>> more) {
    for (const auto& pair : more) headers.push_back(pair);
    return headers;
  }

  // Posts as an acme member to acme's own host. The content type is added first and the extra
  // headers after it, so a caller adds hx-request or a client header but picks the type through
  // the last argument.
  Reply post_form(std::string_view body, Headers extra = {},
                  std::string_view type = "application/x-www-form-urlencoded") {
    Headers headers = member_headers(acme());
    headers.emplace_back("content-type", std::string(type));
    for (auto& pair : extra) headers.push_back(std::move(pair));
    return send("POST", "/ui/vops", org_host(acme()), headers, body);
  }
};

TEST_F(WorkspaceRoutes, TheRoutersOrder) {
  const std::string acme_host = org_host(acme());
  const Headers none;
  const Headers htmx = {{"hx-request", "true"}};
  struct Case {
    std::string method, target, host;
    Headers headers;
    std::string shape;
  };
  // Beyond the order the inline notes give, the table fixes these details. An asset's query string
  // is ignored and an encoded dot is not decoded into an asset name. The htmx header counts only
  // when it is exactly "true". The log route refuses a non-UUID id or an unknown query key, and
  // answers a signed-out request on the control host with the JSON envelope.
  const std::vector<Case> cases = {
      // Assets: no sign-in, any host, read-only, exact names.
      {"GET", "/ui/assets/ui.js?v=anything", acme_host, none, "200 text/javascript; charset=utf-8"},
      {"GET", "/ui/assets/ui.css", std::string(control_host), none, "200 text/css; charset=utf-8"},
      {"GET", "/ui/assets/brevant-mono.woff2", acme_host, none, "200 font/woff2"},
      {"GET", "/ui/assets/UI.JS", acme_host, none, "404 NOT_FOUND page"},
      {"GET", "/ui/assets/ui%2Ejs", acme_host, htmx, "404 NOT_FOUND fragment"},
      {"GET", "/ui/assets/", acme_host, none, "404 NOT_FOUND page"},
      {"POST", "/ui/assets/ui.js", acme_host, none, "405 READ_ONLY_ASSET page"},
      {"POST", "/ui/assets/ui.js", acme_host, member_headers(acme()), "405 READ_ONLY_ASSET page"},
      // The control host answers every /ui/ path with the entry card, whatever the method.
      {"GET", "/ui/vops", std::string(control_host), none, "200 page"},
      {"POST", "/ui/vops/anything", std::string(control_host), none, "200 page"},
      {"GET", "/ui/nothing-here", std::string(control_host), none, "200 page"},
      // Sign-in, then the organisation the host names.
      {"GET", "/ui/vops", acme_host, none, "401 SESSION_REQUIRED page"},
      {"GET", "/ui/vops", acme_host, member_headers(globex()), "403 ORG_MEMBERSHIP_REQUIRED page"},
      // The route table and its query keys.
      {"GET", "/ui/vops/", acme_host, member_headers(acme()), "200 page"},
      {"GET", "/ui/vops?brevant_shell=1", acme_host, member_headers(acme()), "200 page"},
      {"GET", "/ui/vops?x=1", acme_host, member_headers(acme()), "400 INVALID_REQUEST page"},
      {"PUT", "/ui/vops", acme_host, member_headers(acme()), "404 NOT_FOUND page"},
      {"POST", "/ui/vops/x/runs", acme_host, member_headers(acme()), "404 NOT_FOUND page"},
      {"GET", "/ui/vops/a/b/c/d/e/f", acme_host, member_headers(acme()), "404 NOT_FOUND page"},
      {"GET", "/ui/vops/x/nothing", acme_host, with(member_headers(acme()), {{"hx-request", "true"}}),
       "404 NOT_FOUND fragment"},
      {"GET", "/ui/vops/x/nothing", acme_host, with(member_headers(acme()), {{"hx-request", "True"}}),
       "404 NOT_FOUND page"},
      // The live log takes an id; a failure without htmx is the JSON envelope.
      {"GET", "/v1/vops/hello/log", acme_host, member_headers(acme()), "400 INVALID_REQUEST json"},
      {"GET", "/v1/vops/hello/log", acme_host, with(member_headers(acme()), {{"hx-request", "true"}}),
       "400 INVALID_REQUEST fragment"},
      {"GET", "/v1/vops/" + model::Uuid::v4().str() + "/log?before=1", acme_host,
       member_headers(acme()), "400 INVALID_REQUEST json"},
      {"GET", "/v1/vops/" + model::Uuid::v4().str() + "/log", std::string(control_host), none,
       "401 SESSION_REQUIRED json"},
  };
  for (const auto& c : cases) {
    // Each request carries no body; the failure message shows the method, host, target and the
    // start of the body.
    auto reply = send(c.method, c.target, c.host, c.headers);
    EXPECT_EQ(shape(reply), c.shape) << c.method << " " << c.host << c.target << "\n"
                                      << reply.body.substr(0, 300);
    const std::string* policy = reply.header("referrer-policy");
    // JSON answers must carry no referrer-policy header. Every page, fragment and asset answer
    // must carry no-referrer, and a missing header there fails the check.
    if (c.shape.ends_with(" json")) {
      EXPECT_EQ(policy, nullptr) << c.target;
    } else {
      EXPECT_TRUE(policy && *policy == "no-referrer") << c.target;
    }
  }
}

TEST_F(WorkspaceRoutes, ReceiptsOfferSignInOnlyOnTheOrganisationsHost) {
  // Without member headers the 401 receipt on acme's host must link to sign-in on the
  // organisation's own auth subdomain, returning to the page asked for, and must still include the
  // dock.
  auto on_org = send("GET", "/ui/vops", org_host(acme()));
  EXPECT_NE(on_org.body.find("<a class=\"entry-action\" href=\"https://" + acme().slug + "." +
                             std::string(auth_domain) + "/auth/login?next=/ui/vops\">"),
            std::string::npos);
  EXPECT_NE(on_org.body.find("<footer id=\"brevant-dock\""), std::string::npos);
  // A missing asset is answered as a 404 without any sign-in action, even on an organisation's
  // host.
  auto missing = send("GET", "/ui/assets/nope.js", org_host(acme()));
  EXPECT_EQ(missing.body.find("entry-action"), std::string::npos);
  // The control host names no organisation, so its card shows the address pattern with an {org}
  // placeholder and no shell dock.
  auto card = send("GET", "/ui/vops", control_host);
  EXPECT_NE(card.body.find("<code>https://{org}." + std::string(auth_domain) + "/ui/vops</code>"),
            std::string::npos);
  EXPECT_EQ(card.body.find("brevant-dock\" data-shell"), std::string::npos);
}

TEST_F(WorkspaceRoutes, AssetsAnswerHeadLikeGet) {
  auto get = send("GET", "/ui/assets/ui.js", org_host(acme()));
  auto head = send("HEAD", "/ui/assets/ui.js", org_host(acme()));
  // Both requests are signed out. HEAD must give 200, an empty body and, for each listed header,
  // the same value GET gives.
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  for (auto name : {"content-type", "referrer-policy", "cache-control", "x-content-type-options"}) {
    ASSERT_NE(get.header(name), nullptr) << name;
    ASSERT_NE(head.header(name), nullptr) << name;
    EXPECT_EQ(*get.header(name), *head.header(name)) << name;
  }
}

TEST_F(WorkspaceRoutes, TheListShowsLiveVopsWithTheOrganisationsBrand) {
  // Two vops are created and one is deleted through the control API, so the list must link only
  // the survivor, by name.
  auto kept = create_vop(acme());
  auto gone = create_vop(acme());
  ASSERT_EQ(send("DELETE", "/v1/orgs/" + acme().id.str() + "/vops/" + gone.vop.id.str(),
                 control_host, member_headers(acme()))
                .status,
            200);
  standin().script({{"path", "/v1/orgs/" + acme().id.str() + "/branding"},
                    {"status", 200},
                    {"body", {{"branding", {{"primary_color", "#A1b2C3"}}}}}});
  ScopedEnvironment env({"AUTH_VALIDATE_URL"}, {{"AUTH_VALIDATE_URL", standin().base() + "/"}});
  auto page = send("GET", "/ui/vops", org_host(acme()), member_headers(acme()));
  // The scripts are cleared right after the one request that needs them, so later requests see no
  // branding answer.
  standin().clear_scripts();
  EXPECT_EQ(shape(page), "200 page");
  EXPECT_NE(page.body.find("href=\"/ui/vops/" + kept.vop.name + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"/ui/vops/" + gone.vop.name + "\""), std::string::npos);
  EXPECT_NE(page.body.find("<meta name=\"brevant-brand\" content=\"{&quot;accent&quot;:&quot;#A1b2C3&quot;}\">"),
            std::string::npos);
  EXPECT_NE(page.body.find("data-org=\"" + acme().id.str() + "\""), std::string::npos);
}

TEST_F(WorkspaceRoutes, CreationThroughTheForm) {
  const std::string name = unique_label("made");
  // The browser's own client name never reaches the attribution.
  auto reply = post_form("name=" + name, {{"x-brevant-client", "sneaky"}},
                         "application/x-www-form-urlencoded;charset=utf-8");
  ASSERT_EQ(reply.status, 201) << reply.body.substr(0, 400);
  // A 201 must tell htmx to push the new vop's page address, built from the submitted name.
  ASSERT_NE(reply.header("hx-push-url"), nullptr);
  EXPECT_EQ(*reply.header("hx-push-url"), "/ui/vops/" + name);
  EXPECT_TRUE(reply.body.starts_with("<!DOCTYPE html>"));

  // The new vop is found by its unique name and its current version is read from the store. The
  // recorded client must be the workspace's own, and the files exactly the starter handler as
  // main.ts.
  auto vops = run(store->list(acme().id, false)).value();
  auto made = std::find_if(vops.begin(), vops.end(), [&](auto& v) { return v.name == name; });
  ASSERT_NE(made, vops.end());
  auto version = run(store->version(acme().id, made->id, *made->current_version_id)).value();
  EXPECT_EQ(version.client, "vops-ui");
  EXPECT_EQ(version.main_file, "main.ts");
  EXPECT_EQ(version.files, (model::FileSet{{"main.ts", ui::hello_source()}}));

  // The token's text is in this answer and nowhere after it.
  const std::string marker = "<input id=\"token-value\" readonly value=\"";
  // The token is cut from the readonly input's value up to the next quote. At least 20 characters
  // shows a real value was issued, and a later list page must not contain it.
  const auto at = reply.body.find(marker);
  ASSERT_NE(at, std::string::npos);
  const auto start = at + marker.size();
  const std::string token = reply.body.substr(start, reply.body.find('"', start) - start);
  EXPECT_GE(token.size(), 20u);
  auto list = send("GET", "/ui/vops", org_host(acme()), member_headers(acme()));
  EXPECT_EQ(list.body.find(token), std::string::npos);

  // With hx-request the same creation answers 201 with the workspace fragment rather than a full
  // page.
  auto fragment = post_form("name=" + unique_label("frag"), {{"hx-request", "true"}});
  EXPECT_EQ(fragment.status, 201);
  EXPECT_TRUE(fragment.body.starts_with("<main id=\"workspace\"")) << fragment.body.substr(0, 100);
}

TEST_F(WorkspaceRoutes, CreationRefusals) {
  // "name=" is 5 bytes, so "name=" + big is 4097 bytes, one over the 4096 bytes that the last
  // check shows are still read.
  const std::string big(4097 - 5, 'a');
  struct Case {
    std::string body;
    std::string type;
    std::string refusal;
  };
  // The form type is matched exactly: another type, a capitalised one, a space before the
  // parameter, or no content-type header all give 415. A body that is too large, invalid UTF-8,
  // the shell marker in a body, or an empty body give 400.
  const std::vector<Case> cases = {
      {"name=x", "multipart/form-data", "415 FORM_REQUIRED"},
      {"name=x", "Application/x-www-form-urlencoded", "415 FORM_REQUIRED"},
      {"name=x", "application/x-www-form-urlencoded ;charset=utf-8", "415 FORM_REQUIRED"},
      {"name=x", "", "415 FORM_REQUIRED"},
      {"name=" + big, "application/x-www-form-urlencoded", "400 INVALID_REQUEST"},
      {"name=\xff", "application/x-www-form-urlencoded", "400 INVALID_REQUEST"},
      {"name=x&brevant_shell=1", "application/x-www-form-urlencoded", "400 INVALID_REQUEST"},
      {"", "application/x-www-form-urlencoded", "400 INVALID_REQUEST"},
      {"name=", "application/x-www-form-urlencoded", "400"},
  };
  // Messages pair with cases by index, so both lists must keep the same order and length. An empty
  // message skips the body check, as for "name=", where only the 400 status is fixed.
  const std::vector<std::string> messages = {
      "Submit the new vop name as a form.", "Submit the new vop name as a form.",
      "Submit the new vop name as a form.", "Submit the new vop name as a form.",
      "The new vop form is too large.", "The vop name must be text.",
      "This operation received an unknown or repeated field.", "Name your vop.", ""};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Headers headers = member_headers(acme());
    // An empty type leaves the content-type header out entirely rather than sending it empty.
    if (!c.type.empty()) headers.emplace_back("content-type", c.type);
    // Every refusal is requested through htmx, so each must come back as a fragment.
    headers.emplace_back("hx-request", "true");
    auto reply = send("POST", "/ui/vops", org_host(acme()), headers, c.body);
    EXPECT_TRUE(shape(reply).starts_with(c.refusal)) << c.body.substr(0, 40) << " " << c.type
                                                     << " " << shape(reply);
    EXPECT_TRUE(shape(reply).ends_with(" fragment")) << shape(reply);
    if (!messages[i].empty()) {
      EXPECT_NE(reply.body.find("<p>" + messages[i] + "</p>"), std::string::npos) << reply.body;
    }
  }
  // A 4096-byte body is read.
  const std::string fits = "name=" + unique_label("fit") + "&";
  // The body is fits, then "name=", then 4096 - fits.size() - 5 letters: exactly 4096 bytes. Since
  // it holds name twice, the repeated-field refusal proves the body was read and parsed rather
  // than refused for size.
  auto reply = post_form(fits + "name=" + std::string(4096 - fits.size() - 5, 'x'));
  EXPECT_NE(reply.body.find("<p>This operation received an unknown or repeated field.</p>"),
            std::string::npos);
}

TEST_F(WorkspaceRoutes, TheLiveLogForMembersOnAnyHost) {
  auto made = create_vop(acme());
  // The log row is written directly as the service role with angle brackets in its message, so
  // JSON can be checked to keep them raw and HTML to escape them.
  database().exec("SET app.service_role = 'service'; INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, stream, "
              "message, created_at) VALUES ('" + acme().id.str() + "', '" + made.vop.id.str() +
              "', gen_random_uuid(), gen_random_uuid(), '" + made.version.id.str() +
              "', 'stdout', 'hi <there>', '2026-09-14T03:00:01.5Z')");
  const std::string target = "/v1/vops/" + made.vop.id.str() + "/log";
  // An acme member reads the log on the control host too; without htmx the answer is the JSON
  // batch.
  auto plain = send("GET", target, control_host, member_headers(acme()));
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto batch = parsed(plain);
  ASSERT_EQ(batch["lines"].size(), 1u);
  EXPECT_EQ(batch["lines"][0]["message"], "hi <there>");

  // Through htmx on acme's host the same line comes back as HTML with out-of-band swaps: the line
  // appended to the list, a status note, and a poll element replaced in place.
  auto htmx = send("GET", target, org_host(acme()),
                   with(member_headers(acme()), {{"hx-request", "true"}}));
  ASSERT_EQ(htmx.status, 200);
  EXPECT_EQ(*htmx.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(htmx.body.starts_with("<ol id=\"log-lines\" hx-swap-oob=\"beforeend\"><li data-log-id=\""));
  // The stored half second shows as .500 in the datetime and is dropped from the displayed time.
  // The poll asks for lines after the JSON batch's next_cursor, so both answers must give the same
  // cursor for the same lines.
  EXPECT_NE(htmx.body.find("<time datetime=\"2026-09-14T03:00:01.500+00:00\">03:00:01</time><span "
                           "class=\"log-stream\">stdout</span><pre>hi &lt;there&gt;</pre></li></ol>"
                           "<p id=\"log-status\" class=\"pane-note\" role=\"status\" "
                           "hx-swap-oob=\"outerHTML\">Log up to date. Checks every 2 seconds.</p>"
                           "<div id=\"log-poll\" hx-get=\"/v1/vops/" + made.vop.id.str() +
                           "/log?after=" + batch["next_cursor"].get<std::string>() +
                           "\" hx-trigger=\"every 2s\" hx-sync=\"closest #log-pane:replace\" "
                           "hx-swap=\"none\" hx-swap-oob=\"outerHTML\" aria-hidden=\"true\"></div>"),
            std::string::npos)
      << htmx.body;

  // Another organisation's member sees nothing of it, on the control host too.
  auto other = send("GET", target, control_host, member_headers(globex()));
  EXPECT_EQ(outcome(other), "404 NOT_FOUND");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
