#pragma once
// Where the supervisor-backed runtime gets the environment of a vop's processes: the vop's
// secrets in clear text and its store address and credential. The vop store implements it; the
// runtime reads it each time it stages a version, so values committed since are included.
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::runtime {

// Name to value, ordered by name.
using Environment = std::map<std::string, std::string>;

class VopEnvironment {
 public:
  virtual ~VopEnvironment() = default;

  virtual boost::asio::awaitable<Result<Environment>> read(model::Uuid org_id,
                                                           model::Uuid vop_id) const = 0;
};

}  // namespace brevant_vops::runtime
