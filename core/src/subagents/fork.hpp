// Fork mode: one question fanned out to several lenses, each a single model call, at most four at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "provider/traits.hpp"
#include "tool/registry.hpp"
#include "types/message.hpp"

namespace orvik::runtime {
class ChildUsage;
}

namespace orvik::subagents {

inline constexpr std::size_t kMaxParallelLenses = 4;
// Background children of one subagent tool that run at once; the others wait,
// "in progress", in launch order.
inline constexpr std::size_t kMaxBackgroundChildren = 4;

// One entry of `forks`. Only whether `output_schema` was given matters (a null counts).
struct ForkLens {
    std::string lens;
    std::string system_prompt;
    std::string task;
    bool has_output_schema = false;
    std::vector<std::string> allowed_tools;

    // Nothing unless the entry is an object with string `lens`, `system_prompt` and `task`.
    static std::optional<ForkLens> from_json(const nlohmann::json& entry);
};

std::vector<ForkLens> collect_fork_lenses(const nlohmann::json::array_t& entries);

// What one lens gave back.
struct LensOutcome {
    struct Structured {
        nlohmann::json value;
    };
    struct Plain {
        std::string text;
    };
    struct Failed {};
    std::variant<Structured, Plain, Failed> kind;
};

// Shared by the lens runs of one call: the provider, the tool registry
// snapshot whose definitions are offered, and the parent's history.
struct ForkContext {
    std::shared_ptr<const provider::ModelProvider> provider;
    tool::ToolRegistry tools;
    std::shared_ptr<const std::vector<Message>> history;
    // The tool call's stop: dropping the call drops every lens with it.
    std::stop_token stop;
    // Where each lens's model usage goes.
    std::shared_ptr<runtime::ChildUsage> usage;
};

// "## Recent Conversation" and one "[role]: text" line per message with text
// among the last six, each cut to 2000 characters; "" for an empty history.
std::string fork_conversation_context(const std::vector<Message>& history);

// One provider call for one lens; a provider failure is Failed, never retried.
LensOutcome run_fork_lens(const ForkContext& context, const ForkLens& lens);

// Every lens, at most kMaxParallelLenses at once and started in lens order;
// the outcomes in lens order however the runs finish.
std::vector<LensOutcome> run_forked_subagents(const ForkContext& context, const std::vector<ForkLens>& lenses);

// {"text"}, {"structured", "text"} or {"error": "lens execution failed"} per lens.
std::vector<nlohmann::json> collect_fork_results(const std::vector<LensOutcome>& outcomes);

}  // namespace orvik::subagents
