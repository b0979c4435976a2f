// Hook commands: the input line's bytes, feedback, warnings, time-outs, write failures and registration names.
#include "plugins/command_hook.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::plugin {
namespace {

using hooks::HookPhase;

// Session id, turn id and message count, in that order; 4 and 7 differ so that swapping the two
// would show in the expected line.
const hooks::HookContext kContext{"sess-1", 4, 7};

// Compares whole bytes: sorted keys, the escaped quotes, no spaces between tokens and a single
// line feed at the end.
TEST(CommandHook, InputLineBytes) {
    EXPECT_EQ(hook_input_line(kContext, Message::assistant("done \"now\"")),
              R"({"message":{"blocks":[{"Text":{"text":"done \"now\""}}],"role":"Assistant"},"message_count":7,)"
              R"("session_id":"sess-1","turn_id":4})"
              "\n");
}

struct Script {
    test::TempDir dir{"hook"};
    // Every call overwrites the same hook.sh, so a hook made earlier would run the newest body.
    // Run each one before making the next.
    CommandHook hook(std::string_view body, std::uint64_t timeout_ms = 30000) const {
        const auto path = dir.write("hook.sh", "#!/bin/bash\n" + std::string(body) + "\n");
        // The kernel starts the script through its #! line, which needs the execute permission.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        // The argument is the literal placeholder; the first case of RunsAndFeedsBack prints it
        // back to show that hook arguments are not expanded.
        return CommandHook(HookPhase::stop(), "plugin_p_hook_Stop_0", path.string(), {"${PLUGIN_ROOT}"}, timeout_ms);
    }
};

// Folds the three possible results, error, message and no message, into one string that a test can
// compare.
std::string outcome(const CommandHook& hook, const Message& message = Message::assistant("hi")) {
    auto result = hook.run(kContext, message, {});
    if (!result) return result.error().display();
    return *result ? "feedback: " + (*result)->text() : "none";
}

// The cases cover trimming of the feedback, a non-zero exit that still gives feedback, blank
// output, and output on stderr alone.
TEST(CommandHook, RunsAndFeedsBack) {
    Script s;
    trace::CaptureSink sink;
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {R"(cat > "$(dirname "$0")/input"; printf '  %s \n' "$1")", "feedback: ${PLUGIN_ROOT}"},
        {"cat >/dev/null; echo 'keep going'; exit 1", "feedback: keep going"},
        {"cat >/dev/null; printf ' \\n\\t '", "none"},
        {"cat >/dev/null; echo 'only an error' >&2", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(s.hook(c.body)), c.expected) << c.body;
    // The first case saved its stdin beside the script; the later ones send theirs to /dev/null,
    // so the file is still that of the first run.
    EXPECT_EQ(test::read_file(s.dir.path() / "input"), hook_input_line(kContext, Message::assistant("hi")));
    const auto warned = sink.find("hook command produced no stdout but wrote to stderr", trace::Level::Warn);
    ASSERT_TRUE(warned);
    EXPECT_EQ(*warned->field("hook"), "plugin_p_hook_Stop_0");
    EXPECT_EQ(*warned->field("stderr"), "only an error");
}

TEST(CommandHook, Failures) {
    Script s;
    EXPECT_EQ(outcome(CommandHook(HookPhase::stop(), "h", "/nonexistent/hook", {}, 1000)),
              "tool `h` failed: hook command failed to spawn: No such file or directory");
    // Changed: a timed-out hook is killed, not left running.
    const auto slow = s.hook(R"(echo $$ > "$(dirname "$0")/pid"; exec sleep 60)", 1000);
    EXPECT_EQ(outcome(slow), "tool `plugin_p_hook_Stop_0` failed: hook command timed out");
    // On a loaded machine the shell may be killed before it writes its pid.
    if (const auto pid = test::read_file(s.dir.path() / "pid"); !pid.empty()) {
        // Signal 0 delivers nothing and only tests whether the process exists. The script uses
        // exec, so the pid it wrote is that of the sleep itself, and -1 means it is gone.
        EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
    }
    // A hook that leaves before reading more than a pipe holds: the write error, and orvik lives on (SIGPIPE ignored).
    EXPECT_EQ(outcome(s.hook("exit 0"), Message::assistant(std::string(200000, 'x'))),
              "tool `plugin_p_hook_Stop_0` failed: hook stdin write failed: Broken pipe");
}

// A hook that floods its output keeps only the first MiB while it runs, and its
// feedback is cut as a shell command's output is; one that never stops is ended.
TEST(CommandHook, OutputIsBounded) {
    Script s;
    // 50 million bytes go far beyond what is kept, yet the command must be able to finish and its
    // feedback must still arrive.
    auto flood = outcome(s.hook("cat >/dev/null; yes | head -c 50000000"));
    const std::string note = "\n<truncated output after 20000 chars>";
    ASSERT_TRUE(flood.ends_with(note)) << flood.substr(0, 100);
    // "y" and the line feed are one byte each, so 20000 characters are also 20000 bytes and the
    // total size can be computed.
    EXPECT_EQ(flood.size(), std::string("feedback: ").size() + 20000 + note.size());
    const auto start = std::chrono::steady_clock::now();
    // `yes` never ends by itself, so only the limit of 1000 ms can finish this run.
    EXPECT_EQ(outcome(s.hook("cat >/dev/null; yes", 1000)), "tool `plugin_p_hook_Stop_0` failed: hook command timed out");
    // A wide margin over the one-second limit, for slow machines; it only has to show that the run
    // was ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Six definitions are declared and four registered: the "prompt" type is unknown, and so is the
// phase key post_sampling, which is not accepted as another spelling of PostSampling.
TEST(CommandHook, RegistrationNamesAndWarnings) {
    trace::CaptureSink sink;
    auto manifest = parse_plugin_manifest(R"({"name":"p","hooks":{
        "Stop":[{"hooks":[{"type":"command","command":"a"}]}],
        "PostSampling":[{"matcher":"*","hooks":[{"type":"command","command":"b"},{"type":"prompt"}]},
                        {"hooks":[{"type":"command","command":"c","args":["${PLUGIN_ROOT}"],"timeout":5}]}],
        "post_sampling":[{"hooks":[{"type":"command","command":"d"}]}],
        "PreToolUse":[{"matcher":"Read*","hooks":[{"type":"command","command":"e"}]}]}})");
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    hooks::HookRegistry registry;
    EXPECT_EQ(apply_plugin_hooks(registry, *manifest->hooks, "p"), 4u);
    std::vector<std::string> names;
    for (const auto& entry : registry.entries()) names.push_back(entry.hook->name());
    // Keys are visited in name order; the number runs across phases.
    EXPECT_EQ(names, (std::vector<std::string>{"plugin_p_hook_PostSampling_0", "plugin_p_hook_PostSampling_1",
                                               "plugin_p_hook_PreToolUse_2", "plugin_p_hook_Stop_3"}));
    const auto post = registry.hooks_for(HookPhase::post_sampling());
    ASSERT_EQ(post.size(), 1u) << "a matcher never runs outside the tool phases";
    // The hook with the matcher "*" is number 0 and is registered, but it is left out here; the
    // one without a matcher remains.
    EXPECT_EQ(post[0]->name(), "plugin_p_hook_PostSampling_1");
    // Read* matches any ending, but with its case: ReadMany fits and read does not.
    EXPECT_EQ(registry.hooks_for(HookPhase{HookPhase::Kind::PreToolUse, "ReadMany"}).size(), 1u);
    EXPECT_EQ(registry.hooks_for(HookPhase{HookPhase::Kind::PreToolUse, "read"}).size(), 0u);
    EXPECT_EQ(sink.count("unknown hook phase in plugin manifest"), 1u);
    EXPECT_EQ(sink.count("unknown hook type in plugin manifest"), 1u);
}

}  // namespace
}  // namespace orvik::plugin
