// The turn loop: one user input as a lazily pulled stream of turn events.
#pragma once

#include <memory>
#include <string>

#include "async/stream.hpp"
#include "provider/traits.hpp"
#include "runtime/session.hpp"
#include "runtime/turn_event.hpp"
#include "tool/registry.hpp"

namespace orvik::runtime {

// An event, or the one error that ends the turn.
using TurnItem = Result<TurnEvent>;
using TurnStream = async::StreamPtr<TurnItem>;

// Creates the turn and runs nothing: each next() runs the turn up to its next
// item. The stream borrows `session` exclusively until it is destroyed, so
// the session must outlive it. The session's cancellation token ends the turn
// with one Cancelled item; interrupting or destroying the stream stops the
// model request, hooks and tool calls at once and yields nothing more.
TurnStream run_turn_stream(AgentSession& session, tool::ToolRegistry registry,
                           std::shared_ptr<const provider::ModelProvider> provider, std::string user_input,
                           InputQueue queued_input);

// run_turn_stream with a queued-input receiver that never holds anything.
TurnStream start_turn_stream(AgentSession& session, std::shared_ptr<const provider::ModelProvider> provider,
                             const tool::ToolRegistry& registry, std::string user_input);

}  // namespace orvik::runtime
