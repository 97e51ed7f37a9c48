/*
 * Logs a repository failure as a warning, then moves the same detail into the returned error.
 */
#include "history/error.hpp"

#include "common/log.hpp"

namespace pmx::history {

HistoryError HistoryError::repository(std::string detail) {
  log::warn("pelmarotix_lib::history::repository", "[history][repository] failed error={}", detail);
  return HistoryError(Kind::RepositoryFailed, std::move(detail));
}

}  // namespace pmx::history
