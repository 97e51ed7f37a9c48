/*
 * Reads the open-file limit and writes it back only when soft and hard differ; a failing call
 * returns its errno as a generic-category error.
 */
#include "common/file_limit.hpp"

#include <cerrno>

namespace pmx {

std::expected<rlimit, std::error_code> raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (limit.rlim_cur == limit.rlim_max) return limit;
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return raised;
}

}  // namespace pmx
