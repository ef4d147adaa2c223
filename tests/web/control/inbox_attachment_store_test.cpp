// The e-mail worker's attachment uploads land in the vop's area of the real object store (the
// stand-in), under "inbox/", where the vop's own file routes read them back with the larger
// bound of that prefix.
#include <gtest/gtest.h>

#include <string>

#include "web/control/control_fixture.h"
#include "model/mail.h"
#include "secrets/key.h"
#include "store/file_backend.h"
#include "store/vop_store.h"
#include "support/object_store.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

const std::string token = std::string(60, 'd') + "4567";

class InboxAttachmentStoreTest : public ControlTest {
 protected:
  static void SetUpTestSuite() {
    ControlTest::SetUpTestSuite();
    objects_ = new ObjectStore();
  }
  static void TearDownTestSuite() {
    delete objects_;
    objects_ = nullptr;
    ControlTest::TearDownTestSuite();
  }
  void SetUp() override {
    ControlTest::SetUp();
    auto files = store::FileBackend::create(objects_->base(), objects_->token(), "vops");
    ASSERT_TRUE(files);
    auto vops = store::VopStore::create(pool(), nullptr, std::nullopt, std::nullopt, std::move(*files));
    ASSERT_TRUE(vops);
    state.vops = *vops;
    triggers::Config settings;
    settings.inbox_token_hex = token;
    restart(settings);
  }

 private:
  inline static ObjectStore* objects_ = nullptr;
};

TEST_F(InboxAttachmentStoreTest, AnUploadedAttachmentIsAFileOfTheVop) {
  auto made = create_vop(acme());
  const auto delivery = model::Uuid::v4();
  const auto attachment = model::Uuid::v4();
  const Headers worker = {{"authorization", "Bearer " + token},
                          {"x-vops-inbox-to", model::inbox_address(made.vop.name, acme().slug)},
                          {"x-vops-delivery-id", delivery.str()},
                          {"content-type", "application/pdf"}};
  // Over the 2 MiB of an ordinary file: only the inbox prefix may hold it.
  const std::string bytes(2097152 + 10, 'p');
  auto uploaded = send("PUT", "/v1/internal/inbox/attachments/" + attachment.str(), control_host,
                       worker, bytes);
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const std::string key = "inbox/" + delivery.str() + "/" + attachment.str();
  EXPECT_EQ(parsed(uploaded)["key"], key);

  const std::string files = "/v1/vops/" + made.vop.id.str() + "/store/files";
  auto read = send("GET", files + "/object?key=" + key, control_host, member_headers());
  ASSERT_EQ(read.status, 200) << read.body.substr(0, 200);
  EXPECT_EQ(*read.header("content-type"), "application/pdf");
  EXPECT_EQ(read.body, bytes);
  auto listed = parsed(send("GET", files, control_host, member_headers()));
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_EQ(listed["files"][0]["key"], key);
  EXPECT_EQ(listed["files"][0]["size"], bytes.size());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
