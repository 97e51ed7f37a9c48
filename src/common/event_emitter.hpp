#pragma once
// Services push changes to the interface through one emitter. The shell's
// implementation posts to the main loop without waiting; tests record.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace pmx {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace pmx
