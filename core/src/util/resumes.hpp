// How many times this process was continued after a stop, for clocks that leave stopped time out.
#pragma once

#include <cstdint>

namespace orvik::util {

// Installs a SIGCONT handler that counts resumes; once, at start, before any
// thread. A handler installed later for SIGCONT must call note_resume() too.
void count_resumes();
// Async-signal-safe.
void note_resume() noexcept;
std::uint64_t resume_count() noexcept;

}  // namespace orvik::util
