// Hook selection by phase and matcher.
#include "hooks/hook.hpp"

#include <gtest/gtest.h>

namespace orvik::hooks {
namespace {

// Checks which hooks a matcher or a registry selects and how phases are spelled, without ever
// running a hook. The registry test registers NamedHook objects under several phases and reads
// back the names of what hooks_for returns, so both membership and order are compared. Selection
// follows the phase given to register_hook, not the hook's own phase(): "b" is found under stop
// although NamedHook always reports post_sampling. The other tests need no hooks and work on
// tables or single values.
class NamedHook final : public Hook {
public:
    explicit NamedHook(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    HookPhase phase() const override { return HookPhase::post_sampling(); }
    Result<std::optional<Message>> run(const HookContext&, const Message&, std::stop_token) const override {
        return std::nullopt;
    }

private:
    std::string name_;
};

HookPhase tool_phase(HookPhase::Kind kind, std::string tool) { return {kind, std::move(tool)}; }

TEST(HookMatcher, Table) {
    using K = HookPhase::Kind;
    struct Row {
        std::string_view matcher;
        HookPhase phase;
        bool accepts;
    };
    // A matcher has to cover the whole tool name with the same case: "Ba" and "bash" both refuse
    // "Bash", while "Ba*" and "Ba?h" take it. Phases without a tool refuse even "*". The last two
    // rows pin patterns that accept nothing: the reversed range "[z-a]" refuses "a", and "a***"
    // refuses "abc".
    const Row rows[] = {
        {"*", HookPhase::post_sampling(), false},
        {"*", HookPhase::stop(), false},
        {"*", {K::SessionStart, ""}, false},
        {"*", tool_phase(K::PreToolUse, "Bash"), true},
        {"Bash", tool_phase(K::PostToolUse, "Bash"), true},
        {"bash", tool_phase(K::PostToolUse, "Bash"), false},
        {"Ba*", tool_phase(K::PreToolUse, "Bash"), true},
        {"Ba?h", tool_phase(K::PreToolUse, "Bash"), true},
        {"Ba", tool_phase(K::PreToolUse, "Bash"), false},
        {"[AB]ash", tool_phase(K::PreToolUse, "Bash"), true},
        {"[!B]ash", tool_phase(K::PreToolUse, "Bash"), false},
        {"mcp__*", tool_phase(K::PostToolUseFailure, "mcp__git__log"), true},
        {"[z-a]", tool_phase(K::PreToolUse, "a"), false},
        {"a***", tool_phase(K::PreToolUse, "abc"), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hook_matcher_accepts(row.matcher, row.phase), row.accepts)
            << row.matcher << " / " << row.phase.tool_name;
    }
}

TEST(HookRegistry, SelectsByPhaseKindAndMatcherInOrder) {
    using K = HookPhase::Kind;
    HookRegistry registry;
    // The letters follow registration order, and the expected lists below rely on it. "c" shares
    // its phase with "a" and "e" but is never returned, because its "*" accepts only tools.
    registry.register_hook(HookPhase::post_sampling(), std::nullopt, std::make_shared<NamedHook>("a"));
    registry.register_hook(HookPhase::stop(), std::nullopt, std::make_shared<NamedHook>("b"));
    registry.register_hook(HookPhase::post_sampling(), "*", std::make_shared<NamedHook>("c"));
    // The tool name is left empty at registration; "Re*" is tested against the tool of the phase
    // later passed to hooks_for. So "Read" gives "d" and "f", and "Write" only "f", which has no
    // matcher.
    registry.register_hook({K::PreToolUse, ""}, "Re*", std::make_shared<NamedHook>("d"));
    registry.register_hook(HookPhase::post_sampling(), std::nullopt, std::make_shared<NamedHook>("e"));
    registry.register_hook({K::PreToolUse, ""}, std::nullopt, std::make_shared<NamedHook>("f"));

    auto names = [](const std::vector<HookPtr>& hooks) {
        std::vector<std::string> out;
        for (const auto& h : hooks) out.push_back(h->name());
        return out;
    };
    EXPECT_EQ(names(registry.hooks_for(HookPhase::post_sampling())), (std::vector<std::string>{"a", "e"}));
    EXPECT_EQ(names(registry.hooks_for(HookPhase::stop())), (std::vector<std::string>{"b"}));
    EXPECT_EQ(names(registry.hooks_for({K::PreToolUse, "Read"})), (std::vector<std::string>{"d", "f"}));
    EXPECT_EQ(names(registry.hooks_for({K::PreToolUse, "Write"})), (std::vector<std::string>{"f"}));
    // A tool name that matches elsewhere does not help when the kind differs.
    EXPECT_TRUE(registry.hooks_for({K::PostToolUse, "Read"}).empty());
}

// What runs is what the trust prompt may name: the two phases a turn runs, without a
// matcher (a matcher accepts only tools, which those phases never carry).
TEST(HookRegistry, OnlyTheTurnsPhasesRunAndNoMatcherThere) {
    using K = HookPhase::Kind;
    struct Row {
        K kind;
        std::optional<std::string> matcher;
        bool runs;
    };
    const Row rows[] = {
        {K::PostSampling, std::nullopt, true}, {K::Stop, std::nullopt, true},   {K::Stop, "*", false},
        {K::PreToolUse, std::nullopt, false},  {K::PostToolUse, "*", false},    {K::SessionStart, std::nullopt, false},
        {K::UserPromptSubmit, std::nullopt, false},
    };
    for (const auto& row : rows) {
        const HookPhase phase{row.kind, {}};
        EXPECT_EQ(HookRegistry::registration_runs(phase, row.matcher), row.runs)
            << phase.manifest_key() << " " << row.matcher.value_or("-");
        // The key written for a kind must read back as that same kind.
        EXPECT_EQ(HookPhase::from_manifest_key(phase.manifest_key())->kind, row.kind);
    }
    // This is the display_name() spelling, which must not pass for a manifest key.
    EXPECT_FALSE(HookPhase::from_manifest_key("post_sampling")) << "manifest keys are case-sensitive";
}

TEST(HookPhase, Names) {
    using K = HookPhase::Kind;
    // Display names are in snake case, while manifest keys keep the capitalised form of the
    // enumerator.
    EXPECT_EQ(HookPhase::post_sampling().display_name(), "post_sampling");
    EXPECT_EQ(HookPhase({K::PostToolUseFailure, ""}).display_name(), "post_tool_use_failure");
    EXPECT_EQ(HookPhase({K::UserPromptSubmit, ""}).manifest_key(), "UserPromptSubmit");
}

}  // namespace
}  // namespace orvik::hooks
