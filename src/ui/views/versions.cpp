/*
 * Builds the Versions pane's HTML by appending to one string: the version rows with View and
 * Restore controls and a From/To comparison form, the stored files of one version, and a
 * before/after view of two versions. Stored text goes through html::append_escaped or html::attr.
 * The View buttons and the diff form both load their answer into #version-detail, which
 * version_detail and difference fill.
 */
#include "ui/views/versions.h"

#include "auth/auth.h"
#include "model/files.h"
#include "ui/author_of.h"
#include "ui/views/components.h"
#include "ui/views/html.h"
#include "ui/views/time_text.h"

namespace brevant_vops::ui::view {

namespace {

// Day of month, abbreviated month name, then hours, minutes and seconds with a literal UTC suffix;
// the machine-readable form goes in the datetime attribute instead.
constexpr std::string_view kVersionTimeFormat = "%d %b · %H:%M:%S UTC";

// Appends one option per version, valued by its id and labelled "v" plus its sequence; `selected`
// is an index into `versions`, and an index past the end marks no option.
void versions_options(std::string& out, const std::vector<model::Version>& versions,
                      std::size_t selected) {
  for (std::size_t i = 0; i < versions.size(); ++i) {
    out += "<option";
    html::attr(out, "value", versions[i].id.str());
    if (i == selected) out += " selected";
    out += ">v" + std::to_string(versions[i].sequence) + "</option>";
  }
}

// A side with no text becomes a plain "File absent" note instead of an empty code block.
void versions_side(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "<p>File absent</p>";
    return;
  }
  out += "<pre><code>";
  html::append_escaped(out, *text);
  out += "</code></pre>";
}

}  // namespace

std::string version_list(const auth::Member& member, const model::Vop& vop,
                         const std::vector<model::Version>& versions) {
  std::string out = "<ol class=\"version-rows\">";
  for (const model::Version& version : versions) {
    const std::string id = version.id.str();
    out += "<li class=\"version-row\"><div class=\"version-meta\"><strong>v" +
           std::to_string(version.sequence) + "</strong>";
    // Matched by id, so a row is marked only when its id equals the vop's current version id, and
    // none is marked when the vop has none.
    if (vop.current_version_id && *vop.current_version_id == version.id)
      out += "<span class=\"meta\">Current</span>";
    out += "<time";
    html::attr(out, "datetime", datetime_attr(version.created_at));
    out += '>';
    html::append_escaped(out, utc_text(version.created_at, kVersionTimeFormat));
    out += "</time></div><p class=\"author\">";
    html::append_escaped(out, author_of(version.author_kind, version.author_id,
                                        version.author_label, member));
    out += " · ";
    html::append_escaped(out, version.client);
    out += "</p>";
    // Only restored versions name their source; the id text fills both the tooltip and the visible
    // line.
    if (version.restored_from) {
      const std::string from = version.restored_from->str();
      out += "<p class=\"meta\"";
      html::attr(out, "title", from);
      out += ">Restored from " + from + "</p>";
    }
    out += "<div class=\"version-actions\"><button type=\"button\"";
    html::attr(out, "hx-get", "/ui/vops/" + vop.name + "/versions/" + id);
    out += " hx-target=\"#version-detail\">View</button><button type=\"button\"";
    // The Restore button carries only the version id and sequence as data attributes; the markup
    // itself sends no request.
    html::attr(out, "data-restore", id);
    html::attr(out, "data-sequence", std::to_string(version.sequence));
    out += ">Restore</button></div></li>";
  }
  out += "</ol><form id=\"diff-form\" class=\"diff-form\"";
  html::attr(out, "hx-get", "/ui/vops/" + vop.name + "/diff");
  out += " hx-target=\"#version-detail\"><label>From</label><select name=\"from\">";
  // With the newest first, From defaults to the second entry and To to the first: for v7, v6, v5
  // the form opens as v6 → v7. A single version selects itself in both lists.
  versions_options(out, versions, versions.size() > 1 ? 1 : 0);
  out += "</select><label>To</label><select name=\"to\">";
  versions_options(out, versions, 0);
  out += "</select>";
  namespace button = ui_components::primitives::button;
  out += button::render(button::Props{.label = "Diff",
                                      .button_type = "submit",
                                      .variant = button::Variant::Outline,
                                      .size = button::Size::Md});
  out += "</form>";
  return out;
}

// Shows the request file name, then each stored file under its path, in the order `version.files`
// yields them.
std::string version_detail(const model::Version& version) {
  std::string out = "<section class=\"history-detail\"><h3>Version " +
                    std::to_string(version.sequence) + "</h3><p class=\"meta\">Request file: ";
  html::append_escaped(out, version.main_file);
  out += "</p>";
  for (const auto& [path, text] : version.files) {
    out += "<h4>";
    html::append_escaped(out, path);
    out += "</h4><pre><code>";
    html::append_escaped(out, text);
    out += "</code></pre>";
  }
  out += "</section>";
  return out;
}

std::string difference(const model::Version& from, const model::Version& to) {
  std::vector<model::FileDiff> changes = model::diff(from.files, to.files);
  std::string out = "<section class=\"history-detail\"><h3>v" + std::to_string(from.sequence) +
                    " → v" + std::to_string(to.sequence) + "</h3>";
  // The request file line appears only when it changed, and it can stand above "No file changes."
  // when the files themselves are equal.
  if (from.main_file != to.main_file) {
    out += "<p>Request file: ";
    html::append_escaped(out, from.main_file);
    out += " → ";
    html::append_escaped(out, to.main_file);
    out += "</p>";
  }
  if (changes.empty()) out += "<p>No file changes.</p>";
  for (const model::FileDiff& change : changes) {
    out += "<article class=\"file-diff\"><h4>";
    html::append_escaped(out, change.path);
    out += " · ";
    html::append_escaped(out, change.kind);
    out += "</h4><div class=\"diff-pair\"><section><h5>Before</h5>";
    versions_side(out, change.before);
    out += "</section><section><h5>After</h5>";
    versions_side(out, change.after);
    out += "</section></div></article>";
  }
  out += "</section>";
  return out;
}

}  // namespace brevant_vops::ui::view
