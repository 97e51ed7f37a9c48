/*
 * Declares a scoped recorder of log output whose list accessors return copies, so a result stays
 * usable while logging goes on.
 */
#pragma once
// Collects log records for the lifetime of the object.
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace pmx::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // The installed sink holds this object's address, so it must stay in place.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  log::Sink previous_;
};

}  // namespace pmx::test
