#pragma once
// The console output of an organisation's vops, held until the service acknowledges it.
// Every line becomes one record with a fresh event id; a line longer than 8192 bytes is split
// on a UTF-8 boundary (the service refuses longer messages), and bytes that are not UTF-8 or
// are NUL are replaced, since a record the service cannot store would block every later page.
// Thread-safe.
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/uuid.h"

namespace brevant_vops::supervisor {

struct LogRecord {
  model::Uuid event_id;
  std::string json;  // the record as it travels in a page
};

constexpr std::size_t max_message_bytes = 8192;

// `text` cut into lines ("\n", a "\r" before it dropped) and then into pieces of at most
// `max_message_bytes`, never inside a UTF-8 sequence; invalid bytes and NUL become U+FFFD.
std::vector<std::string> log_lines(std::string_view text);

class LogBook {
 public:
  // Beyond `max_records` pending records the oldest are dropped, so a service that never
  // collects cannot exhaust the supervisor's memory. One warning tells of each such episode,
  // however many records it drops; the episode ends, with a note of how many it dropped, once
  // acknowledgements bring the book down to half its bound.
  explicit LogBook(std::size_t max_records = 200000);

  void add(const model::Uuid& vop, const model::Uuid& version, const model::Uuid& run,
           std::string_view stream, std::string_view text);
  // {"logs":[…]} with the oldest pending records, at most `max_bytes` of text (at least one
  // record when any is pending). Records stay pending until acknowledged.
  std::string page(std::size_t max_bytes) const;
  // Drops the named records; unknown ids are ignored. Returns how many were dropped.
  std::size_t acknowledge(const std::vector<model::Uuid>& event_ids);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::size_t max_records_;
  bool overflowing_ = false;
  std::size_t episode_dropped_ = 0;
  std::list<LogRecord> records_;
  std::unordered_map<model::Uuid, std::list<LogRecord>::iterator> index_;
};

}  // namespace brevant_vops::supervisor
