// Test doubles for the runtime: a scripted streaming provider, a recording clock and session helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "async/deadline.hpp"
#include "provider/traits.hpp"
#include "runtime/session.hpp"
#include "runtime/turn.hpp"

namespace orvik::runtime::test {

// One scripted reply: its items in order; `hang` keeps the stream open after
// them until it is interrupted (a model that never finishes).
struct Script {
    std::vector<provider::ProviderItem> items;
    bool hang = false;
};

inline Script reply_text(std::string text) {
    return {{provider::ProviderEvent::started(), provider::ProviderEvent::text_delta(std::move(text)),
             provider::ProviderEvent::finished(std::nullopt, StopReason::EndTurn, std::nullopt)}};
}
inline Script reply_calls(std::vector<ToolCall> calls, std::string text = {}) {
    Script script{{provider::ProviderEvent::started()}};
    if (!text.empty()) script.items.push_back(provider::ProviderEvent::text_delta(std::move(text)));
    for (auto& call : calls) script.items.push_back(provider::ProviderEvent::tool_call(std::move(call)));
    script.items.push_back(provider::ProviderEvent::finished(std::nullopt, StopReason::ToolUse, std::nullopt));
    return script;
}
inline Script reply_error(ProviderError error) { return {{std::unexpected(AgentError(std::move(error)))}}; }

// Streams the scripts in order, one per request, and records each request.
// Counts one token per byte so tests can size histories exactly. Once the
// scripts run out every request gets "no script".
class ScriptedProvider final : public provider::ModelProvider {
public:
    explicit ScriptedProvider(std::vector<Script> scripts = {}) : scripts_(scripts.begin(), scripts.end()) {}

    void add(Script script) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
    }
    std::vector<provider::ChatRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const { return requests().size(); }
    // Summary replies for complete() (the summary compaction).
    std::string summary = "summary";

    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token) const override {
        {
            std::lock_guard lock(mutex_);
            completions_.push_back(std::move(request));
        }
        provider::ChatResponse reply;
        reply.message = Message::assistant(summary);
        return reply;
    }

    provider::ProviderStream stream(provider::ChatRequest request) const override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            if (scripts_.empty()) {
                script = reply_error(ProviderError::other("no script"));
            } else {
                script = std::move(scripts_.front());
                scripts_.pop_front();
            }
        }
        return std::make_unique<ScriptStream>(std::move(script));
    }

    std::uint64_t count_tokens(std::string_view text) const override { return text.size(); }

private:
    class ScriptStream final : public async::Stream<provider::ProviderItem> {
    public:
        explicit ScriptStream(Script script) : items_(script.items.begin(), script.items.end()), hang_(script.hang) {}
        std::optional<provider::ProviderItem> next() override {
            if (interrupted()) return std::nullopt;
            if (!items_.empty()) {
                auto item = std::move(items_.front());
                items_.pop_front();
                return item;
            }
            if (hang_) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop_token(), [] { return false; });
            }
            return std::nullopt;
        }

    private:
        std::deque<provider::ProviderItem> items_;
        bool hang_;
    };

    mutable std::mutex mutex_;
    mutable std::deque<Script> scripts_;
    mutable std::vector<provider::ChatRequest> requests_;
    mutable std::vector<provider::ChatRequest> completions_;
};

// A clock whose sleeps record their length in milliseconds and end at once,
// unless told to cancel during the wait. Used from the turn's thread only.
class RecordingClock final : public async::Clock {
public:
    mutable std::vector<std::uint64_t> delays;
    std::optional<async::CancellationToken> cancel_during_wait;

    time_point now() const override { return now_; }
    async::SleepResult sleep_until(time_point deadline, std::stop_token stop) const override {
        delays.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_).count()));
        if (cancel_during_wait) cancel_during_wait->cancel();
        if (stop.stop_requested()) return async::SleepResult::Stopped;
        now_ = std::max(now_, deadline);
        return async::SleepResult::Elapsed;
    }

private:
    mutable time_point now_ = time_point{} + std::chrono::hours(1);
};

// A configuration that needs no disk: a fixed prompt, no compaction, the fake clock.
inline AgentConfig test_config() {
    AgentConfig config = AgentConfig::defaults();
    config.system_prompt = "You are a test.";
    config.compaction_strategy = nullptr;
    config.clock = std::make_shared<RecordingClock>();
    return config;
}

inline AgentSession make_session(AgentConfig config = test_config()) {
    auto session = AgentSession::create(std::move(config));
    if (!session) throw std::runtime_error(session.error().display());
    return std::move(*session);
}

// Pulls the whole turn: every event, and the final error if any.
struct Drained {
    std::vector<TurnEvent> events;
    std::optional<AgentError> error;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(turn_event_name(e));
        return out;
    }
};

inline Drained drain(async::Stream<TurnItem>& stream) {
    Drained out;
    while (auto item = stream.next()) {
        if (out.error) throw std::runtime_error("an item followed the error");
        if (*item) {
            out.events.push_back(std::move(**item));
        } else {
            out.error = std::move(item->error());
        }
    }
    return out;
}

}  // namespace orvik::runtime::test
