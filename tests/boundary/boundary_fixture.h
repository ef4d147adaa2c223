#pragma once
// A migrated database, a pool on its own loop threads, a scripted supervisor on loopback, and
// fake provisioning drivers: small Python scripts written to a temporary runtime assets folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "boundary/org_boundary.h"
#include "db/pool.h"
#include "db/schema_fixture.h"
#include "support/async.h"
#include "support/database.h"
#include "support/suite_pool.h"
#include "support/scripted_supervisor.h"

namespace brevant_vops::boundary {

inline BoundaryConfig test_config(const std::string& assets) {
  BoundaryConfig config;
  config.supervisor_key.assign(32, 7);
  config.assets = assets;
  config.binaries = "/opt/vops/bin";
  config.image = "vops-supervisor:test";
  return config;
}

inline limits::RuntimeLimits test_limits() {
  limits::RuntimeLimits limits;
  limits.log_lines_per_run = 100;
  limits.log_ring_lines = 50;
  return limits;
}

class BoundaryTest : public testing::PoolSuite {
 protected:
  void SetUp() override {
    assets_ = std::filesystem::temp_directory_path() /
              ("boundary-assets-" + model::Uuid::v4().str());
    std::filesystem::create_directories(assets_ / "ops");
    supervisor_ = std::make_unique<testing::ScriptedSupervisor>(io_->io());
  }
  void TearDown() override {
    supervisor_.reset();
    std::filesystem::remove_all(assets_);
  }

  // Quick health waits: a supervisor that never answers well fails within a fraction of a
  // second.
  static ProvisionOptions quick(ProvisionOptions options = {}) {
    options.health_attempts = 3;
    options.health_pause = std::chrono::milliseconds(10);
    options.health_timeout = std::chrono::milliseconds(500);
    return options;
  }
  OrgBoundary boundary(ProvisionOptions options = quick()) const {
    return OrgBoundary(test_config(assets_.string()), *pool_, test_limits(), options);
  }

  // A fake driver: `body` runs after the request was read into `request` (and saved as
  // request.json beside the script, the driver's pid as pid, its environment as env.json).
  // `say(**members)` prints one report line; SUPERVISOR is the scripted supervisor's address.
  void driver(const std::string& body) const {
    std::ofstream out(assets_ / "ops" / "provision-org.py");
    out << "import json, os, sys, time\n"
           "HERE = os.path.dirname(os.path.abspath(__file__))\n"
           "SUPERVISOR = '" << supervisor_->address() << "'\n"
           "def keep(name, text):\n"
           "    with open(os.path.join(HERE, name), 'w') as f:\n"
           "        f.write(text)\n"
           "def say(**members):\n"
           "    sys.stdout.write(json.dumps(members) + '\\n')\n"
           "    sys.stdout.flush()\n"
           "keep('pid', str(os.getpid()))\n"
           "request = sys.stdin.read()\n"
           "keep('request.json', request)\n"
           "keep('env.json', json.dumps(dict(os.environ)))\n"
           "with open(os.path.join(HERE, 'runs'), 'a') as f:\n"
           "    f.write('run\\n')\n"
        << body << "\n";
  }
  // A driver in shell, for the program "sh" in place of "python3".
  void shell_driver(const std::string& body) const {
    std::ofstream out(assets_ / "ops" / "provision-org.py");
    out << body << "\n";
  }
  // A file the driver kept, or nothing.
  std::optional<std::string> kept(const std::string& name) const {
    std::ifstream in(assets_ / "ops" / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // True once the driver's process is gone altogether: killed and reaped, no zombie.
  bool driver_gone() const {
    auto pid = kept("pid");
    if (!pid) return false;
    const auto proc = std::filesystem::path("/proc") / *pid;
    for (int i = 0; i < 200 && std::filesystem::exists(proc); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !std::filesystem::exists(proc);
  }

  // The scripted supervisor answers its health check for `org`.
  void healthy_for(model::Uuid org, int status = 200) const {
    supervisor_->on("GET", "/health", [org, status](const testing::SupervisorCall&) {
      return testing::json_reply(status, {{"ok", true}, {"org_id", org.str()}});
    });
  }

  static model::Uuid new_org(const std::string& state = "unprovisioned",
                             std::optional<std::string> address = std::nullopt) {
    auto id = model::Uuid::v4();
    sql("INSERT INTO orgs (id, slug, runtime_state, supervisor_address) VALUES ('" + id.str() +
        "', '" + testing::schema::new_label("org") + "', '" + state + "', " +
        (address ? "'" + *address + "'" : std::string("NULL")) + ")");
    return id;
  }
  // The organisation's runtime columns as text, "-" for null.
  static std::string row(model::Uuid org) {
    return sql("SELECT concat_ws(' / ', runtime_state, coalesce(runtime_step, '-'), "
               "coalesce(runtime_reason, '-'), coalesce(supervisor_address, '-'), "
               "coalesce(runtime_container, '-')) FROM orgs WHERE id='" +
               org.str() + "'")
        .value_or("(no row)");
  }
  static std::optional<std::string> sql(const std::string& text) {
    testing::schema::Session s(db_->url());
    s.exec("SET app.service_role = 'service'");
    return s.scalar(text);
  }

  template <class T>
  static T run(boost::asio::awaitable<T> work) {
    return io_->run(std::move(work));
  }

  std::filesystem::path assets_;
  std::unique_ptr<testing::ScriptedSupervisor> supervisor_;
};

}  // namespace brevant_vops::boundary
