/*
 * Swaps a recording sink into the logger on construction and puts the replaced one back on
 * destruction. The readers copy or search the records under the mutex the sink appends under.
 */
#include "support/log_capture.hpp"

namespace pmx::test {

LogCapture::LogCapture() {
  previous_ = log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    // The views are copied into strings because their text need not outlive this call.
    records_.push_back({level, std::string(target), std::string(message)});
  });
}

LogCapture::~LogCapture() { log::set_sink(std::move(previous_)); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace pmx::test
