#include "common/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "common/log_text.hpp"

namespace pmx::log {
namespace {

// Records are written under a shared lock, so that one record's redaction
// never holds up another thread's; the sink keeps its own lines whole.
// Replacing the sink waits for the records in flight.
std::shared_mutex sink_mutex;
Sink current_sink;
std::atomic<int> min_level{static_cast<int>(Level::Info)};
std::atomic<bool> logging_on{true};

void write_stderr(Level level, std::string_view target, std::string_view raw) {
  const auto message = log_safe(raw);
  std::fprintf(stderr, "[%s][%.*s] %.*s\n", level_name(level).data(), static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Sink set_sink(Sink sink) {
  std::unique_lock lock(sink_mutex);
  std::swap(current_sink, sink);
  return sink;
}

void set_min_level(Level level) { min_level.store(static_cast<int>(level)); }
void set_enabled(bool on) { logging_on.store(on); }

bool enabled(Level level) {
  return logging_on.load(std::memory_order_relaxed) &&
         static_cast<int>(level) >= min_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_lock lock(sink_mutex);
  if (current_sink) {
    current_sink(level, target, message);
  } else {
    write_stderr(level, target, message);
  }
}

}  // namespace pmx::log
