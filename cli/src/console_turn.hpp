// The console turn runners: one turn's events on the console, its cost line, and the Ctrl+C race of the chat loop.
#pragma once

#include <cstdio>
#include <optional>
#include <variant>

#include "config/file_config.hpp"
#include "frontend/learning_hooks.hpp"
#include "runtime/turn.hpp"

namespace orvik::cli {

// Answers go to `out`, tool, reasoning and cost lines to `err`.
struct ConsoleStreams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// The one-shot turn: no reasoning lines, no interrupt watch; flushed after
// each piece of text only when the answer goes to a terminal.
// Both runners hand every event to `learner` (the learning hooks) when given;
// its before_turn is the caller's, before the stream starts.
// The cost line adds what `children` (the session's sub-agents) spent by then.
Result<void> run_once(runtime::TurnStream stream, const std::optional<config::BillingSection>& billing,
                      ConsoleStreams streams = {}, frontend::TurnLearner* learner = nullptr,
                      std::shared_ptr<runtime::ChildUsage> children = {});

struct ReplTurnOutcome {
    struct Completed {};
    struct Failed {
        AgentError error;
    };
    struct Interrupted {};
    std::variant<Completed, Failed, Interrupted> kind;
};

// A chat turn raced against Ctrl+C: the first Ctrl+C after the turn starts
// interrupts the stream, which stops its model request and tool calls.
ReplTurnOutcome run_repl_turn(runtime::TurnStream stream, const std::optional<config::BillingSection>& billing,
                              ConsoleStreams streams = {}, frontend::TurnLearner* learner = nullptr,
                              std::shared_ptr<runtime::ChildUsage> children = {});

}  // namespace orvik::cli
