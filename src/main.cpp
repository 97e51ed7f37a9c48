// Program entry. The window shell is not built yet: the program only proves the
// back end assembles and answers one command from the command line.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "app/dispatcher.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::puts("pelmarotix 0.5.1");
    return 0;
  }
  auto table = std::make_shared<pmx::app::CommandTable>();
  pmx::app::register_app_commands(*table);
  auto runtime = std::make_shared<pmx::Runtime>(2, 2);
  pmx::app::Dispatcher dispatcher(table, std::make_shared<pmx::app::ServiceRegistry>(), runtime);
  pmx::app::CommandCall call{"get_transcribe_runtime_state", pmx::Json::object(),
                             [](bool, std::string text) { std::cout << text << '\n'; }};
  dispatcher.dispatch(call);
  runtime->shutdown();
  return 0;
}
