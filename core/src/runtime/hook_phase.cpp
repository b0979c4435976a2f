// run_hook_phase.
#include "runtime/hook_phase.hpp"

#include <cassert>

namespace orvik::runtime {

Result<std::vector<TurnEvent>> run_hook_phase(const hooks::HookPhase& phase, AgentSession& session,
                                              const hooks::HookContext& context, const Message& message,
                                              std::stop_token turn_stop) {
    // The trust prompt names only the hooks of the phases the registry says run: a turn
    // running another phase must first be named there.
    assert(hooks::HookRegistry::phase_runs(phase));
    std::vector<TurnEvent> events;
    if (!session.config.hooks) return events;
    const std::string phase_name(phase.display_name());
    const auto selected = session.config.hooks->hooks_for(phase);
    if (selected.empty()) return events;
    // The message may live in the history that the hooks' messages grow.
    const Message held = message;
    for (const auto& hook : selected) {
        const std::string name = hook->name();
        events.emplace_back(event::HookStarted{phase_name, name});
        auto outcome = hook->run(context, held, turn_stop);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        const bool emitted = outcome->has_value();
        if (emitted) {
            session.messages.push_back(**outcome);
            events.emplace_back(event::Assistant{std::move(**outcome)});
            session.push_notice(notice::HookIntercepted{phase_name, name});
        }
        events.emplace_back(event::HookCompleted{phase_name, name, emitted});
    }
    return events;
}

}  // namespace orvik::runtime
