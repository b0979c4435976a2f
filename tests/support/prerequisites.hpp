// Whether a test may skip when something it needs is missing.
#pragma once

#include <cstdlib>

namespace orvik::test {

// Under CI every prerequisite is installed by scripts/setup, so a missing one
// is a failure there; elsewhere the test skips and says why.
inline bool prerequisites_required() { return std::getenv("CI") != nullptr; }

}  // namespace orvik::test

// Skips the test when `available` is false, naming `what`; under CI, where
// scripts/setup or CI provides it, fails instead. In a test body or SetUp.
#define ORVIK_NEEDS(available, what)                                                        \
    do {                                                                                    \
        if (!(available)) {                                                                 \
            if (::orvik::test::prerequisites_required())                                    \
                FAIL() << what << " is missing; scripts/setup installs it";                 \
            GTEST_SKIP() << what << " is not installed";                                    \
        }                                                                                   \
    } while (0)
