// How long a stopped or woken wait may take in a test and still count as prompt.
#pragma once

#include <chrono>

namespace orvik::test {

// A loaded machine (CI beside other work, a sanitizer) can hold a thread for
// seconds; the waits this bounds would otherwise last a minute or more, so
// returning within it still proves that the stop, not a time-out, ended them.
inline constexpr std::chrono::seconds kPromptly{20};

}  // namespace orvik::test
