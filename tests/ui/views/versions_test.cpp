// The Versions pane's list, one version's files and the difference of two versions, byte for
// byte.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "ui/views/versions.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

// Renders the Versions pane's list, one version's detail and the difference of two versions,
// compared byte for byte. The version helper gives every version the same author, client and
// creation time, so each test changes only what it checks, and vop_with sets which version counts
// as current. Names, authors, clients and file text are escaped wherever they appear, and files
// are listed in byte order.
model::Uuid uuid(std::string_view text) { return model::Uuid::parse(text).value(); }

const model::Uuid kViewer = uuid("11111111-1111-4111-8111-111111111111");
const model::Uuid kV1 = uuid("a1111111-1111-4111-8111-111111111111");
const model::Uuid kV2 = uuid("a2222222-2222-4222-8222-222222222222");

auth::Member viewer() {
  return auth::Member{kViewer, uuid("22222222-2222-4222-8222-222222222222"), "acme",
                      "ada@acme.example", "owner"};
}

// Every version made here is authored by the viewer as a member through the same client at the
// same time, with main.ts as its request file unless one is given.
model::Version version(model::Uuid id, std::int64_t sequence, model::FileSet files,
                       std::string main_file = "main.ts") {
  model::Version v;
  v.id = id;
  v.sequence = sequence;
  v.main_file = std::move(main_file);
  v.files = std::move(files);
  v.author_kind = model::AuthorKind::member;
  v.author_id = kViewer;
  v.client = "vops-ui";
  v.created_at = model::parse_time("2026-09-04T03:07:09.25Z").value();
  return v;
}

// The current id decides which row is marked Current; no id marks none.
model::Vop vop_with(std::optional<model::Uuid> current) {
  model::Vop vop;
  vop.name = "billing";
  vop.current_version_id = current;
  return vop;
}

// The Diff button is rendered with aria-disabled false, even when there are no versions to pick
// from.
const std::string kDiffButton =
    "<button class=\"mui-btn mui-btn--outline mui-btn--md\" type=\"submit\" "
    "aria-disabled=\"false\">Diff</button>";

// The newer version has another author, whose label and client are escaped, and it was restored
// from the older one. The older version's author is the viewer, so its row shows the viewer's
// email, member and the client. The time keeps .25 seconds as .250 in datetime and drops it from
// the visible text. From defaults to the last row and To to the first.
TEST(VersionList, RowsActionsAndTheComparisonForm) {
  model::Version newer = version(kV2, 2, {});
  newer.author_kind = model::AuthorKind::colleague;
  newer.author_id = uuid("66666666-6666-4666-8666-666666666666");
  newer.author_label = "Bot <&\">";
  newer.client = "comms\"x";
  newer.restored_from = kV1;
  model::Version older = version(kV1, 1, {});
  const std::string v1 = kV1.str(), v2 = kV2.str();
  EXPECT_EQ(
      view::version_list(viewer(), vop_with(kV2), {newer, older}),
      "<ol class=\"version-rows\"><li class=\"version-row\"><div class=\"version-meta\"><strong>v2"
      "</strong><span class=\"meta\">Current</span><time datetime=\"2026-09-04T03:07:09.250+00:00\">"
      "04 Sep · 03:07:09 UTC</time></div><p class=\"author\">Bot &lt;&amp;&quot;&gt; · "
      "comms&quot;x</p><p class=\"meta\" title=\"" + v1 + "\">Restored from " + v1 +
      "</p><div class=\"version-actions\"><button type=\"button\" hx-get=\"/ui/vops/billing/"
      "versions/" + v2 + "\" hx-target=\"#version-detail\">View</button><button type=\"button\" "
      "data-restore=\"" + v2 + "\" data-sequence=\"2\">Restore</button></div></li><li "
      "class=\"version-row\"><div class=\"version-meta\"><strong>v1</strong><time "
      "datetime=\"2026-09-04T03:07:09.250+00:00\">04 Sep · 03:07:09 UTC</time></div><p "
      "class=\"author\">ada@acme.example · member · vops-ui</p><div class=\"version-actions\">"
      "<button type=\"button\" hx-get=\"/ui/vops/billing/versions/" + v1 + "\" "
      "hx-target=\"#version-detail\">View</button><button type=\"button\" data-restore=\"" + v1 +
      "\" data-sequence=\"1\">Restore</button></div></li></ol><form id=\"diff-form\" "
      "class=\"diff-form\" hx-get=\"/ui/vops/billing/diff\" hx-target=\"#version-detail\"><label>"
      "From</label><select name=\"from\"><option value=\"" + v2 + "\">v2</option><option value=\"" +
      v1 + "\" selected>v1</option></select><label>To</label><select name=\"to\"><option value=\"" +
      v2 + "\" selected>v2</option><option value=\"" + v1 + "\">v1</option></select>" +
      kDiffButton + "</form>");
}

TEST(VersionList, OneVersionNoneAndNoCurrent) {
  const std::string v1 = kV1.str();
  // With one version and no current id, no row says Current and both selects choose that version.
  const std::string one = view::version_list(viewer(), vop_with(std::nullopt), {version(kV1, 1, {})});
  EXPECT_EQ(one.find("Current"), std::string::npos);
  EXPECT_NE(one.find("<select name=\"from\"><option value=\"" + v1 + "\" selected>v1</option>"
                     "</select><label>To</label><select name=\"to\"><option value=\"" + v1 +
                     "\" selected>v1</option></select>"),
            std::string::npos);
  // An empty list still renders the form, with empty selects.
  EXPECT_EQ(view::version_list(viewer(), vop_with(kV2), {}),
            "<ol class=\"version-rows\"></ol><form id=\"diff-form\" class=\"diff-form\" "
            "hx-get=\"/ui/vops/billing/diff\" hx-target=\"#version-detail\"><label>From</label>"
            "<select name=\"from\"></select><label>To</label><select name=\"to\"></select>" +
                kDiffButton + "</form>");
}

TEST(VersionDetail, FilesInByteOrderEscaped) {
  // Files are in byte order, so A.ts comes before b.ts. File text is escaped, and an empty file
  // gives an empty code block.
  EXPECT_EQ(view::version_detail(version(kV1, 3, {{"b.ts", "x < y && z"}, {"A.ts", ""}})),
            "<section class=\"history-detail\"><h3>Version 3</h3><p class=\"meta\">Request file: "
            "main.ts</p><h4>A.ts</h4><pre><code></code></pre><h4>b.ts</h4><pre><code>x &lt; y "
            "&amp;&amp; z</code></pre></section>");
}

TEST(Difference, ByCase) {
  struct Case {
    std::string name;
    model::Version from, to;
    std::string markup;
  };
  // Equal files report no changes, even when the two versions are the same. A change of request
  // file alone adds its own line. Added, removed and modified files are in byte order, so Added,
  // gone, m; a missing side reads File absent, and a file emptied still counts as modified.
  const std::vector<Case> cases = {
      {"identical", version(kV1, 1, {{"a", "1"}}), version(kV1, 1, {{"a", "1"}}),
       "<section class=\"history-detail\"><h3>v1 → v1</h3><p>No file changes.</p></section>"},
      {"only the main file", version(kV1, 1, {{"a", "1"}}, "a"), version(kV2, 2, {{"a", "1"}}, "b"),
       "<section class=\"history-detail\"><h3>v1 → v2</h3><p>Request file: a → b</p><p>No file "
       "changes.</p></section>"},
      {"added, modified to empty, removed", version(kV1, 1, {{"gone", "<old>"}, {"m", "x"}}),
       version(kV2, 2, {{"Added", "new"}, {"m", ""}}),
       "<section class=\"history-detail\"><h3>v1 → v2</h3><article class=\"file-diff\"><h4>Added · "
       "added</h4><div class=\"diff-pair\"><section><h5>Before</h5><p>File absent</p></section>"
       "<section><h5>After</h5><pre><code>new</code></pre></section></div></article><article "
       "class=\"file-diff\"><h4>gone · removed</h4><div class=\"diff-pair\"><section><h5>Before"
       "</h5><pre><code>&lt;old&gt;</code></pre></section><section><h5>After</h5><p>File absent"
       "</p></section></div></article><article class=\"file-diff\"><h4>m · modified</h4><div "
       "class=\"diff-pair\"><section><h5>Before</h5><pre><code>x</code></pre></section><section>"
       "<h5>After</h5><pre><code></code></pre></section></div></article></section>"},
  };
  // The case name is printed with any failure.
  for (const auto& c : cases) EXPECT_EQ(view::difference(c.from, c.to), c.markup) << c.name;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
