// Commits one undefined behaviour the undefined-behaviour sanitizer reports
// (a signed overflow from a run-time value), for the test of the sanitizer
// gate (scripts/sanitizer-reports).
#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char**) {
  volatile int big = INT_MAX - 1 + argc;  // INT_MAX with no argument
  const int sum = big + 1;
  std::printf("%d\n", sum);
  return EXIT_SUCCESS;
}
