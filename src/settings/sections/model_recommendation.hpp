#pragma once
// The recognition model a new settings file starts with.
#include <cstdint>
#include <string>

namespace pmx::model::recommendation {

// `models_in_resources`: whether the application's resource directory ships a
// `models` directory. The choice is the same either way on this platform; only
// the log line differs.
std::string initial_model(bool models_in_resources);

// Total physical memory in bytes, 0 when the system will not say.
std::uint64_t total_memory_bytes();

}  // namespace pmx::model::recommendation
