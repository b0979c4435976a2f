// Hook phases, the registry's selection and the matcher rule.
#include "hooks/hook.hpp"

#include "glob/pattern.hpp"

namespace orvik::hooks {

// A false here makes hook_matcher_accepts refuse the phase whatever the matcher says.
bool HookPhase::carries_tool() const {
    return kind == Kind::PreToolUse || kind == Kind::PostToolUse || kind == Kind::PostToolUseFailure;
}

// There is no default case, so a compiler that checks switches over enums can point out a kind
// added without a name. The return after the switch serves only values outside the enumerators.
std::string_view HookPhase::display_name() const {
    switch (kind) {
        case Kind::PostSampling:
            return "post_sampling";
        case Kind::Stop:
            return "stop";
        case Kind::PreToolUse:
            return "pre_tool_use";
        case Kind::PostToolUse:
            return "post_tool_use";
        case Kind::PostToolUseFailure:
            return "post_tool_use_failure";
        case Kind::SessionStart:
            return "session_start";
        case Kind::UserPromptSubmit:
            return "user_prompt_submit";
    }
    return "post_sampling";
}

// from_manifest_key compares against these strings, so changing one also changes which key is
// accepted.
std::string_view HookPhase::manifest_key() const {
    switch (kind) {
        case Kind::PostSampling:
            return "PostSampling";
        case Kind::Stop:
            return "Stop";
        case Kind::PreToolUse:
            return "PreToolUse";
        case Kind::PostToolUse:
            return "PostToolUse";
        case Kind::PostToolUseFailure:
            return "PostToolUseFailure";
        case Kind::SessionStart:
            return "SessionStart";
        case Kind::UserPromptSubmit:
            return "UserPromptSubmit";
    }
    return "PostSampling";
}

std::optional<HookPhase> HookPhase::from_manifest_key(std::string_view key) {
    // A new kind must be added to this list too, or its key yields nullopt. The comparison is
    // exact: "Stop" is found, "stop" is not.
    for (Kind kind : {Kind::PostSampling, Kind::Stop, Kind::PreToolUse, Kind::PostToolUse, Kind::PostToolUseFailure,
                      Kind::SessionStart, Kind::UserPromptSubmit}) {
        HookPhase phase{kind, {}};
        if (phase.manifest_key() == key) return phase;
    }
    return std::nullopt;
}

bool HookRegistry::phase_runs(const HookPhase& phase) {
    return phase.kind == HookPhase::Kind::PostSampling || phase.kind == HookPhase::Kind::Stop;
}

bool HookRegistry::registration_runs(const HookPhase& phase, const std::optional<std::string>& matcher) {
    // A registration for Stop without a matcher runs, but one with "*" does not, because Stop
    // carries no tool for a matcher to accept.
    return phase_runs(phase) && (!matcher || hook_matcher_accepts(*matcher, phase));
}

void HookRegistry::register_hook(HookPhase phase, std::optional<std::string> matcher, HookPtr hook) {
    // Appending can move the storage, so references into entries() do not survive it.
    entries_.push_back({std::move(phase), std::move(matcher), std::move(hook)});
}

std::vector<HookPtr> HookRegistry::hooks_for(const HookPhase& phase) const {
    std::vector<HookPtr> selected;
    for (const auto& entry : entries_) {
        if (!entry.phase.same_phase(phase)) continue;
        // The matcher is tested against the phase asked about, since the registered one has an
        // empty tool name.
        if (entry.matcher && !hook_matcher_accepts(*entry.matcher, phase)) continue;
        // Copying the shared pointer keeps the hook alive for the caller, independent of the
        // registry.
        selected.push_back(entry.hook);
    }
    return selected;
}

bool hook_matcher_accepts(std::string_view matcher, const HookPhase& phase) {
    if (!phase.carries_tool()) return false;
    if (matcher == "*") return true;
    // A file-name pattern: '/' is an ordinary character, so the pattern is one component.
    auto pattern = glob::ComponentPattern::parse(matcher, 0);
    if (!pattern) return false;
    // The whole name must match: "file_*" accepts "file_read" but not "my_file_read".
    return pattern->matches(phase.tool_name);
}

}  // namespace orvik::hooks
