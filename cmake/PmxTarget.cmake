# Shared settings for the project's own targets: warnings, and -Werror when asked.
function(pmx_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(PMX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pmx_sanitizer_runtimes(<target> <PRIVATE|INTERFACE> <sanitizers>): how a
# program built with these sanitizers links their runtimes. GCC's address and
# undefined-behaviour runtimes are two shared libraries with one interface: the
# latter's call that opens its report file (UBSAN_OPTIONS log_path) binds to
# the former's, so its reports stayed on standard error and the address
# reports moved to its file. Linked into the program, it keeps its own. Only
# with the program's version script (pmx_diagnostics), which keeps the copied
# runtime's symbols private: exported, they would take the address runtime's
# place in turn.
function(pmx_sanitizer_runtimes target scope sanitizers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND sanitizers MATCHES "address" AND sanitizers MATCHES "undefined")
    target_link_options(${target} ${scope} -static-libubsan)
  endif()
endfunction()

# pmx_library(<name> SOURCES ... DEPS ...): one static library per area.
function(pmx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  pmx_product_code_defaults(${name})
endfunction()

# Product code keeps its optimisation but parses JSON, fmt and the standard
# headers most files use once, from the precompiled header of pmx_product_pch:
# about a tenth of a typical file's compile time (docs/build.md).
function(pmx_product_code_defaults target)
  pmx_target_defaults(${target})
  # One _REENTRANT for all, or the header is refused where GTK adds -pthread.
  target_compile_options(${target} PRIVATE -pthread)
  if(TARGET pmx_product_pch AND NOT target STREQUAL "pmx_product_pch")
    target_precompile_headers(${target} REUSE_FROM pmx_product_pch)
  endif()
endfunction()

# Test code is built for build time: lighter optimisation and debug info (the
# heaviest test file went from 34 to 19 CPU-seconds), GoogleTest, GoogleMock and
# JSON from one precompiled header, and each program's files as one unit.
# Debug builds keep their -O0; the product and the benchmarks keep their flags.
function(pmx_test_code_defaults target)
  pmx_target_defaults(${target})
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O1 -g1)
  endif()
  # One _REENTRANT for all, or the header is refused where GLib adds -pthread.
  target_compile_options(${target} PRIVATE -pthread)
  if(TARGET pmx_test_pch AND NOT target STREQUAL "pmx_test_pch")
    target_precompile_headers(${target} REUSE_FROM pmx_test_pch)
  endif()
endfunction()

# pmx_test(<name> SOURCES ... DEPS ...): one GoogleTest program, registered with CTest.
function(pmx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pmx_test_support GTest::gmock GTest::gtest_main)
  pmx_test_code_defaults(${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(PMX_SANITIZE)
    # The crash-record tests raise fatal signals for our own hook to catch.
    # (One variable only: a list here would be split into property names.
    # Leak suppressions come from the caller's LSAN_OPTIONS, see docs/build.md.)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 ENVIRONMENT
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# pmx_bench(<name> SOURCES ... DEPS ...): one Google Benchmark program.
function(pmx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  pmx_target_defaults(${name})
endfunction()
