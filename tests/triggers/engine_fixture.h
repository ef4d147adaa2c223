#pragma once
// The engine against a fresh, migrated database with the fake runtime. Every test starts from
// a quiet table: the sweep and maintenance are service-wide, so leftovers of earlier tests of
// the suite are paused and their receipts removed first.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "triggers/engine.h"

namespace brevant_vops::testing::triggers {

using brevant_vops::triggers::BacklogProbe;
using brevant_vops::triggers::Config;
using brevant_vops::triggers::Engine;
using brevant_vops::triggers::EngineOptions;
using Receipt = brevant_vops::triggers::Run;

inline model::Time at(const std::string& text) { return *model::parse_time(text); }
inline std::string sql_time(model::Time t) { return "'" + model::format_time(t) + "'::timestamptz"; }

class EngineTest : public store::StoreTest {
 protected:
  void SetUp() override {
    service()->exec("SET TimeZone='UTC'");
    service()->exec(
        "DELETE FROM trigger_runs; DELETE FROM inbox_blobs; UPDATE triggers SET enabled=false,lease_id=NULL,"
        "lease_until=NULL WHERE kind='schedule'");
  }

  std::shared_ptr<Engine> make_engine(EngineOptions options = {}) {
    return std::make_shared<Engine>(store, config, options);
  }

  // A vop with its main file and `job.ts`.
  db::Created make_vop(const db::Owner& owner) {
    return create(owner, {}, {{"main.ts", "export default () => 'hi'"},
                              {"job.ts", "export default () => {}"}});
  }
  db::Created make_vop() { return make_vop(new_owner()); }

  // A schedule trigger inserted as the attach route would leave it.
  model::Uuid add_schedule(const db::Created& made, model::Time next_run_at,
                           std::string cadence = "interval_seconds=>900", bool enabled = true,
                           std::string file = "job.ts") {
    auto id = model::Uuid::v4();
    std::string interval = "NULL", cron = "NULL";
    if (cadence.starts_with("interval_seconds=>")) interval = cadence.substr(18);
    if (cadence.starts_with("cron=>")) cron = "'" + cadence.substr(6) + "'";
    service()->exec(
        "INSERT INTO triggers(id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,"
        "client,interval_seconds,cron,next_run_at) VALUES('" +
        id.str() + "','" + made.vop.org_id.str() + "','" + made.vop.id.str() + "','" + file +
        "','schedule'," + (enabled ? "true" : "false") + ",'member','" + author.id.str() +
        "','test-client'," + interval + "," + cron + "," + sql_time(next_run_at) + ")");
    return id;
  }

  model::Uuid add_inbox(const db::Created& made, std::string file = "job.ts") {
    auto id = model::Uuid::v4();
    service()->exec(
        "INSERT INTO triggers(id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,"
        "client) VALUES('" +
        id.str() + "','" + made.vop.org_id.str() + "','" + made.vop.id.str() + "','" + file +
        "','inbox',true,'member','" + author.id.str() + "','test-client')");
    return id;
  }

  model::Trigger trigger(const db::Created& made, const model::Uuid& id) {
    auto all = run(store.triggers(made.vop.org_id, made.vop.id));
    if (all)
      for (auto& t : *all)
        if (t.id == id) return t;
    ADD_FAILURE() << "no trigger " << id.str();
    return {};
  }

  std::string receipt(const model::Uuid& run_id, const std::string& column) {
    return scalar("SELECT " + column + " FROM trigger_runs WHERE id='" + run_id.str() + "'")
        .value_or("NULL");
  }

  // Waits until no loop run task is alive and no receipt of `vop` is leased (bounded).
  void settle(const std::shared_ptr<Engine>& engine, const model::Uuid& vop_id) {
    for (int i = 0; i < 1000; ++i) {
      if (engine->runs_in_flight() == 0 &&
          count("SELECT count(*) FROM trigger_runs WHERE status='leased' AND vop_id='" +
                vop_id.str() + "'") == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "runs did not settle";
  }

  std::shared_ptr<Config> config = std::make_shared<Config>();
};

}  // namespace brevant_vops::testing::triggers
