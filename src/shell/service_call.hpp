#pragma once
// How the bridge calls a platform service: the GTK implementation in the
// program, a recording fake in tests.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/permission_gate.hpp"

namespace pmx::shell {

using Json = nlohmann::ordered_json;
using ServiceAnswer = std::expected<Json, std::string>;  // value, or the rejection text
using ServiceReply = std::move_only_function<void(ServiceAnswer)>;

class ServiceCaller {
 public:
  virtual ~ServiceCaller() = default;
  // Runs one granted operation and answers exactly once (maybe later).
  virtual void call(std::string_view operation, const Json& args, const Grant& grant, ServiceReply reply) = 0;
};

}  // namespace pmx::shell
