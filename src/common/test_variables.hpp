#pragma once
// The tests' stand-ins in the environment: fake servers' addresses, a model
// catalogue of test files, scripted dialog answers, programs to run in place
// of ours, start-up delays. A development build and a package built for the
// package tests read them; a released package's program reads none, whatever
// its environment holds, and trusts what it was built with. What a released
// program does read from its environment is listed in docs/environment.md.
namespace pmx {

bool test_variables_allowed();

// The variable's value where test variables are read; nullptr when it is
// unset or in a released program.
const char* test_variable(const char* name);

}  // namespace pmx
