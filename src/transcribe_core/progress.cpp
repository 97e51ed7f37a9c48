/*
 * Gives out one shared reporter, built on the first call.
 */
#include "transcribe_core/progress.hpp"

namespace pmx::transcribe_core {

CoreProgressReporter& noop_progress_reporter() {
  static NoopProgressReporter reporter;
  return reporter;
}

}  // namespace pmx::transcribe_core
