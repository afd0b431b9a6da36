// What every fuzz target shares: a property check that stops the run with a message libFuzzer keeps beside the
// crashing input.
#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts (a finding) when `condition` is false. Unlike assert it stays on in every build type.
#define FUZZ_CHECK(condition)                                                                    \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);     \
      std::abort();                                                                              \
    }                                                                                            \
  } while (0)
