# Shared settings for the project's own targets: warnings, and -Werror when asked.
function(pmx_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(PMX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pmx_library(<name> SOURCES ... DEPS ...): one static library per area.
function(pmx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  pmx_target_defaults(${name})
endfunction()

# pmx_test(<name> SOURCES ... DEPS ...): one GoogleTest program, registered with CTest.
function(pmx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pmx_test_support GTest::gmock GTest::gtest_main)
  pmx_target_defaults(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()

# pmx_bench(<name> SOURCES ... DEPS ...): one Google Benchmark program.
function(pmx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  pmx_target_defaults(${name})
endfunction()
