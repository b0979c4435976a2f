// Whether a test may skip when something it needs is missing.
#pragma once

#include <cstdlib>

namespace orvik::test {

// Under CI every prerequisite is installed by scripts/setup, so a missing one
// is a failure there; elsewhere the test skips and says why.
inline bool prerequisites_required() { return std::getenv("CI") != nullptr; }

}  // namespace orvik::test
