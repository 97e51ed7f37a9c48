#pragma once
// The one logging API of the program. Records go to the installed sink (the
// diagnostics module installs the real file + stdout sink at start-up); until
// then they go to standard error. Tests install a capturing sink.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace pmx::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// Called from any thread, several at once: a sink keeps its own records whole.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; returns the previous one so a scope can restore it.
Sink set_sink(Sink sink);
// Records below this level are dropped before formatting.
void set_min_level(Level level);
bool enabled(Level level);
// Switches logging off entirely (constructors that log still return their values).
void set_enabled(bool on);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace pmx::log
