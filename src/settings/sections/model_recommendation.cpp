/*
 * Names the initial model and measures physical memory. The model is the same constant in both
 * branches; the flag only decides which log line is written.
 */
#include "settings/sections/model_recommendation.hpp"

#include <unistd.h>

#include "common/log.hpp"

namespace pmx::model::recommendation {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::recommendation";
constexpr std::string_view kInitialModel = "sensevoice-small";
}  // namespace

std::uint64_t total_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for a value it cannot give, so 0 here means unknown.
  if (pages <= 0 || page_size <= 0) return 0;
  // Both factors are widened before multiplying: 4194304 pages of 4096 bytes give 17179869184, too
  // large for 32 bits.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string initial_model(bool models_in_resources) {
  if (models_in_resources) {
    log::info(kTarget, "[model][service] initial_model_selected model={} reason=bundled", kInitialModel);
  } else {
    // No GPU path exists here, so the memory figure is only reported.
    log::info(kTarget,
              "[model][service] initial_model_selected model={} system_memory_bytes={} metal_available={} "
              "discrete_vulkan_memory_bytes={}",
              kInitialModel, total_memory_bytes(), false, 0);
  }
  return std::string(kInitialModel);
}

}  // namespace pmx::model::recommendation
