#pragma once
// Deliveries and uploads of the e-mail worker straight into the engine, against the real
// database: a vop with its mail address, messages to it, and uploads recorded as the upload
// route leaves them.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/mail.h"
#include "triggers/engine_fixture.h"
#include "triggers/invocation.h"

namespace brevant_vops::testing::triggers {

struct Mailbox {
  std::shared_ptr<const db::Created> made;
  std::string address;
};

class InboxTest : public EngineTest {
 protected:
  Mailbox mailbox(db::Owner owner) {
    auto made = std::make_shared<const db::Created>(make_vop(owner));
    std::string address = model::inbox_address(made->vop.name, owner.slug);
    return Mailbox{std::move(made), std::move(address)};
  }
  Mailbox mailbox() { return mailbox(new_owner()); }

  // The vop as the route finds it by its address (deleted and switched-off ones too).
  model::Vop addressed(const Mailbox& box) {
    auto vop = run(engine->recipient(box.address));
    if (!vop) {
      ADD_FAILURE() << vop.error().debug();
      throw std::runtime_error("no vop");
    }
    return *vop;
  }

  static std::string message(const std::string& to, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m = {{"from", "sender@example.com"}, {"to", to}, {"subject", "hello"},
                        {"text", "body"}, {"attachments", nlohmann::json::array()}};
    for (auto& [key, value] : extra.items()) m[key] = value;
    return m.dump();
  }

  Result<nlohmann::ordered_json> deliver(const Mailbox& box, const model::Uuid& delivery_id,
                                         std::optional<std::string> payload,
                                         std::optional<ApiError> intake = std::nullopt) {
    return run(engine->receive(addressed(box), delivery_id, box.address, std::move(payload),
                               std::move(intake)));
  }

 public:
  // An upload row of the delivery, ready unless said otherwise.
  void upload_row(const Mailbox& box, const model::Uuid& delivery_id, const std::string& key,
                  std::int64_t size, const std::string& content_type, bool ready = true) {
    service()->exec(
        "INSERT INTO inbox_blobs(org_id,vop_id,delivery_id,id,key,size_bytes,digest,content_type,"
        "expires_at,ready) VALUES('" + box.made->vop.org_id.str() + "','" + box.made->vop.id.str() +
        "','" + delivery_id.str() + "','" + model::Uuid::v4().str() + "','" + key + "'," +
        std::to_string(size) + ",'\\x00','" + content_type + "',now()+interval '1 day'," +
        (ready ? "true" : "false") + ")");
  }

  std::shared_ptr<Engine> engine = make_engine();
};

// "status CODE" of each receipt of a reply, sorted (receipt ids are random, so their order
// says nothing about which trigger a receipt belongs to).
inline std::vector<std::string> outcomes(const nlohmann::ordered_json& reply) {
  std::vector<std::string> out;
  for (const auto& run : reply.at("runs")) {
    std::string line = run.at("status").get<std::string>();
    if (!run.at("reason").is_null()) line += " " + run.at("reason").at("code").get<std::string>();
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brevant_vops::testing::triggers
