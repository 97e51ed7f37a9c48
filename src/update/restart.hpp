#pragma once
#include "common/paths.hpp"

namespace pmx::update {

using paths::installed_program_path;

}  // namespace pmx::update
