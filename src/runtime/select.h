#pragma once
// Which runtime the process runs with, from VOPS_RUNTIME, read once at start-up.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "limits/runtime_limits.h"
#include "runtime/runtime.h"

namespace brevant_vops::runtime {

enum class Choice { unconfigured, process };

// Unset (or not UTF-8) and "unconfigured" choose the unconfigured runtime; "process" the
// supervisor-backed one; anything else, compared exactly, is the message
// "VOPS_RUNTIME must be process or unconfigured".
std::expected<Choice, std::string> choice_from_env();

// Builds the supervisor-backed runtime (boundary, runtime, maintenance loop) from the limits.
using ProcessBuilder =
    std::function<std::expected<std::shared_ptr<Runtime>, std::string>(limits::RuntimeLimits)>;

// The runtime for VOPS_RUNTIME: the unconfigured one (with its warning; the limits are not
// read), or `process` given the service limits from the environment. Any failure is the message
// that stops start-up.
std::expected<std::shared_ptr<Runtime>, std::string> from_env(const ProcessBuilder& process);

}  // namespace brevant_vops::runtime
