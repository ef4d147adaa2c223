// The three-way merge as a pure function: every path case of the plan, the main-file rules, the
// file/directory clashes, the marker text byte for byte, and what a resolution must and must
// not hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "branches/merge.h"
#include "json/strict.h"

namespace brevant_vops::branches {
namespace {
namespace BV_FILE_SCOPE {

using Side = std::optional<std::string>;

// Builds a version that sets only the main file name and the files, leaving every other field at
// its default.
model::Version snapshot(std::string main_file, model::FileSet files) {
  model::Version v;
  v.main_file = std::move(main_file);
  v.files = std::move(files);
  return v;
}

// Keeps each conflict's path in the order the plan lists them, so the tests can check conflict
// order as well as membership.
std::vector<std::string> conflict_paths(const MergePlan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.conflicts) out.push_back(c.path);
  return out;
}

// Each case gives the content of "p" in base, target and source, where an empty Side means no file
// at that path.
TEST(MergePlanTest, EveryPathCase) {
  // The main file "m" is the same everywhere, so only "p" can conflict.
  struct Case {
    const char* name;
    Side base, target, source;
    Side merged;
    bool conflicts;
  };
  // When one side keeps the base content and the other deletes it, the merge deletes the file
  // cleanly, but a deletion against a change conflicts. In every conflict the merged file keeps
  // the target's content, or stays absent when the target deleted it.
  const Case cases[] = {
      {"base only: deleted on both sides", "b", {}, {}, {}, false},
      {"added by the target", {}, "t", {}, "t", false},
      {"added by the source", {}, {}, "s", "s", false},
      {"added alike on both sides", {}, "same", "same", "same", false},
      {"added differently on both sides", {}, "t", "s", "t", true},
      {"source deletes what the target left", "b", "b", {}, {}, false},
      {"source deletes what the target changed", "b", "t", {}, "t", true},
      {"target deletes what the source left", "b", {}, "b", {}, false},
      {"target deletes what the source changed", "b", {}, "s", {}, true},
      {"changed alike on both sides", "b", "x", "x", "x", false},
      {"changed by the source only", "b", "b", "s", "s", false},
      {"changed by the target only", "b", "t", "b", "t", false},
      {"changed differently on both sides", "b", "t", "s", "t", true},
  };
  for (const auto& c : cases) {
    // Gives every side the same "m" file, and adds "p" only when this side holds content.
    auto with = [](const Side& side) {
      model::FileSet files{{"m", "main"}};
      if (side) files.emplace("p", *side);
      return snapshot("m", std::move(files));
    };
    MergePlan got = plan(with(c.base), with(c.target), with(c.source));
    model::FileSet expected_files{{"m", "main"}};
    if (c.merged) expected_files.emplace("p", *c.merged);
    EXPECT_EQ(got.files, expected_files) << c.name;
    EXPECT_EQ(got.main_file, "m") << c.name;
    if (c.conflicts) {
      ASSERT_EQ(got.conflicts.size(), 1u) << c.name;
      // Comparing against a conflict built from the same three sides also checks the marker text,
      // not just the path.
      EXPECT_EQ(got.conflicts[0], conflict("p", c.base, c.target, c.source)) << c.name;
    } else {
      EXPECT_TRUE(got.conflicts.empty()) << c.name;
    }
  }
}

// The main file follows a rename made on only one side. When both sides rename it differently, the
// target's name is kept and "@main_file" is listed after the file conflicts and before the
// file/directory clashes.
TEST(MergePlanTest, MainFileRulesAndConflictOrder) {
  struct Case {
    const char* name;
    model::Version base, target, source;
    std::string main_file;
    std::vector<std::string> conflicts;
  };
  // In the deletion case the target moves the main file to "k" while the source deletes "k". That
  // is a clean deletion, so the merged main file names no merged file.
  const Case cases[] = {
      {"identical sides",
       snapshot("m", {{"m", "1"}}), snapshot("m", {{"m", "2"}}), snapshot("m", {{"m", "2"}}),
       "m", {}},
      {"the target renames",
       snapshot("m", {{"m", "1"}, {"n", "1"}}), snapshot("n", {{"m", "1"}, {"n", "1"}}),
       snapshot("m", {{"m", "1"}, {"n", "1"}}), "n", {}},
      {"the source renames",
       snapshot("m", {{"m", "1"}}), snapshot("m", {{"m", "1"}}),
       snapshot("n", {{"n", "1"}}), "n", {}},
      {"both rename differently: after the file conflicts",
       snapshot("m", {{"m", "1"}, {"a", "1"}}), snapshot("t", {{"m", "1"}, {"t", "1"}, {"a", "2"}}),
       snapshot("s", {{"m", "1"}, {"s", "1"}, {"a", "3"}}), "t", {"a", "@main_file"}},
      {"the merge deletes the merged main file: one conflict",
       snapshot("m", {{"m", "1"}, {"k", "1"}}), snapshot("k", {{"m", "1"}, {"k", "1"}}),
       snapshot("m", {{"m", "1"}}), "k", {"@main_file"}},
      {"a file against a directory, after the main-file conflict",
       snapshot("m", {{"m", "1"}}), snapshot("t", {{"t", "1"}, {"lib/util.js", "x"}}),
       snapshot("s", {{"s", "1"}, {"lib", "y"}}), "t", {"@main_file", "lib", "lib/util.js"}},
      {"a clash path already in conflict is listed once",
       snapshot("m", {{"m", "1"}}), snapshot("m", {{"m", "1"}, {"lib", "t"}, {"lib/a/b", "t"}}),
       snapshot("m", {{"m", "1"}, {"lib", "s"}}), "m", {"lib", "lib/a/b"}},
  };
  for (const auto& c : cases) {
    MergePlan got = plan(c.base, c.target, c.source);
    EXPECT_EQ(got.main_file, c.main_file) << c.name;
    EXPECT_EQ(conflict_paths(got), c.conflicts) << c.name;
  }

  // The main-file conflict carries the three main file paths; a clash carries the contents.
  MergePlan clash = plan(cases[5].base, cases[5].target, cases[5].source);
  EXPECT_EQ(clash.conflicts[0], conflict("@main_file", "m", "t", "s"));
  // A clash entry holds only the side that added that path: "lib" came from the source alone, and
  // "lib/util.js" from the target alone.
  EXPECT_EQ(clash.conflicts[1], conflict("lib", std::nullopt, std::nullopt, "y"));
  EXPECT_EQ(clash.conflicts[2], conflict("lib/util.js", std::nullopt, "x", std::nullopt));
  // Both paths of a clash stay among the merged files.
  EXPECT_EQ(clash.files, (model::FileSet{{"lib", "y"}, {"lib/util.js", "x"}, {"s", "1"}, {"t", "1"}}));
}

// Each section writes its content followed by a newline, so content that already ends in a newline
// leaves a blank line. An absent base shows "[absent]", an absent side shows "[deleted]", and an
// empty string gives an empty line rather than "[deleted]".
TEST(MergePlanTest, MarkerTextByteForByte) {
  EXPECT_EQ(conflict("p", "base\n", "target\n", "source").markers,
            "<<<<<<< target\ntarget\n\n||||||| base\nbase\n\n=======\nsource\n>>>>>>> source\n");
  EXPECT_EQ(conflict("p", std::nullopt, "t", std::nullopt).markers,
            "<<<<<<< target\nt\n||||||| base\n[absent]\n=======\n[deleted]\n>>>>>>> source\n");
  EXPECT_EQ(conflict("p", "b", std::nullopt, "").markers,
            "<<<<<<< target\n[deleted]\n||||||| base\nb\n=======\n\n>>>>>>> source\n");
}

// The JSON keys come out in alphabetical order, a deleted side is written as null, and the files
// are an object keyed by path.
TEST(MergePlanTest, JsonForm) {
  MergePlan p = plan(snapshot("m", {{"m", "1"}, {"p", "b"}}), snapshot("m", {{"m", "1"}, {"p", "t"}}),
                     snapshot("m", {{"m", "1"}}));
  EXPECT_EQ(json::write(nlohmann::json(p)),
            R"({"conflicts":[{"base":"b","markers":"<<<<<<< target\nt\n||||||| base\nb\n=======\n[deleted]\n>>>>>>> source\n","path":"p","source":null,"target":"t"}],"files":{"m":"1","p":"t"},"main_file":"m"})");
}

// Turns a result into "ok" or "status code message", so a single string comparison checks all
// three parts of a refusal.
std::string refusal_of(const Result<MergePlan>& r) {
  if (r) return "ok";
  return std::to_string(r.error().status) + " " + r.error().body.code + " " + r.error().body.message;
}

constexpr const char* unresolved =
    "409 MERGE_CONFLICT Review every conflicting file and supply an explicit resolution. No "
    "version was published.";
constexpr const char* not_conflicting =
    "400 INVALID_REQUEST Resolutions may only name files that conflict in this merge.";

// A conflicted plan needs a resolution for exactly each conflicting file path, plus a main file
// only when "@main_file" is in conflict. A missing entry, an extra entry or "@main_file" used as a
// key gives a 409. On a clean plan, any resolution or main file gives a 400 instead.
TEST(MergeResolveTest, ResolutionsMustNameExactlyTheConflicts) {
  // Conflicts on "a" and on the main file.
  const MergePlan conflicted =
      plan(snapshot("m", {{"m", "1"}, {"a", "b"}}), snapshot("t", {{"m", "1"}, {"t", "1"}, {"a", "t"}}),
           snapshot("s", {{"m", "1"}, {"s", "1"}, {"a", "s"}}));
  const MergePlan clean = plan(snapshot("m", {{"m", "1"}}), snapshot("m", {{"m", "2"}}),
                               snapshot("m", {{"m", "1"}}));
  ASSERT_EQ(conflict_paths(conflicted), (std::vector<std::string>{"a", "@main_file"}));
  ASSERT_TRUE(clean.conflicts.empty());

  struct Case {
    const char* name;
    // Holds a reference to one of the two plans above, which outlive the loop.
    const MergePlan& plan;
    std::optional<Resolutions> resolutions;
    Side main_file;
    std::string outcome;
  };
  const Case cases[] = {
      {"no resolutions", conflicted, std::nullopt, std::nullopt, unresolved},
      {"an empty map", conflicted, Resolutions{}, "t", unresolved},
      {"the main file left out", conflicted, Resolutions{{"a", "x"}}, std::nullopt, unresolved},
      {"one path too many", conflicted, Resolutions{{"a", "x"}, {"b", "x"}}, "t", unresolved},
      {"@main_file named as a path", conflicted, Resolutions{{"a", "x"}, {"@main_file", "t"}}, "t",
       unresolved},
      {"complete", conflicted, Resolutions{{"a", "x"}}, "s", "ok"},
      {"clean, nothing given", clean, std::nullopt, std::nullopt, "ok"},
      {"clean, an empty map", clean, Resolutions{}, std::nullopt, "ok"},
      {"clean, a path named", clean, Resolutions{{"m", "x"}}, std::nullopt, not_conflicting},
      {"clean, a main file given", clean, std::nullopt, "m", not_conflicting},
      {"clean, @main_file named", clean, Resolutions{{"@main_file", "m"}}, std::nullopt,
       not_conflicting},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.plan, c.resolutions, c.main_file);
    EXPECT_EQ(refusal_of(got), c.outcome) << c.name;
    // A 409 returns the whole plan under details.plan, so the caller can review it, while every
    // other refusal has empty details.
    if (!got && got.error().body.code == "MERGE_CONFLICT")
      EXPECT_EQ(got.error().body.details, (nlohmann::json{{"plan", c.plan}})) << c.name;
    else if (!got)
      EXPECT_EQ(got.error().body.details, nlohmann::json::object()) << c.name;
  }

  auto done = resolve(conflicted, Resolutions{{"a", "x"}}, "s");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->conflicts.empty());
  EXPECT_EQ(done->main_file, "s");
  // "m" was unchanged everywhere, and "t" and "s" are one-sided additions that stay even though
  // "s" was chosen as the main file.
  EXPECT_EQ(done->files, (model::FileSet{{"a", "x"}, {"m", "1"}, {"s", "1"}, {"t", "1"}}));
}

// A resolution value of nullopt deletes the path. The resolved file set is then checked like a
// save: no file may also be a directory, no content may hold a marker line, and the main file must
// be among the files.
TEST(MergeResolveTest, ResolutionContentIsCheckedLikeASave) {
  // "gone" conflicts (target changed, source deleted), "lib" and "lib/x" clash.
  const MergePlan p = plan(snapshot("m", {{"m", "1"}, {"gone", "b"}}),
                           snapshot("m", {{"m", "1"}, {"gone", "t"}, {"lib/x", "t"}}),
                           snapshot("m", {{"m", "1"}, {"lib", "s"}}));
  ASSERT_EQ(conflict_paths(p), (std::vector<std::string>{"gone", "lib", "lib/x"}));

  // Deleting "gone" and "lib" while keeping "lib/x" removes the clash, so the resolution succeeds.
  auto deleted = resolve(p, Resolutions{{"gone", std::nullopt}, {"lib", std::nullopt}, {"lib/x", "t"}},
                         std::nullopt);
  ASSERT_TRUE(deleted) << refusal_of(deleted);
  EXPECT_EQ(deleted->files, (model::FileSet{{"lib/x", "t"}, {"m", "1"}}));

  // Keeping both "lib" and "lib/x" leaves a file and a directory at the same path.
  EXPECT_EQ(refusal_of(resolve(p, Resolutions{{"gone", "k"}, {"lib", "s"}, {"lib/x", "t"}}, std::nullopt)),
            "400 INVALID_REQUEST A path cannot be both a file and a directory.");
  EXPECT_EQ(refusal_of(resolve(p, Resolutions{{"gone", "k"}, {"lib", std::nullopt},
                                              {"lib/x", "a\n=======\nb"}},
                               std::nullopt)),
            "400 INVALID_REQUEST Remove conflict markers before publishing your resolution.");

  // A resolved main file that names no merged file.
  const MergePlan renamed = plan(snapshot("m", {{"m", "1"}}), snapshot("t", {{"t", "1"}}),
                                 snapshot("s", {{"s", "1"}}));
  // Both main-file renames leave only "@main_file" in conflict, so an empty map is complete, but
  // "nowhere" is not a merged file.
  EXPECT_EQ(refusal_of(resolve(renamed, Resolutions{}, "nowhere")),
            "400 INVALID_REQUEST The main request file must exist in this save.");
}

// A line counts as a marker only when it is exactly "=======", or seven '<', '|' or '>' followed
// by a space. A trailing '\r' is dropped only before '\n', and leading spaces or an eighth
// character stop the match.
TEST(MergeResolveTest, MarkerLines) {
  struct Case {
    const char* text;
    bool marker;
  };
  const Case cases[] = {
      {"=======", true},
      {"a\r\n=======\r\nb", true},
      {"<<<<<<< target", true},
      {"x\n>>>>>>> source\n", true},
      {"||||||| base", true},
      {"<<<<<<< ", true},
      {"========", false},
      {"<<<<<<<", false},
      {"<<<<<<<x", false},
      {"  =======", false},
      {"a\n=======\r", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_marker_line(c.text), c.marker) << c.text;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::branches
