#pragma once
// Desktop sessions start programs with a soft limit of 1024 open files while
// the hard limit is far higher; every connection, pipe and file costs one, so
// the program raises its soft limit to the hard limit at start, as browsers
// and servers do. Children inherit the raised limit.
#include <sys/resource.h>

#include <expected>
#include <system_error>

namespace pmx {

// The limit now in force (soft equal to hard when it could be raised).
std::expected<rlimit, std::error_code> raise_file_limit();

}  // namespace pmx
