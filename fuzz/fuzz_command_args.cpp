// The argument reading of every command in the table: the first byte picks
// the command, the rest is its JSON argument object. The registry is empty,
// so a command stops at its first service and no command does real work;
// what runs is the strict reading of the arguments declared before it.
#include <memory>

#include "app/command_table.hpp"
#include "command/dispatcher.hpp"
#include "command/service_registry.hpp"
#include "common/json_reader.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto table = pmx::app::build_command_table();
  static const auto names = table->names();
  static const pmx::command::ServiceRegistry registry;
  if (size == 0 || names.empty()) return 0;
  const auto* command = table->find(names[data[0] % names.size()]);
  auto args = pmx::json::parse_bounded<pmx::json::Json>(pmx::fuzz::text(data + 1, size - 1));
  if (!args || !args->is_object()) return 0;
  pmx::command::CommandCall call{command->name, std::move(*args), [](bool, std::string) {}};
  pmx::command::run_command(*command, std::move(call), registry);
  return 0;
}
