// AgentSession: one conversation with the model, its history and the state carried between turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/queue.hpp"
#include "runtime/agent_config.hpp"
#include "runtime/notice.hpp"
#include "tools/read_state.hpp"

namespace orvik::runtime {

// Ten counters shared by handle, readable while a turn runs.
struct SessionMetrics {
    std::atomic<std::uint64_t> input_tokens{0};
    std::atomic<std::uint64_t> output_tokens{0};
    std::atomic<std::uint64_t> prompt_cache_hit_tokens{0};
    std::atomic<std::uint64_t> prompt_cache_miss_tokens{0};
    std::atomic<std::uint64_t> tool_calls{0};
    std::atomic<std::uint64_t> tool_errors{0};
    std::atomic<std::uint64_t> iterations{0};
    std::atomic<std::uint64_t> compactions{0};
    std::atomic<std::uint64_t> turns{0};
    std::atomic<std::uint64_t> retries{0};

    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }
};

using InputQueue = std::shared_ptr<async::Queue<std::string>>;

// The configuration a conversation runs under, its identity and history, and
// the state the turn loop keeps between turns. Used by one turn at a time:
// a turn stream holds it exclusively for its whole life. Fields belong to
// the runtime; front ends only create sessions and run turns on them.
class AgentSession {
public:
    // Validates the configuration; the validation error is returned unchanged.
    static Result<AgentSession> create(AgentConfig config);

    // Appends the notice as one System message of its rendered text.
    void push_notice(SystemNotice notice);
    // Answers the tool calls of a trailing assistant message that never got
    // results (a turn dropped or cancelled mid-call) with "cancelled" errors.
    void close_dangling_tool_calls();

    AgentConfig config;
    std::string session_id;
    std::vector<Message> messages;
    std::optional<std::string> cached_system_prompt;
    std::optional<std::uint64_t> memory_reminder_fingerprint;
    std::optional<std::uint64_t> skill_reminder_fingerprint;
    std::shared_ptr<tools::ReadStateMap> read_state;
    std::shared_ptr<SessionMetrics> metrics;
    std::uint64_t next_turn_id = 1;
    std::uint64_t compaction_failures = 0;
    bool memory_state_dirty = false;
    bool memory_reminder_injected = false;
    bool memory_notice_sent = false;

private:
    AgentSession() = default;
};

// A queued-input receiver whose sender is already gone: drains find nothing.
InputQueue closed_input_queue();

}  // namespace orvik::runtime
