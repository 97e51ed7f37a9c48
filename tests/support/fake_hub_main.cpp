// The fake model hub as a program, for end-to-end tests and benchmarks:
//   fake_hub CATALOG_JSON FILES_DIR [BYTES_PER_SECOND]
// Prints its port on the first line of standard output, then serves until
// standard input closes. Accounts come from PMX_MODEL_ACCOUNT_* like the app.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "support/fake_hub.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: fake_hub CATALOG_JSON FILES_DIR [BYTES_PER_SECOND]\n";
    return 2;
  }
  pmx::test::FakeHub hub(argv[1], argv[2], pmx::model::HubConfig::from_environment());
  if (argc > 3) hub.throttle_all(std::strtoull(argv[3], nullptr, 10));
  std::cout << hub.port() << std::endl;
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
