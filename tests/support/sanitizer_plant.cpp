// Built and linked as the sanitized program is, for the test of the sanitizer
// gate (scripts/sanitizer-reports): with PELMAROTIX_TEST_UNDEFINED_BEHAVIOUR
// set, it commits the program's planted undefined behaviour (a signed overflow
// from a run-time value); given "heap-overflow", it then commits a second one
// (a shift too far) and writes past a block for the address sanitizer, which
// ends the process.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (std::getenv("PELMAROTIX_TEST_UNDEFINED_BEHAVIOUR")) {
    volatile int largest = INT_MAX;
    volatile int overflowed = largest + 1;
    std::printf("%d\n", overflowed);
  }
  if (argc > 1 && std::strcmp(argv[1], "heap-overflow") == 0) {
    volatile int exponent = 31 + argc;
    volatile int shifted = 1 << exponent;
    std::printf("%d\n", shifted);
    char* block = static_cast<char*>(std::malloc(4));
    volatile int past = 4 + argc;
    block[past] = 1;
    std::free(block);
  }
  return EXIT_SUCCESS;
}
