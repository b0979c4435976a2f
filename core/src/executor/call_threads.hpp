// Cached threads for tool-call bodies: a call starts on an idle thread when there is one, else on a new thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace orvik::executor {

// Starting a thread costs more than the executor's per-call budget on some
// machines, so finished call threads wait (spinning briefly, then asleep) for
// the next call. There is no fixed size: a call never waits for a free thread,
// so nested agents cannot starve each other, and each running call has a
// thread of its own. Idle threads are joined at process exit.
// When no idle thread is there and no new one can be started, the job is
// dropped unrun and the error says why; the caller ends the call itself.
std::expected<void, std::string> try_run_on_call_thread(std::move_only_function<void()> job);

}  // namespace orvik::executor
