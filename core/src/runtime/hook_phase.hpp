// The hook phase: runs the hooks of one phase in order and feeds their messages back.
#pragma once

#include <stop_token>
#include <vector>

#include "hooks/hook.hpp"
#include "runtime/session.hpp"
#include "runtime/turn_event.hpp"

namespace orvik::runtime {

// Runs every hook registered for `phase` one after another. A hook's message
// goes into the history followed by a hook-intercepted notice; the first
// failing hook ends the phase with its error and no event of the phase.
Result<std::vector<TurnEvent>> run_hook_phase(const hooks::HookPhase& phase, AgentSession& session,
                                              const hooks::HookContext& context, const Message& message,
                                              std::stop_token turn_stop);

}  // namespace orvik::runtime
