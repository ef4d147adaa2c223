// Deliveries of the e-mail worker into the engine: stored once, one receipt per inbox trigger
// with the first reason that keeps it from running, leased receipts run before the answer, and
// the hourly bound exact under concurrent deliveries.
#include <boost/asio/this_coro.hpp>

#include "triggers/inbox_fixture.h"
#include "triggers/limit.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

using Json = nlohmann::json;

// Two enabled inbox triggers each get one receipt. The reply lists the receipts in ascending id
// order, and each carries the delivery id as its message_id.
TEST_F(InboxTest, RunsEveryEnabledInboxTriggerOnceAndRecognisesRepeats) {
  auto box = mailbox();
  add_inbox(*box.made, "job.ts");
  add_inbox(*box.made, "main.ts");
  const auto delivery = model::Uuid::v4();
  const std::string body = message(box.address);

  auto first = deliver(box, delivery, body);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ((*first)["delivery_id"], delivery.str());
  EXPECT_EQ((*first)["duplicate"], false);
  EXPECT_EQ(outcomes(*first), (std::vector<std::string>{"succeeded", "succeeded"}));
  const auto& runs = (*first)["runs"];
  EXPECT_LT(runs[0]["id"].get<std::string>(), runs[1]["id"].get<std::string>());
  for (const auto& r : runs) {
    EXPECT_EQ(r["kind"], "inbox");
    EXPECT_EQ(r["source"], "inbox");
    EXPECT_EQ(r["message_id"], delivery.str());
  }

  // Each run got the message in its written form.
  auto invocations = runtime->invocations();
  // The runtime records one invocation per trigger. Each gets the message in written form: sorted
  // members, html as null and no parse_error.
  ASSERT_EQ(invocations.size(), 2u);
  const Json written = {{"attachments", Json::array()}, {"from", "sender@example.com"},
                        {"html", nullptr},             {"subject", "hello"},
                        {"text", "body"},              {"to", box.address}};
  for (const auto& invocation : invocations) {
    EXPECT_EQ(invocation["kind"], "inbox");
    EXPECT_EQ(invocation["message"], written);
  }

  // The same delivery id with the same body is answered from what was stored. It returns the same
  // receipts, and the invoke count stays at two, so nothing runs again.
  auto repeat = deliver(box, delivery, body);
  ASSERT_TRUE(repeat);
  EXPECT_EQ((*repeat)["duplicate"], true);
  EXPECT_EQ((*repeat)["runs"], (*first)["runs"]);
  EXPECT_EQ(runtime->invokes(), 2u);

  // This swaps the closing brace for a space and appends a brace, so the body reads as the same
  // JSON but its bytes differ. It is still a conflict, and only one message row exists.
  std::string changed = body;
  changed.back() = ' ';
  changed += "}";
  auto conflict = deliver(box, delivery, changed);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(store::brief(conflict.error()),
            "409 INBOX_DELIVERY_CONFLICT This delivery ID was already used for a different parsed "
            "payload.");
  EXPECT_EQ(count("SELECT count(*) FROM inbox_messages WHERE id='" + delivery.str() + "'"), 1);
}

// The first delivery carries an intake verdict and records only that verdict's receipt, with no
// triggers present. The second delivery has no verdict, yet it is a repeat with the same receipts,
// so a repeat is recognised by its payload alone.
TEST_F(InboxTest, RepeatsAreKnownByPayloadAloneNotByIntakeVerdict) {
  auto box = mailbox();
  const auto delivery = model::Uuid::v4();
  const std::string body = message(box.address);
  ApiError not_json(409, "INBOX_PARSE_FAILED", "Send the parsed inbox message as application/json; "
                                               "the supplied payload is retained.");
  auto first = deliver(box, delivery, body, not_json);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcomes(*first), (std::vector<std::string>{"missed INBOX_PARSE_FAILED"}));
  auto again = deliver(box, delivery, body);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["duplicate"], true);
  EXPECT_EQ((*again)["runs"], (*first)["runs"]);

  // Two oversized bodies of one delivery share the fixed digest.
  const auto oversized = model::Uuid::v4();
  // 31457281 is one byte over the 30 MiB bound of 31457280. With no payload to keep, the message
  // is stored with a NULL payload.
  auto too_large = brevant_vops::triggers::limit("inbox message size", 31457281, 31457280, "x");
  ASSERT_TRUE(deliver(box, oversized, std::nullopt, too_large));
  auto repeat = deliver(box, oversized, std::nullopt, too_large);
  ASSERT_TRUE(repeat);
  EXPECT_EQ((*repeat)["duplicate"], true);
  EXPECT_EQ(outcomes(*repeat), (std::vector<std::string>{"missed TRIGGER_LIMIT"}));
  // The oversized body was not kept; only its verdict and receipt were.
  EXPECT_EQ(scalar("SELECT payload IS NULL FROM inbox_messages WHERE id='" + oversized.str() + "'"), "t");
}

// The cases show that the vop's state is checked before the message, and the message before a
// trigger's pause. A deleted or switched-off vop gives its code even though the message is also
// invalid. Receipts are sorted, so a missed code comes before "succeeded".
TEST_F(InboxTest, EachReceiptCarriesTheFirstReasonThatApplies) {
  struct Case {
    std::string name;
    bool paused_second;
    bool valid;
    std::string state;  // "", "deleted" or "off"
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"enabled and paused", true, true, "", {"missed INBOX_PAUSED", "succeeded"}},
      {"invalid message", true, false, "", {"missed INBOX_MESSAGE_INVALID", "missed INBOX_MESSAGE_INVALID"}},
      {"deleted", false, false, "deleted", {"missed VOP_DELETED", "missed VOP_DELETED"}},
      {"switched off", false, false, "off", {"missed VOP_DISABLED", "missed VOP_DISABLED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = mailbox();
    add_inbox(*box.made, "job.ts");
    auto second = add_inbox(*box.made, "main.ts");
    if (c.paused_second)
      service()->exec("UPDATE triggers SET enabled=false WHERE id='" + second.str() + "'");
    // Setting deleted_at with a future recover_until leaves the vop deleted but still found by its
    // address, so the delivery reaches the engine.
    if (c.state == "deleted")
      service()->exec("UPDATE vops SET deleted_at=now(),recover_until=now()+interval '1 day' "
                      "WHERE id='" + box.made->vop.id.str() + "'");
    if (c.state == "off") {
      ASSERT_TRUE(run(store.set_disabled(box.made->vop.org_id, box.made->vop.id, "maintenance", author)));
    }
    // The prefix makes the message's to differ from the address it was delivered to, which marks
    // it invalid.
    const std::string to = c.valid ? box.address : "Other" + box.address;
    auto reply = deliver(box, model::Uuid::v4(), message(to));
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(outcomes(*reply), c.expected);
  }

  // Without an inbox trigger the one receipt belongs to no trigger and no file.
  auto box = mailbox();
  auto reply = deliver(box, model::Uuid::v4(), message(box.address));
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["runs"].size(), 1u);
  const auto& receipt = (*reply)["runs"][0];
  EXPECT_EQ(receipt["reason"]["code"], "INBOX_TRIGGER_MISSING");
  EXPECT_TRUE(receipt["trigger_id"].is_null());
  EXPECT_TRUE(receipt["file_path"].is_null());
}

// The verdict on a message, read as the reason of the one receipt of a vop without an inbox
// trigger: INBOX_TRIGGER_MISSING means the message itself passed.
TEST_F(InboxTest, MessageChecksInTheirOrder) {
  // 30 MiB, 30 × 1024 × 1024 bytes, the bound on a message and its attachments together.
  constexpr std::int64_t bound = 31457280;
  // All attachment refusals share this message, so those cases are told apart only by their setup.
  const std::string dup =
      "An attachment reference is duplicate, expired, missing, or does not belong to this vop and "
      "delivery.";
  const std::string unaccounted =
      "The message must account for every attachment uploaded for this delivery.";
  struct Case {
    std::string name;
    // Builds the body (given the address) after recording the uploads of the delivery.
    std::function<std::string(InboxTest&, const Mailbox&, const model::Uuid&)> setup;
    // A case with only a code compares just the code; one with a space also compares the message,
    // or for TRIGGER_LIMIT the limit's name.
    std::string expected;  // code, then message or the limit's name
  };
  // Builds an attachment reference that matches an upload row only when key, size and content type
  // agree with it.
  auto attachment = [](std::string key, std::int64_t size, std::string type = "text/plain",
                       std::string filename = "a.txt") {
    return Json{{"key", key}, {"filename", filename}, {"content_type", type}, {"size_bytes", size}};
  };
  const std::vector<Case> cases = {
      {"passes", [](InboxTest&, const Mailbox& b, const model::Uuid&) { return message(b.address); },
       "INBOX_TRIGGER_MISSING"},
      {"not JSON", [](InboxTest&, const Mailbox&, const model::Uuid&) { return std::string("hi"); },
       "INBOX_PARSE_FAILED The parsed message is invalid; its supplied payload is retained."},
      {"parser note",
       [](InboxTest&, const Mailbox& b, const model::Uuid&) {
         // A parse_error member from the worker alone makes the message fail to parse, even though
         // every other field is valid.
         return message(b.address, {{"parse_error", "bad mime"}});
       },
       "INBOX_PARSE_FAILED The email parser could not parse this message; the supplied payload is "
       "retained."},
      {"recipient case",
       [](InboxTest&, const Mailbox& b, const model::Uuid&) {
         // Upper-casing only the first letter of the recipient makes the message invalid, so the
         // to member must match the address exactly, including case.
         std::string to = b.address;
         to[0] = static_cast<char>(std::toupper(to[0]));
         return message(to);
       },
       "INBOX_MESSAGE_INVALID"},
      {"blank sender",
       [](InboxTest&, const Mailbox& b, const model::Uuid&) {
         // A sender made only of whitespace counts as missing.
         return message(b.address, {{"from", "  \t"}});
       },
       "INBOX_MESSAGE_INVALID"},
      {"matching upload",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // The reference matches the ready upload in key, size and content type, so the message
         // passes and reaches the missing-trigger check.
         t.upload_row(b, d, "inbox/k1", 5, "text/plain");
         return message(b.address, {{"attachments", Json::array({attachment("inbox/k1", 5)})}});
       },
       "INBOX_TRIGGER_MISSING"},
      {"same key twice",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // Referencing one upload twice is refused even though both references match it.
         t.upload_row(b, d, "inbox/k2", 5, "text/plain");
         return message(b.address, {{"attachments", Json::array({attachment("inbox/k2", 5),
                                                                 attachment("inbox/k2", 5)})}});
       },
       "INBOX_ATTACHMENT_INVALID " + dup},
      {"empty file name",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // The reader accepts an empty filename, but the delivery check refuses it.
         t.upload_row(b, d, "inbox/k3", 5, "text/plain");
         return message(b.address,
                        {{"attachments", Json::array({attachment("inbox/k3", 5, "text/plain", "")})}});
       },
       "INBOX_ATTACHMENT_INVALID " + dup},
      {"other content type",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // The upload was recorded as text/plain, so a text/html reference does not match it.
         t.upload_row(b, d, "inbox/k4", 5, "text/plain");
         return message(b.address, {{"attachments", Json::array({attachment("inbox/k4", 5, "text/html")})}});
       },
       "INBOX_ATTACHMENT_INVALID " + dup},
      {"negative size",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // The upload row holds 0 bytes, but the reference says -1, which is refused here after
         // reading let it through.
         t.upload_row(b, d, "inbox/k5", 0, "text/plain");
         return message(b.address, {{"attachments", Json::array({attachment("inbox/k5", -1)})}});
       },
       "INBOX_ATTACHMENT_INVALID " + dup},
      {"upload not ready",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // An upload that is not ready cannot be referenced.
         t.upload_row(b, d, "inbox/k6", 5, "text/plain", false);
         return message(b.address, {{"attachments", Json::array({attachment("inbox/k6", 5)})}});
       },
       "INBOX_ATTACHMENT_INVALID " + dup},
      {"upload left out",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // An upload that the message does not name is refused with its own message.
         t.upload_row(b, d, "inbox/k7", 5, "text/plain");
         return message(b.address);
       },
       "INBOX_ATTACHMENT_INVALID " + unaccounted},
      {"not-ready upload left out",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // An upload must be accounted for even when it is not ready.
         t.upload_row(b, d, "inbox/k8", 5, "text/plain", false);
         return message(b.address);
       },
       "INBOX_ATTACHMENT_INVALID " + unaccounted},
      {"exactly 30 MiB",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         // from, to, subject and text count; the attachment fills the rest.
         const std::int64_t fields = 18 + b.address.size() + 5 + 4;
         t.upload_row(b, d, "inbox/k9", bound - fields, "text/plain");
         return message(b.address, {{"attachments", Json::array({attachment("inbox/k9", bound - fields)})}});
       },
       "INBOX_TRIGGER_MISSING"},
      {"one byte more",
       [&](InboxTest& t, const Mailbox& b, const model::Uuid& d) {
         const std::int64_t fields = 18 + b.address.size() + 5 + 4;
         // One byte more makes 31457281. This is reported as the receipt's reason, not as an error
         // reply.
         t.upload_row(b, d, "inbox/k10", bound - fields + 1, "text/plain");
         return message(b.address,
                        {{"attachments", Json::array({attachment("inbox/k10", bound - fields + 1)})}});
       },
       "TRIGGER_LIMIT inbox message size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = mailbox();
    const auto delivery = model::Uuid::v4();
    const std::string body = c.setup(*this, box, delivery);
    auto reply = deliver(box, delivery, body);
    ASSERT_TRUE(reply) << reply.error().debug();
    ASSERT_EQ((*reply)["runs"].size(), 1u);
    const auto& reason = (*reply)["runs"][0]["reason"];
    std::string got = reason["code"].get<std::string>();
    // The details are appended only when the case expects them, so cases with only a code stay
    // independent of the message text.
    if (c.expected.find(' ') != std::string::npos) {
      if (got == "TRIGGER_LIMIT")
        got += " " + reason["details"]["limit"].get<std::string>();
      else
        got += " " + reason["message"].get<std::string>();
    }
    EXPECT_EQ(got, c.expected);
    // The delivery's uploads now expire with it.
    EXPECT_EQ(count("SELECT count(*) FROM inbox_blobs b JOIN inbox_messages m ON m.id=b.delivery_id "
                    "WHERE b.delivery_id='" + delivery.str() + "' AND b.expires_at<>m.expires_at"),
              0);
  }
}

// Both triggers run and their results are stored. Because one run loses its lease, the reply is an
// error, yet a repeat shows what was stored.
TEST_F(InboxTest, AnExecutionErrorIsAnsweredAfterEverythingIsStored) {
  auto box = mailbox();
  add_inbox(*box.made, "job.ts");
  add_inbox(*box.made, "main.ts");
  // The run of main.ts loses its receipt while it runs, so its execution cannot close it.
  auto pool = this->pool();
  // The hook marks main.ts's own receipt as missed while it runs, so the engine can no longer
  // close that receipt when the run ends.
  runtime->on_invoke([pool](const model::Vop&, const model::Version&,
                            const brevant_vops::triggers::Invocation& invocation)
                         -> boost::asio::awaitable<Result<void>> {
    if (invocation.file_path == "main.ts") {
      auto p = pool;
      auto closed = co_await p.execute(
          "UPDATE trigger_runs SET status='missed',finished_at=now() WHERE id=$1", invocation.run_id);
      if (!closed) co_return std::unexpected(ApiError::internal());
    }
    co_return ok();
  });
  const auto delivery = model::Uuid::v4();
  auto answered = deliver(box, delivery, message(box.address));
  ASSERT_FALSE(answered);
  // The execution error is answered only after the delivery and both receipts were stored, as the
  // repeat shows.
  EXPECT_EQ(answered.error().body.code, "TRIGGER_LEASE_LOST");

  auto repeat = deliver(box, delivery, message(box.address));
  ASSERT_TRUE(repeat);
  EXPECT_EQ((*repeat)["duplicate"], true);
  // main.ts's receipt stays missed with no reason, and job.ts's run succeeded.
  EXPECT_EQ(outcomes(*repeat), (std::vector<std::string>{"missed", "succeeded"}));
}

// With a bound of two an hour, the third and fourth deliveries are both refused with 429. Together
// they leave one rate-limit receipt, which has no message, trigger or file, and no message rows
// are stored for them.
TEST_F(InboxTest, HourlyBoundRefusesWithOneReceiptAnHourAndLeavesTheIdUnknown) {
  auto limits = valid_limits();
  limits.inbox_messages_per_hour = 2;
  runtime->set_limits(limits);
  auto box = mailbox();
  const std::string body = message(box.address);
  ASSERT_TRUE(deliver(box, model::Uuid::v4(), body));
  ASSERT_TRUE(deliver(box, model::Uuid::v4(), body));
  const auto third = model::Uuid::v4();
  for (const auto& id : {third, model::Uuid::v4()}) {
    auto refused = deliver(box, id, body);
    ASSERT_FALSE(refused);
    const ApiError& e = refused.error();
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.body.code, "INBOX_RATE_LIMIT");
    EXPECT_EQ(e.body.details["current"], 2);
    EXPECT_EQ(e.body.details["maximum"], 2);
    EXPECT_EQ(e.body.details["window"], "1 hour");
  }
  const std::string of_vop = " WHERE vop_id='" + box.made->vop.id.str() + "'";
  EXPECT_EQ(count("SELECT count(*) FROM inbox_messages" + of_vop), 2);
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs" + of_vop +
                  " AND status='missed' AND reason->>'code'='INBOX_RATE_LIMIT' AND message_id IS "
                  "NULL AND trigger_id IS NULL AND file_path IS NULL"),
            1);

  // An hour later the bound has room again, and the refused delivery id was never stored.
  service()->exec("UPDATE inbox_messages SET received_at=received_at-interval '61 minutes'" + of_vop);
  service()->exec("UPDATE trigger_runs SET created_at=created_at-interval '61 minutes'" + of_vop);
  auto retried = deliver(box, third, body);
  ASSERT_TRUE(retried) << retried.error().debug();
  // The refused id was never stored, so its retry is a new delivery rather than a repeat.
  EXPECT_EQ((*retried)["duplicate"], false);
}

// A per-organisation value of 1 in org_limits takes the place of the runtime's bound. When the
// runtime has no limits at all, no bound applies, not even the organisation's.
TEST_F(InboxTest, OrganisationOverrideOfTheBoundAppliesAndWithoutLimitsNoneDoes) {
  runtime->set_limits(valid_limits());
  auto box = mailbox();
  service()->exec("INSERT INTO org_limits(org_id,name,value,set_by_kind,set_by_id) VALUES('" +
                  box.made->vop.org_id.str() + "','inbox_messages_per_hour',1,'member','" +
                  model::Uuid::v4().str() + "')");
  ASSERT_TRUE(deliver(box, model::Uuid::v4(), message(box.address)));
  auto second = deliver(box, model::Uuid::v4(), message(box.address));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().body.code, "INBOX_RATE_LIMIT");

  runtime->set_limits(std::nullopt);
  EXPECT_TRUE(deliver(box, model::Uuid::v4(), message(box.address)));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
