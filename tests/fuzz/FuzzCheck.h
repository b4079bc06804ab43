/*
 * FUZZ_CHECK tests a condition and, when it is false, prints the condition's text with file and
 * line to stderr and calls abort, so the fuzzer treats the input as a crash and keeps it.
 */
#pragma once
// A broken invariant: abort so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

// The do/while(0) wrapper makes the macro a single statement, so it is safe to use after an
// unbraced if or before an else.
#define FUZZ_CHECK(cond)                                                                                          \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", #cond, __FILE__, __LINE__);                       \
            abort();                                                                                              \
        }                                                                                                         \
    } while (0)
