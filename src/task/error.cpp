/*
 * Builds two of the task operation errors, logging a warning as each is made.
 */
#include "task/error.hpp"

#include "common/log.hpp"

namespace pmx::task {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::error";

}  // namespace

TaskOperationError TaskOperationError::invalid_state(std::string detail) {
  // Logged before the next line moves the text away.
  log::warn(kTarget, "[task][service] invalid_state error={}", detail);
  return TaskOperationError(Kind::InvalidState, std::move(detail));
}

TaskOperationError TaskOperationError::operation(std::string detail) {
  // Here too the log must read the text before it is moved.
  log::warn(kTarget, "[task][service] failed error={}", detail);
  return TaskOperationError(Kind::OperationFailed, std::move(detail));
}

}  // namespace pmx::task
