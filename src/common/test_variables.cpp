#include "common/test_variables.hpp"

#include <cstdlib>

namespace pmx {

// Compiled alone with the packaging step's settings, so that they rebuild one file.
bool test_variables_allowed() { return PMX_TEST_VARIABLES_ALLOWED; }

const char* test_variable(const char* name) { return test_variables_allowed() ? std::getenv(name) : nullptr; }

}  // namespace pmx
