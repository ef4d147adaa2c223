/*
 * Parses the worker's whole posted body into a Message through the strict reader, and writes
 * Message and Attachment back as JSON objects for the inbox handler.
 */
#include "triggers/inbox/message.h"

namespace brevant_vops::triggers::inbox {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  // An absent text or html becomes JSON null, so both keys are always present.
  if (!text) return nullptr;
  return *text;
}

}  // namespace

json::Read<Message> read(std::string_view body) { return json::parse_whole<Message>(body); }

void to_json(nlohmann::json& j, const Attachment& attachment) {
  j = nlohmann::json{{"content_type", attachment.content_type},
                     {"filename", attachment.filename},
                     {"key", attachment.key},
                     {"size_bytes", attachment.size_bytes}};
}

void to_json(nlohmann::json& j, const Message& message) {
  j = nlohmann::json{{"attachments", message.attachments},
                     {"from", message.from},
                     {"html", optional_text(message.html)},
                     {"subject", message.subject},
                     {"text", optional_text(message.text)},
                     {"to", message.to}};
  // The key is added only when the worker flagged a parse failure, so handlers can test for its
  // presence.
  if (message.parse_error) j["parse_error"] = *message.parse_error;
}

}  // namespace brevant_vops::triggers::inbox
