// The supervisor's log book on its own: the records a page carries, and how a book that nobody
// collects says so.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "log_book.h"

namespace brevant_vops::supervisor {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// The fixed ids let each record's vop_id, version_id and run_id be compared with known strings;
// parse's result is dereferenced directly, so these literals must stay well-formed UUID text.
const model::Uuid vop = *model::Uuid::parse("0b7c7a52-8c39-4a0e-9b43-3d6f64b4a1c1");
const model::Uuid version = *model::Uuid::parse("5f0e4d0a-2a55-4bd4-8f0a-0c3a8a7de2b2");
const model::Uuid run = *model::Uuid::parse("9a1c2b3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");

// Passes 64 * 1024 * 1024 as the page's bound, far above anything these tests add, so the whole
// book fits in one page; the 1000-record test depends on that, then copies out the "logs" array.
std::vector<json> page_of(const LogBook& book) {
  auto page = json::parse(book.page(64 * 1024 * 1024));
  return std::vector<json>(page["logs"].begin(), page["logs"].end());
}

// Turns each record's event_id back into a Uuid so ids can be sorted, compared and have their
// version and variant bits read.
std::vector<model::Uuid> ids_of(const std::vector<json>& records) {
  std::vector<model::Uuid> ids;
  for (const auto& r : records) ids.push_back(*model::Uuid::parse(r["event_id"].get<std::string>()));
  return ids;
}

// The cases show the rules for a line. Text is split at LF or CR LF with no trailing empty record,
// yet an empty text still gives one empty message. Bytes that are not valid UTF-8, and NUL, each
// become U+FFFD (EF BF BD). Tabs, other control characters and DEL are kept as they are.
TEST(LogBook, RecordsCarryTheLineExactlyAsJson) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"plain", "request completed: 200", {"request completed: 200"}},
      {"empty", "", {""}},
      {"quotes and backslashes", "say \"hi\" \\ bye", {"say \"hi\" \\ bye"}},
      {"control characters", "a\tb\x01" "c\x1f" "d\be\ff\rg", {"a\tb\x01" "c\x1f" "d\be\ff\rg"}},
      {"line ends", "one\r\ntwo\nthree\n", {"one", "two", "three"}},
      {"non-ASCII", "caf\xC3\xA9 \xE2\x82\xAC", {"caf\xC3\xA9 \xE2\x82\xAC"}},
      {"invalid UTF-8 and NUL", std::string("a\xFF" "b\0c", 5), {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"}},
      {"DEL", "x\x7Fy", {"x\x7Fy"}},
  };
  for (const auto& c : cases) {
    // A fresh book for each case keeps earlier cases' records off this page.
    LogBook book;
    book.add(vop, version, run, "system", c.text);
    auto records = page_of(book);
    ASSERT_EQ(records.size(), c.messages.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      EXPECT_EQ(r["message"], c.messages[i]) << c.name;
      EXPECT_EQ(r["stream"], "system") << c.name;
      EXPECT_EQ(r["vop_id"], vop.str()) << c.name;
      EXPECT_EQ(r["version_id"], version.str()) << c.name;
      EXPECT_EQ(r["run_id"], run.str()) << c.name;
      // Seven keys: the six checked here plus event_id, so a record carries nothing more.
      EXPECT_EQ(r.size(), 7u) << c.name;
      // created_at must be UTC with six fractional digits and a Z suffix.
      EXPECT_TRUE(std::regex_match(r["created_at"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)")))
          << c.name << ": " << r["created_at"];
    }
  }
}

TEST(LogBook, EveryRecordHasAnIdOfItsOwn) {
  LogBook book;
  // All 1000 lines have the same text, so nothing but the id tells the records apart.
  for (int i = 0; i < 1000; ++i) book.add(vop, version, run, "stdout", "line");
  auto ids = ids_of(page_of(book));
  ASSERT_EQ(ids.size(), 1000u);
  std::sort(ids.begin(), ids.end());
  // After sorting, equal ids would sit side by side; adjacent_find returning end proves all 1000
  // are distinct.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    // Byte 6's high nibble is the UUID version, and byte 8's top two bits are the variant; 0x80
    // under mask 0xC0 means bits 10.
    EXPECT_EQ(id.bytes[6] >> 4, 4) << "version 4";
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80) << "RFC 4122 variant";
  }
}

TEST(LogBook, AnOverflowWarnsOnceAndEndsWhenTheBookIsCollectedAgain) {
  log::Capture capture;
  // The lambdas query the capture afresh on each call, so each count includes everything logged so
  // far.
  auto warnings = [&] { return capture.find("brevant_vops::supervisor", "Log records dropped: nobody collected them"); };
  auto endings = [&] { return capture.find("brevant_vops::supervisor", "Log records are collected again"); };
  LogBook book(4);
  for (int i = 0; i < 10; ++i) book.add(vop, version, run, "stdout", "line " + std::to_string(i));
  ASSERT_EQ(warnings().size(), 1u) << "one warning for the episode, not one per dropped line";
  EXPECT_EQ(*warnings()[0].field("kind"), "log_overflow");
  EXPECT_EQ(*warnings()[0].field("dropped"), "1");

  // The newest lines are kept, oldest first.
  auto records = page_of(book);
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i]["message"], "line " + std::to_string(6 + i));

  // Collecting one line is not enough to end the episode: the book is still nearly full.
  auto ids = ids_of(records);
  // acknowledge returns how many of the given ids it removed.
  EXPECT_EQ(book.acknowledge({ids[0]}), 1u);
  book.add(vop, version, run, "stdout", "line 10");
  book.add(vop, version, run, "stdout", "line 11");
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(endings().empty());

  // Down to half its bound: the episode ends, with the count of what it dropped.
  ids = ids_of(page_of(book));
  EXPECT_EQ(book.acknowledge({ids[0], ids[1], ids[2]}), 3u);
  ASSERT_EQ(endings().size(), 1u);
  EXPECT_EQ(*endings()[0].field("dropped"), "7");
  EXPECT_EQ(book.pending(), 1u);

  // A later overflow is a new episode with a warning of its own.
  for (int i = 0; i < 6; ++i) book.add(vop, version, run, "stdout", "again " + std::to_string(i));
  // With 1 pending, six adds make 7 against a bound of 4, which starts a second episode.
  EXPECT_EQ(warnings().size(), 2u);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::supervisor
