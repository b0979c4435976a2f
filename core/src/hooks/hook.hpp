// Hooks: the phases of a turn they watch, the hook contract and the registry that selects them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"
#include "types/message.hpp"

namespace orvik::hooks {

// The seven points a hook can watch. The three tool phases carry the tool
// concerned (empty in registrations); two phases are the same phase when
// their kinds are equal, whatever the tool.
struct HookPhase {
    enum class Kind : std::uint8_t {
        PostSampling,
        Stop,
        PreToolUse,
        PostToolUse,
        PostToolUseFailure,
        SessionStart,
        UserPromptSubmit,
    };
    Kind kind = Kind::PostSampling;
    std::string tool_name;

    static HookPhase post_sampling() { return {Kind::PostSampling, {}}; }
    static HookPhase stop() { return {Kind::Stop, {}}; }

    bool carries_tool() const;
    bool same_phase(const HookPhase& other) const { return kind == other.kind; }
    // "post_sampling", "stop", "pre_tool_use", ...: the name in events and notices.
    std::string_view display_name() const;
    // "PostSampling", "Stop", ...: the key in plugin manifests and hook names.
    std::string_view manifest_key() const;
    // The phase a manifest key names; nullopt for a key no phase has.
    static std::optional<HookPhase> from_manifest_key(std::string_view key);
};

// What a hook run is told about the moment.
struct HookContext {
    std::string session_id;
    std::uint64_t turn_id = 0;
    std::uint64_t message_count = 0;
};

// One runnable hook, shared by the registry and the runs that use it. run()
// blocks until the hook is done and returns promptly with an error once
// `stop` is requested.
class Hook {
public:
    virtual ~Hook() = default;
    virtual std::string name() const = 0;
    virtual HookPhase phase() const = 0;
    // Nothing, one message to feed back to the model, or the failure.
    virtual Result<std::optional<Message>> run(const HookContext& context, const Message& message,
                                               std::stop_token stop) const = 0;
};

using HookPtr = std::shared_ptr<const Hook>;

struct HookRegistration {
    HookPhase phase;
    std::optional<std::string> matcher;
    HookPtr hook;
};

// The hooks of an agent in registration order; entries are only appended,
// while plugins are applied before the first turn, and read afterwards.
class HookRegistry {
public:
    void register_hook(HookPhase phase, std::optional<std::string> matcher, HookPtr hook);
    // The hooks to run for `phase`, in registration order.
    std::vector<HookPtr> hooks_for(const HookPhase& phase) const;
    const std::vector<HookRegistration>& entries() const { return entries_; }

    // Whether a turn runs hooks of `phase` at all: after each sample and at the end of the turn.
    // The others are registered from manifests, but nothing runs them yet. The turn runs only
    // these, and the trust prompt lists only the hooks that would run: both ask here.
    static bool phase_runs(const HookPhase& phase);
    // Whether a hook registered for `phase` with `matcher` ever runs: its phase runs, and
    // the registry would select it there.
    static bool registration_runs(const HookPhase& phase, const std::optional<std::string>& matcher);

private:
    std::vector<HookRegistration> entries_;
};

// Whether a registration's matcher accepts `phase`: never outside the tool
// phases; "*" accepts every tool; otherwise a case-sensitive file-name glob
// over the whole tool name, and an invalid pattern accepts nothing.
bool hook_matcher_accepts(std::string_view matcher, const HookPhase& phase);

}  // namespace orvik::hooks
