#pragma once
// Remixes against the real database: the control-plane store with its fake runtime and hosting,
// the vop store with a test key and real per-vop databases, and helpers that make sources,
// remix them and read what a remix left behind.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "remix/create.h"
#include "remix/initialize.h"
#include "remix/services.h"
#include "remix/visibility.h"
#include "store/vop_db_fixture.h"

namespace brevant_vops::testing::remix_fixture {

using namespace brevant_vops::testing::vop_db;
using brevant_vops::testing::store::label;
namespace remix = brevant_vops::remix;

inline std::string outcome(const ApiError& e) { return std::to_string(e.status) + " " + e.body.code; }

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : outcome(r.error());
}

class RemixTest : public VopDbTest {
 protected:
  remix::Services services() { return remix::Services{store, *vops, "apps.test"}; }

  static auth::Member member_of(const db::Owner& owner) {
    return auth::Member{owner.member_id, owner.org_id, owner.slug, "member@example.test", "member"};
  }
  model::Author author_of(const db::Owner& owner) {
    return model::Author{model::AuthorKind::member, owner.member_id, "remix-test", std::nullopt};
  }

  Result<nlohmann::json> remix_of(const db::Owner& owner, const db::Created& source,
                                  const std::string& name, bool include_rows = false,
                                  std::optional<model::Uuid> version = std::nullopt) {
    if (!version) version = current(source.vop.org_id, source.vop.id);
    remix::RemixInput input{source.vop.org_id, source.vop.id, version.value_or(model::Uuid::v4()),
                            name, include_rows};
    return run(remix::create(services(), member_of(owner), author_of(owner), std::move(input)));
  }

  // The vop's current version as stored now.
  std::optional<model::Uuid> current(const model::Uuid& org, const model::Uuid& vop) {
    auto found = run(store.get(org, vop));
    return found ? found->current_version_id : std::nullopt;
  }

  void set_visibility(const model::Uuid& vop, const std::string& visibility) {
    service()->exec(fmt::format("UPDATE vops SET source_visibility='{}' WHERE id='{}'", visibility,
                                vop.str()));
  }

  // Runs a statement as the vop's own login, provisioning its database first.
  void vop_sql(const db::Created& vop, const std::string& sql) {
    vop_exec(VopIds{vop.vop.org_id, vop.vop.id}, sql);
  }

  std::optional<std::string> lineage(const model::Uuid& vop, const std::string& columns) {
    return scalar(fmt::format("SELECT concat_ws(' ',{}) FROM vop_remixes WHERE vop_id='{}'",
                              columns, vop.str()));
  }

  long vops_named(const db::Owner& owner, const std::string& name) {
    return count(fmt::format("SELECT count(*) FROM vops WHERE org_id='{}' AND name='{}'",
                             owner.org_id.str(), name));
  }
};

}  // namespace brevant_vops::testing::remix_fixture
