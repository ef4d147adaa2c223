#pragma once
// The parsed e-mail that the e-mail worker posts for one delivery, and its references to the
// attachments uploaded before it. The reader is strict (unknown or repeated members, wrong
// types and trailing bytes refuse the whole message); the writer is what a vop's inbox handler
// receives under "message".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace brevant_vops::triggers::inbox {

struct Attachment {
  // The storage key of this delivery's upload.
  std::string key;
  std::string filename;
  std::string content_type;
  // Decoded size; a negative one reads, and can never match an upload.
  std::int64_t size_bytes = 0;

  static constexpr auto json_fields() {
    return json::fields(json::required("key", &Attachment::key),
                        json::required("filename", &Attachment::filename),
                        json::required("content_type", &Attachment::content_type),
                        json::required("size_bytes", &Attachment::size_bytes));
  }

  bool operator==(const Attachment&) const = default;
};

struct Message {
  std::string from;
  std::string to;
  std::string subject;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<Attachment> attachments;
  // The worker's note that its mail parser failed on this e-mail.
  std::optional<std::string> parse_error;

  static constexpr auto json_fields() {
    return json::fields(json::required("from", &Message::from),
                        json::required("to", &Message::to),
                        json::required("subject", &Message::subject),
                        json::optional("text", &Message::text),
                        json::optional("html", &Message::html),
                        json::required("attachments", &Message::attachments),
                        json::optional("parse_error", &Message::parse_error));
  }

  bool operator==(const Message&) const = default;
};

// The whole posted body as one message (object or positional array form). The error's text
// is for debugging only and is never shown or logged.
json::Read<Message> read(std::string_view body);

// {"content_type","filename","key","size_bytes"}.
void to_json(nlohmann::json& j, const Attachment& attachment);
// Members in ascending byte order; `text` and `html` always (null when absent), `parse_error`
// only when present.
void to_json(nlohmann::json& j, const Message& message);

}  // namespace brevant_vops::triggers::inbox
