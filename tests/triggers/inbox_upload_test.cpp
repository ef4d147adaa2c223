// Attachment uploads into the engine with a scripted object store, and the recipient address
// that names the vop.
#include <atomic>
#include <mutex>

#include "triggers/inbox_fixture.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

// Records every object written; refuses while `refusal` is set.
struct ObjectStore {
  // Guards puts and the refusal check made inside client, since the engine calls the client from
  // its coroutines.
  std::mutex mu;
  // Only key and content type are kept. The bytes are not stored, so tests check sizes and digests
  // through the database row.
  std::vector<std::pair<std::string, std::string>> puts;  // key, content type
  std::optional<ApiError> refusal;

  // The returned function captures this, so the ObjectStore must outlive every call the engine
  // makes through it. Both id arguments and the bytes are ignored.
  brevant_vops::triggers::ObjectPut client() {
    return [this](model::Uuid, model::Uuid, std::string key, std::string content_type,
                  std::shared_ptr<const std::string>) -> boost::asio::awaitable<Result<void>> {
      std::lock_guard lock(mu);
      if (refusal) co_return std::unexpected(*refusal);
      puts.emplace_back(key, content_type);
      co_return ok();
    };
  }
  std::size_t written() {
    std::lock_guard lock(mu);
    return puts.size();
  }
};

class UploadTest : public InboxTest {
 protected:
  // The engine already exists once the base SetUp has run, so the scripted store is installed on
  // it before each test body.
  void SetUp() override {
    InboxTest::SetUp();
    engine->set_object_put(objects.client());
  }

  // Uploads go to the vop the route finds by its address, as the upload route would.
  Result<nlohmann::json> upload(const Mailbox& box, const model::Uuid& delivery,
                                const model::Uuid& attachment, std::string content_type,
                                std::string bytes) {
    return run(engine->upload(addressed(box), delivery, attachment, std::move(content_type),
                              std::make_shared<const std::string>(std::move(bytes))));
  }

  // Returns "t" or "f" for the row's ready flag, or "none" when no row was recorded for the
  // attachment.
  std::string ready(const model::Uuid& attachment) {
    return scalar("SELECT ready FROM inbox_blobs WHERE id='" + attachment.str() + "'").value_or("none");
  }

  ObjectStore objects;
};

TEST_F(UploadTest, StoresOnceAndAnswersRepeatsFromTheRow) {
  auto box = mailbox();
  // The delivery id is parsed from upper case, and the key below shows it written in lowercase.
  const auto delivery = *model::Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  const auto attachment = model::Uuid::v4();
  auto first = upload(box, delivery, attachment, "text/plain; charset=UTF-8", "hello");
  ASSERT_TRUE(first) << first.error().debug();
  // The key is "inbox/", then the delivery id, a slash and the attachment id.
  const std::string key = "inbox/6f9619ff-8b86-d011-b42d-00cf4fc964ff/" + attachment.str();
  EXPECT_EQ(*first, (nlohmann::json{{"content_type", "text/plain; charset=UTF-8"},
                                    {"key", key},
                                    {"size_bytes", 5}}));
  EXPECT_EQ(ready(attachment), "t");
  EXPECT_EQ(scalar("SELECT encode(digest,'hex') FROM inbox_blobs WHERE id='" + attachment.str() + "'"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // A repeat with the same bytes and content type is answered from the stored row, without writing
  // to the object store again.
  auto repeat = upload(box, delivery, attachment, "text/plain; charset=UTF-8", "hello");
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ(objects.written(), 1u);

  // Changing only the content type's parameters, or one letter of the bytes, is a conflict for the
  // same attachment id.
  for (auto [type, bytes] : {std::pair<std::string, std::string>{"text/plain", "hello"},
                             {"text/plain; charset=UTF-8", "hellO"}}) {
    auto conflict = upload(box, delivery, attachment, type, bytes);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(store::brief(conflict.error()),
              "409 INBOX_DELIVERY_CONFLICT This attachment ID was already used for different bytes "
              "or content type.");
  }

  // Once the message has arrived, a ready attachment is still answered; a new one is refused.
  ASSERT_TRUE(deliver(box, delivery, std::nullopt,
                      ApiError(400, "INBOX_BODY_UNREADABLE", "unused")));
  EXPECT_TRUE(upload(box, delivery, attachment, "text/plain; charset=UTF-8", "hello"));
  auto late = upload(box, delivery, model::Uuid::v4(), "text/plain", "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().body.code, "INBOX_ALREADY_RECEIVED");
}

// A failed object write leaves a row with ready false, and a later upload with the same id writes
// the object and marks it ready. Zero bytes are accepted and give size 0.
TEST_F(UploadTest, AnUnfinishedUploadIsCompletedByItsRetry) {
  auto box = mailbox();
  const auto delivery = model::Uuid::v4();
  const auto attachment = model::Uuid::v4();
  objects.refusal = ApiError(502, "FILE_STORE_FAILED", "The file service refused the operation.");
  auto failed = upload(box, delivery, attachment, "application/octet-stream", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().body.code, "FILE_STORE_FAILED");
  EXPECT_EQ(ready(attachment), "f");

  objects.refusal.reset();
  auto retried = upload(box, delivery, attachment, "application/octet-stream", "");
  ASSERT_TRUE(retried);
  EXPECT_EQ((*retried)["size_bytes"], 0);
  EXPECT_EQ(ready(attachment), "t");

  // Without an object store the row is recorded and the upload refused.
  engine->set_object_put(nullptr);
  const auto other = model::Uuid::v4();
  auto unconfigured = upload(box, delivery, other, "text/plain", "x");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().status, 503);
  EXPECT_EQ(unconfigured.error().body.code, "FILE_STORE_NOT_CONFIGURED");
  EXPECT_EQ(ready(other), "f");
}

// 20 MiB plus 10 MiB is exactly 31457280 and is accepted. One more byte makes 31457281 and is
// refused with 429. The bound is counted per delivery.
TEST_F(UploadTest, AttachmentsOfADeliveryStayWithin30MiB) {
  auto box = mailbox();
  const auto delivery = model::Uuid::v4();
  ASSERT_TRUE(upload(box, delivery, model::Uuid::v4(), "a/b", std::string(20 * 1024 * 1024, 'a')));
  ASSERT_TRUE(upload(box, delivery, model::Uuid::v4(), "a/b", std::string(10 * 1024 * 1024, 'b')));
  auto over = upload(box, delivery, model::Uuid::v4(), "a/b", "c");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 429);
  EXPECT_EQ(over.error().body.code, "TRIGGER_LIMIT");
  EXPECT_EQ(over.error().body.details["current"], 31457281);
  EXPECT_EQ(over.error().body.details["limit"], "inbox message size");
  EXPECT_EQ(over.error().body.details["action"], "Reduce the message and decoded attachments to 30 MiB.");
  // Another delivery has its own bound.
  EXPECT_TRUE(upload(box, model::Uuid::v4(), model::Uuid::v4(), "a/b", "c"));
}

// A deleted vop is refused with 409 before anything is written to the object store.
TEST_F(UploadTest, DeletedVopsTakeNoAttachments) {
  auto box = mailbox();
  service()->exec("UPDATE vops SET deleted_at=now(),recover_until=now()+interval '1 day' WHERE id='" +
                  box.made->vop.id.str() + "'");
  auto refused = upload(box, model::Uuid::v4(), model::Uuid::v4(), "text/plain", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(store::brief(refused.error()),
            "409 VOP_DELETED The vop was deleted; inbox attachment upload is unavailable.");
  EXPECT_EQ(objects.written(), 0u);
}

// A 63-byte organisation slug and a one-letter vop name both resolve.
TEST_F(InboxTest, RecipientMustBeTheCanonicalAddress) {
  db::Owner owner = new_owner();
  owner.slug = std::string(62, 'o') + "1";
  auto box = mailbox(owner);
  auto found = run(engine->recipient(box.address));
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->id, box.made->vop.id);

  auto one = create(new_owner(), "x");
  // The slug is read from the database, since the owner behind create is not kept here.
  ASSERT_TRUE(run(engine->recipient(
      model::inbox_address("x", *scalar("SELECT slug FROM orgs WHERE id='" + one.vop.org_id.str() + "'")))));

  const std::string name = box.made->vop.name;
  const std::string domain(model::mail_domain);
  // Surrounding spaces, display names, extra @ signs or subdomains, another domain, a trailing
  // dot, a 64-byte name, hyphens at either end of the name, an empty name or slug and an
  // upper-case letter are all refused as non-canonical.
  for (std::string bad : {std::string("no-at-sign"),
                          name + "@" + owner.slug + "." + domain + " ",
                          " " + box.address,
                          "Ada <" + box.address + ">",
                          name + "@x@" + owner.slug + "." + domain,
                          name + "@a." + owner.slug + "." + domain,
                          name + "@" + owner.slug + ".example.com",
                          name + "@" + owner.slug + "." + domain + ".",
                          std::string(64, 'a') + "@" + owner.slug + "." + domain,
                          "-" + name + "@" + owner.slug + "." + domain,
                          name + "-@" + owner.slug + "." + domain,
                          "@" + owner.slug + "." + domain,
                          name + "@." + domain,
                          "A" + name + "@" + owner.slug + "." + domain}) {
    SCOPED_TRACE(bad);
    auto refused = run(engine->recipient(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(store::brief(refused.error()), "400 INVALID_REQUEST Supply a canonical vop inbox recipient.");
  }
  // A well-formed address that names no vop gives 404, not the 400 for a malformed one.
  auto unknown = run(engine->recipient("nobody@" + owner.slug + "." + domain));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
