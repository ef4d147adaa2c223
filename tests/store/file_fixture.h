#pragma once
// One object-store stand-in per test program, and a `FileBackend` pointed at it, run on io
// threads of their own. Each test uses fresh vop ids, so tests never see each other's objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "error/api_error.h"
#include "model/uuid.h"
#include "store/file_backend.h"
#include "support/async.h"
#include "support/object_store.h"

namespace brevant_vops::store::testing {

// "413 STORE_TRANSPORT_LIMIT This response … {"max_bytes":2097152}": status, code, message
// and details, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  if (result) return "ok";
  const ApiError& e = result.error();
  std::string out = std::to_string(e.status) + " " + e.body.code + " " + e.body.message;
  if (!e.body.details.empty()) out += " " + e.body.details.dump();
  return out;
}

inline const std::string file_failed =
    "502 FILE_STORE_FAILED The file service refused the operation or returned an invalid "
    "response; backend details are withheld.";
inline const std::string missing =
    "404 NOT_FOUND This vop or record was not found in your organisation.";
inline std::string too_large(std::uint64_t bound) {
  return "413 STORE_TRANSPORT_LIMIT This response exceeds the store transport bound. Read a "
         "smaller selection. {\"max_bytes\":" + std::to_string(bound) + "}";
}

class FileStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new brevant_vops::testing::ObjectStore();
    io_ = new brevant_vops::testing::IoThreads(2);
  }
  static void TearDownTestSuite() {
    delete io_;
    delete store_;
  }
  void SetUp() override {
    store().clear_scripts();
    store().clear_calls();
    store().page_size(1000);
  }

  static brevant_vops::testing::ObjectStore& store() { return *store_; }

  static FileBackend backend(const std::string& base = store().base(),
                             const std::string& bucket = "vops") {
    auto built = FileBackend::create(base, store().token(), bucket);
    EXPECT_TRUE(built);
    return *built;
  }

  template <class T>
  static T run(boost::asio::awaitable<T> work) {
    return io_->run(std::move(work));
  }

  // The object's name in the store, percent-encoded as the stand-in reads it.
  static std::string prefix(const model::Uuid& org, const model::Uuid& vop) {
    return org.str() + "/" + vop.str() + "/";
  }

  model::Uuid org = model::Uuid::v4();
  model::Uuid vop = model::Uuid::v4();

 private:
  inline static brevant_vops::testing::ObjectStore* store_ = nullptr;
  inline static brevant_vops::testing::IoThreads* io_ = nullptr;
};

}  // namespace brevant_vops::store::testing
