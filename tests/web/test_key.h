#pragma once
// An identity signer with a key made in process, for tests that need one but not its files.
#include <memory>

#include "identity/signer.h"

namespace brevant_vops::testing {

// One signer shared by the whole test program.
std::shared_ptr<const identity::IdentitySigner> test_signer();
// A signer with a new key on every call.
identity::IdentitySigner fresh_signer();

}  // namespace brevant_vops::testing
