// The tool contract: what every tool the model can call provides, and the per-call context it runs with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/error.hpp"
#include "types/message.hpp"
#include "types/tool_definition.hpp"

namespace orvik::tools {
// The session's record of read files; defined with the file tools.
class ReadStateMap;
}  // namespace orvik::tools

namespace orvik::tool {

// A tool's own verdict on one call. Deny and Ask carry the reason shown to
// whoever approves; neither is a failure of the check.
struct PermissionDecision {
    struct Allow {
        bool operator==(const Allow&) const = default;
    };
    struct Deny {
        std::string reason;
        bool operator==(const Deny&) const = default;
    };
    struct Ask {
        std::string reason;
        // No standing policy answers it: the person is asked (a program the untrusted repository ships).
        bool past_policy = false;
        bool operator==(const Ask&) const = default;
    };
    using Kind = std::variant<Allow, Deny, Ask>;
    Kind kind;

    // Out of line, so files passing decisions do not each compile the variant's visits.
    PermissionDecision() = default;  // Allow
    explicit PermissionDecision(Kind k);
    PermissionDecision(const PermissionDecision&);
    PermissionDecision(PermissionDecision&&) noexcept;
    PermissionDecision& operator=(const PermissionDecision&);
    PermissionDecision& operator=(PermissionDecision&&) noexcept;
    ~PermissionDecision();

    static PermissionDecision allow();
    static PermissionDecision deny(std::string reason);
    static PermissionDecision ask(std::string reason);

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(kind);
    }
    bool operator==(const PermissionDecision&) const;
};

// One progress report of a running call.
struct ToolProgressUpdate {
    std::string message;
    std::optional<std::string> tool_call_id;
    nlohmann::json data;
};

// The sending end of a call's progress channel. Copies are further senders on
// the same channel. send() never blocks and never fails: reports made after
// the receiver has gone are dropped by the receiver's side.
class ProgressSender {
public:
    using Sink = std::function<void(ToolProgressUpdate)>;
    explicit ProgressSender(Sink sink);

    void send(ToolProgressUpdate update) const noexcept;

private:
    std::shared_ptr<const Sink> sink_;
};

// The conversation as a batch of calls found it. Most batches never read it,
// so it is copied on the first ask; once the batch ends it gives nothing, as
// the live history may change from then on.
class ConversationSnapshot {
public:
    // Reads `live` until end(); the caller keeps it unchanged until then.
    explicit ConversationSnapshot(const std::vector<Message>& live);
    explicit ConversationSnapshot(std::vector<Message>&& owned);

    // Null once the batch ended without anyone asking.
    std::shared_ptr<const std::vector<Message>> get() const;
    void end();

private:
    mutable std::mutex mutex_;
    const std::vector<Message>* live_ = nullptr;
    mutable std::shared_ptr<const std::vector<Message>> copy_;
};

// Everything one call gets from the session and the agent configuration. A
// copy shares the conversation, the read-state map and the progress channel.
struct ToolContext {
    std::string session_id;
    std::filesystem::path cwd;
    // The project the call works for (start-up's root; a sub-agent's worktree): programs
    // and shells are never taken from inside it. Empty: the root found from `cwd`.
    std::filesystem::path project_root;
    std::optional<std::string> tool_call_id;
    std::optional<std::chrono::milliseconds> timeout;
    std::map<std::string, std::string> env;
    std::shared_ptr<const ConversationSnapshot> conversation;
    std::shared_ptr<tools::ReadStateMap> read_state;
    std::uint64_t turn_id = 0;
    std::optional<ProgressSender> progress;
    std::uint64_t max_file_read_bytes = 52428800;
    // The person answered this call's approval request with yes (set by the executor).
    bool approved = false;
    // The person allowed this call: by that answer or by a permission rule they wrote (set by
    // the executor). Commands run confined unless this is set.
    bool person_allowed = false;
    // Requested when the call is abandoned (time-out, dropped turn): blocking
    // work in a tool waits on it and unwinds; child processes die with it.
    std::stop_token stop;
};

// The contract of one kind of tool. Tools are shared between threads and
// calls; every operation must be safe to call concurrently. validate,
// check_permission and execute block the calling thread (each call has its
// own) and should return promptly once the context's stop token is requested.
class Tool {
public:
    virtual ~Tool() = default;

    // Built-in tools build theirs once per process: it is asked for at registration,
    // by the prompt and through the default aliases and guidance.
    virtual ToolDefinition definition() const = 0;
    // The built-in text and alias for this tool's name (tool/guidance), none for other names.
    virtual std::optional<std::string_view> prompt_guidance() const;
    virtual std::vector<std::string_view> aliases() const;
    virtual Result<void> validate(const nlohmann::json& arguments, const ToolContext& context) const;
    virtual Result<PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                        const ToolContext& context) const;
    // The decision a permission rule of the person's made for this call, as the tool lets it
    // stand: it may still ask, or say more in the question (a shell command that runs the
    // repository's own programs). The rule's decision by default.
    virtual PermissionDecision review_rule_decision(PermissionDecision ruled, const nlohmann::json& arguments,
                                                    const ToolContext& context) const;
    virtual bool is_plugin_command() const { return false; }
    virtual bool is_concurrency_safe(const nlohmann::json& arguments) const;
    virtual Result<nlohmann::json> execute(nlohmann::json arguments, ToolContext context) const = 0;
};

using ToolPtr = std::shared_ptr<const Tool>;

// Sends one update without a tool call id when the context has a progress
// sender; otherwise drops it.
void report_browser_progress(const ToolContext& context, std::string_view message, nlohmann::json data);

}  // namespace orvik::tool
