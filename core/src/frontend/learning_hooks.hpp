// The learning hooks: user preferences, successful shell and edit calls, tool failures and sub-agent notes become
// memories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory/store.hpp"
#include "runtime/turn_event.hpp"
#include "types/message.hpp"

namespace orvik::frontend {

// The secrets a hook replaces before it stores a text, as
// sanitize::known_secrets gives them; token-shaped words, key blocks and
// URL queries are redacted whatever the list holds.
using Secrets = std::vector<std::string>;

// Each hook decides whether there is anything to learn, redacts every text it
// will store, and merges one entry into the store. None fails its caller:
// problems become warnings and the entry is dropped.
void record_user_preference(memory::MemoryStore& store, std::string_view text, const Secrets& secrets);
void record_successful_tool(memory::MemoryStore& store, const std::optional<std::string>& detail,
                            std::string_view tool_name, std::string_view tool_call_id, const Secrets& secrets);
void record_tool_error(memory::MemoryStore& store, const std::optional<std::string>& detail, const ToolResult& block,
                       const Secrets& secrets);
void record_subagent_learning(memory::MemoryStore& store, const ToolResult& block, const Secrets& secrets);

// A tool-error entry keeps at most this many failure reports, the newest.
inline constexpr std::size_t kMaxToolErrorReports = 20;

// What the one-shot and chat runners do for the hooks: the preference before
// a turn, then, event by event, each call's detail and the hooks in order.
class TurnLearner {
public:
    // `configured_secrets`: keys from the configuration, the command line or
    // the provider, redacted along with the service secrets of the environment.
    explicit TurnLearner(memory::MemoryStorePtr store, const Secrets& configured_secrets = {});

    void before_turn(std::string_view input);
    void on_event(const runtime::TurnEvent& event);

private:
    std::optional<std::string> detail_of(const std::string& tool_call_id) const;

    memory::MemoryStorePtr store_;
    Secrets secrets_;
    std::unordered_map<std::string, std::string> details_;
};

}  // namespace orvik::frontend
