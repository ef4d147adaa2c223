/*
 * Reads VOPS_RUNTIME and returns either the unconfigured runtime or the result of the caller's
 * builder, which is given the limits read from the environment.
 */
#include "runtime/select.h"

#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "model/text.h"

namespace brevant_vops::runtime {

std::expected<Choice, std::string> choice_from_env() {
  const char* raw = std::getenv("VOPS_RUNTIME");
  // A null variable, or one whose `char_count` is zero (the empty string among them), falls back
  // to unconfigured instead of failing.
  if (!raw || !model::text::char_count(raw)) return Choice::unconfigured;
  const std::string_view value(raw);
  if (value == "unconfigured") return Choice::unconfigured;
  if (value == "process") return Choice::process;
  // The match is exact, so "Process" or " process" stop start-up with this message.
  return std::unexpected(std::string("VOPS_RUNTIME must be process or unconfigured"));
}

std::expected<std::shared_ptr<Runtime>, std::string> from_env(const ProcessBuilder& process) {
  auto choice = choice_from_env();
  if (!choice) return std::unexpected(choice.error());
  if (*choice == Choice::unconfigured) {
    // A start-up warning like its neighbours: the service's own target and the sentence alone.
    log::warn("brevant_vops",
              "Runtime operations return RUNTIME_NOT_CONFIGURED; set VOPS_RUNTIME=process.");
    return std::make_shared<UnconfiguredRuntime>();
  }
  // Limits are read only on the process path, and their error message is passed up unchanged.
  auto limits = limits::RuntimeLimits::from_env();
  if (!limits) return std::unexpected(limits.error());
  return process(std::move(*limits));
}

}  // namespace brevant_vops::runtime
