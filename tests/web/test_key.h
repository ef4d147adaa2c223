#pragma once
// An identity signer with a key made in process, for tests that need one but not its files.
#include <memory>

#include "identity/signer.h"

namespace brevant_vops::testing {

std::shared_ptr<const identity::IdentitySigner> test_signer();

}  // namespace brevant_vops::testing
