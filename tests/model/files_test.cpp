/*
 * Exercises file_set, which validates a save's file list against its main file and returns the
 * files keyed by path, along with diff, the JSON writers and file_set_from_json for the stored
 * form. Each refusal is an ApiError with status 400, code INVALID_REQUEST and one fixed message
 * per check, so the tests compare the message to tell which check fired. The cases fix the order
 * of checks: the main path first, then the per-file checks, stopping at the first bad file in list
 * order, with a missing main file reported ahead of the directory rule.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/strict.h"
#include "model/files.h"

namespace brevant_vops::model {
namespace {
namespace BV_FILE_SCOPE {

// Messages are compared verbatim, so any change to the wording in file_set must be made here too.
constexpr const char* main_missing = "The main request file must exist in this save.";
constexpr const char* file_and_dir = "A path cannot be both a file and a directory.";
constexpr const char* twice = "A save cannot contain the same file path twice.";
constexpr const char* nul = "Text files cannot contain NUL bytes.";
constexpr const char* bad_path = "File paths must be relative, with no empty, dot or parent segments.";

TEST(FileSetTest, ChecksInOrder) {
  struct Case {
    std::vector<FileInput> files;
    std::string main_file;
    std::string refusal;  // empty: accepted
  };
  // lib.ts and lib/x.ts may coexist because only a whole path segment can clash with a directory,
  // while a/b clashes with a/b/c/d.ts even two levels down; a backslash in b\c is not refused as a
  // bad path.
  const Case cases[] = {
      {{{"index.ts", "a"}, {"lib/util.ts", "b"}}, "index.ts", ""},
      {{{"lib", ""}, {"lib/util.ts", ""}}, "lib", file_and_dir},
      {{{"a/b", ""}, {"a/b/c/d.ts", ""}, {"m", ""}}, "m", file_and_dir},
      {{{"lib.ts", ""}, {"lib/x.ts", ""}}, "lib.ts", ""},
      // The missing main file wins over files that break the directory rule.
      {{{"lib", ""}, {"lib/util.ts", ""}}, "index.ts", main_missing},
      {{}, "index.ts", main_missing},
      // The main path is checked before any file; the first bad file decides.
      {{{"/abs", ""}}, "../main.ts", bad_path},
      {{{"a.ts", std::string("x\0y", 3)}, {"/abs", ""}}, "a.ts", nul},
      {{{"a.ts", "same"}, {"a.ts", "same"}, {"b\\c", ""}}, "a.ts", twice},
      {{{"a.ts", ""}, {"b//c", ""}, {"a.ts", ""}}, "a.ts", bad_path},
      {{{"a.ts", ""}}, "", bad_path},
  };
  // An accepted set keeps one entry per input file, which the size comparison relies on.
  for (const auto& c : cases) {
    auto result = file_set(c.files, c.main_file);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << c.main_file << ": " << result.error().body.message;
      EXPECT_EQ(result->size(), c.files.size());
    } else {
      ASSERT_FALSE(result) << c.main_file;
      EXPECT_EQ(result.error().status, 400);
      EXPECT_EQ(result.error().body.code, "INVALID_REQUEST");
      EXPECT_EQ(result.error().body.message, c.refusal) << c.main_file;
    }
  }
}

TEST(FileSetTest, OrderedByPathBytes) {
  // Keys sort by raw bytes: B (0x42) comes before a and b, and the UTF-8 lead byte of é sorts
  // above every ASCII character.
  auto set = file_set({{"é.ts", "3"}, {"b.ts", "2"}, {"B.ts", "1"}, {"a/z.ts", "0"}}, "b.ts");
  ASSERT_TRUE(set);
  EXPECT_EQ(json::write(file_set_json(*set)), R"({"B.ts":"1","a/z.ts":"0","b.ts":"2","é.ts":"3"})");
}

TEST(DiffTest, Cases) {
  struct Case {
    FileSet before;
    FileSet after;
    std::vector<FileDiff> expected;
  };
  // Equal sets give no entries; a renamed path shows as one removal and one addition; entries come
  // in path order with nullopt on the side where the file is absent, and empty content still
  // counts as present.
  const Case cases[] = {
      {{{"a.ts", "x"}}, {{"a.ts", "x"}}, {}},
      {{}, {}, {}},
      {{{"a.ts", "x"}}, {{"b.ts", "x"}},
       {{"a.ts", "removed", "x", std::nullopt}, {"b.ts", "added", std::nullopt, "x"}}},
      {{{"a.ts", "x"}, {"c.ts", "1"}, {"d.ts", ""}},
       {{"a.ts", "x"}, {"b.ts", ""}, {"c.ts", "2"}},
       {{"b.ts", "added", std::nullopt, ""},
        {"c.ts", "modified", "1", "2"},
        {"d.ts", "removed", "", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff(c.before, c.after), c.expected);
}

TEST(DiffTest, JsonWritesAbsentSidesAsNull) {
  auto entries = diff({{"a.ts", "x"}}, {{"b.ts", "y"}});
  // The absent side is written as null rather than left out, and each entry's keys come out in
  // sorted order.
  EXPECT_EQ(json::write(nlohmann::json(entries)),
            R"([{"after":null,"before":"x","kind":"removed","path":"a.ts"},)"
            R"({"after":"y","before":null,"kind":"added","path":"b.ts"}])");
}

TEST(FileSetJsonTest, StoredFormMustBeAnObjectOfStrings) {
  auto good = file_set_from_json(nlohmann::json::parse(R"({"a.ts":"x","b.ts":""})"));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (FileSet{{"a.ts", "x"}, {"b.ts", ""}}));
  // The stored form is refused when it is not an object or when any value is not a string, null
  // included.
  for (const char* text : {R"([])", R"({"a.ts":1})", R"({"a.ts":null})", R"("a")"}) {
    auto bad = file_set_from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().sqlstate, "") << "a decoding failure of the client";
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::model
