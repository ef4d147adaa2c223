#pragma once
// What the remix operations need of the process: the control-plane store (with its runtime and
// hosting client), the vop store (secrets, the database copy) and the domain under which vop
// addresses live. The referenced objects live as long as the process.
#include <string>

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::store {
class VopStore;
}

namespace brevant_vops::remix {

struct Services {
  const db::Store& store;
  const store::VopStore& vops;
  std::string app_domain;
};

}  // namespace brevant_vops::remix
