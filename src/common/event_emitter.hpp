#pragma once
// Services push changes to the interface through one emitter. The shell's
// implementation posts to the main loop without waiting; tests record.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace pmx {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // As emit, but says when the event can no longer reach the interface (the
  // shell's main loop has ended), for callers that act on a lost event.
  virtual std::expected<void, std::string> try_emit(std::string_view event, const nlohmann::ordered_json& payload) {
    emit(event, payload);
    return {};
  }
};

}  // namespace pmx
