/*
 * Builds on StoreTest: SetUp makes an owner and a vop holding main.ts and lib.ts, and every helper
 * runs a branch operation through run() with the fixture's store and author. make, save_on and
 * merge read the named branch's current head when no base is given, so by default each call is
 * current, and stale-base cases must pass an old id explicitly. link, events, version_count and
 * event_count query the tables directly so a test can check what an operation wrote. All helpers
 * depend on SetUp having run first.
 */
#pragma once
// The branch operations against the real database, with the store's fake runtime and hosting:
// one organisation and one vop per test, and helpers that create, save and read branches.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "branches/changes.h"
#include "branches/records.h"
#include "db/store_fixture.h"

namespace brevant_vops::testing::branches_fixture {

using namespace brevant_vops::testing::store;
namespace branches = brevant_vops::branches;

// Gives the status and the code only, such as "409 VERSION_CONFLICT", without the message; the
// Result overload gives "ok" on success.
inline std::string outcome(const ApiError& e) { return std::to_string(e.status) + " " + e.body.code; }

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : outcome(r.error());
}

// Sets an environment variable for one scope, and restores what was there.
class ScopedEnv {
 public:
  // The old value is captured before anything changes, so the destructor can restore it; a
  // variable that was unset before is unset again rather than left empty.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The caller's pointer is kept, not copied, so the name must outlive this object, as the string
  // literals in the tests do.
  const char* name_;
  std::optional<std::string> old_;
};

class BranchTest : public StoreTest {
 protected:
  void SetUp() override {
    owner = new_owner();
    created = create(owner, label("shop"), {{"main.ts", "main v1"}, {"lib.ts", "lib v1"}});
  }

  model::Uuid org() const { return owner.org_id; }
  model::Uuid vop() const { return created.vop.id; }

  model::Version head(const std::string& name) {
    // value() throws when the branch has no head or is not found, which aborts the calling test.
    return run(branches::head(store, org(), vop(), name)).value();
  }

  Result<branches::Branch> make(const std::string& name, const std::string& parent = "main",
                                std::optional<model::Uuid> base = std::nullopt) {
    // The default base is the parent's current head, so a stale-base creation must pass its base
    // explicitly.
    if (!base) base = head(parent).id;
    return run(branches::create(store, org(), vop(), author, {name, parent, *base}));
  }

  // A new branch of main, failing the test when refused.
  branches::Branch child(const std::string& name, const std::string& parent = "main") {
    auto made = make(name, parent);
    if (!made) {
      ADD_FAILURE() << name << ": " << made.error().debug();
      // ADD_FAILURE alone lets the test continue, so the throw stops it before a missing branch is
      // used.
      throw std::runtime_error("branch refused");
    }
    return *made;
  }

  Result<model::Version> save_on(const std::string& name, std::vector<model::FileInput> files,
                                 std::optional<model::Uuid> base = std::nullopt,
                                 std::optional<std::string> main_file = std::nullopt) {
    // The default base is the branch's own head; tests that want a stale save pass an older
    // version id.
    if (!base) base = head(name).id;
    model::SaveFiles body{*base, std::move(main_file), std::move(files)};
    return run(branches::save(store, org(), vop(), name, author, std::move(body)));
  }

  Result<std::variant<branches::MergePreview, model::Version>> merge(
      const std::string& target, const std::string& source, bool preview,
      std::optional<branches::Resolutions> resolutions = std::nullopt,
      std::optional<std::string> resolved_main_file = std::nullopt) {
    // Both version ids are read from the current heads, so a merge through this helper is never
    // stale; stale merges build their Merge body by hand.
    branches::Merge body{source,   head(target).id,         head(source).id,
                         preview, std::move(resolutions), std::move(resolved_main_file)};
    return run(branches::merge(store, org(), vop(), target, author, std::move(body)));
  }

  // The link row of a version as JSON.
  nlohmann::json link(const model::Uuid& version) {
    // Yields JSON null when the version has no link row, through value_or("null").
    return nlohmann::json::parse(
        scalar("SELECT json_build_object('branch',branch,'parent_id',parent_id,'merge_parent_id',"
               "merge_parent_id,'approver_id',approver_id,'approver_client',approver_client)::text "
               "FROM vop_version_links WHERE version_id='" + version.str() + "'")
            .value_or("null"));
  }

  // Kind and details of the vop's history events after the first `skip`.
  std::vector<nlohmann::json> events(std::size_t skip) {
    std::vector<nlohmann::json> out;
    auto rows = column("SELECT json_build_object('kind',kind,'details',details)::text FROM "
                       "history_events WHERE vop_id='" + vop().str() + "' ORDER BY sequence");
    // skip is normally an earlier event_count(), so the result holds only the events written since
    // then, in sequence order.
    for (std::size_t i = skip; i < rows.size(); ++i) out.push_back(nlohmann::json::parse(*rows[i]));
    return out;
  }
  std::size_t version_count() {
    return static_cast<std::size_t>(
        count("SELECT count(*) FROM versions WHERE vop_id='" + vop().str() + "'"));
  }
  std::size_t event_count() {
    return static_cast<std::size_t>(
        count("SELECT count(*) FROM history_events WHERE vop_id='" + vop().str() + "'"));
  }

  db::Owner owner;
  db::Created created;
};

}  // namespace brevant_vops::testing::branches_fixture
