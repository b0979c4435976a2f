// AgentConfig: defaults, settings from command line and file, validation, shared copies.
#include "runtime/agent_config.hpp"

#include <gtest/gtest.h>

#include "compaction/strategy.hpp"
#include "config/file_config.hpp"
#include "executor/settings.hpp"
#include "hooks/hook.hpp"
#include "support/temp_dir.hpp"
#include "tools/arguments.hpp"

namespace orvik::runtime {
namespace {

// A relative --cwd must still let the tools accept absolute paths inside it.
TEST(AgentConfig, RelativeWorkingDirectoryAcceptsAbsoluteToolPaths) {
    test::TempDir dir;
    dir.write("a.txt", "x");
    ConfigOverrides overrides;
    overrides.cwd = std::filesystem::relative(dir.path(), std::filesystem::current_path());
    // Guards the setup: an absolute path here would let the test pass without exercising the
    // relative case.
    ASSERT_TRUE(overrides.cwd->is_relative());
    const auto settings = AgentConfig::from_settings(overrides, {}, nullptr).tool_call_settings();
    // The argument is absolute while the directory was given relative, so the file counts as
    // inside only if from_settings has anchored that directory to the current one first.
    auto file = tools::resolve_file_arg({{"file_path", (dir.path() / "a.txt").string()}}, settings.cwd);
    ASSERT_TRUE(file) << file.error().display();
    // Both sides are compared in canonical form, since the temporary directory may itself be
    // reached through a symbolic link.
    EXPECT_EQ(file->path, std::filesystem::canonical(dir.path() / "a.txt"));
}

TEST(AgentConfig, Defaults) {
    const auto c = AgentConfig::defaults();
    EXPECT_EQ(c.cwd, std::filesystem::current_path());
    EXPECT_FALSE(c.max_iterations);
    EXPECT_FALSE(c.token_budget);
    EXPECT_FALSE(c.tool_timeout_ms);
    EXPECT_FALSE(c.system_prompt);
    EXPECT_FALSE(c.prompt_assembly);
    EXPECT_EQ(c.prompt_profile, prompt::PromptProfile::Minimal);
    EXPECT_EQ(c.task_path, prompt::TaskPath::Standard);
    EXPECT_TRUE(c.validate_tool_schemas);
    EXPECT_EQ(c.tool_concurrency_limit, 10u);
    // 50 * 1024 * 1024 = 52428800, so the file limit is 50 MiB, while the two result limits below
    // count characters in round decimal numbers.
    EXPECT_EQ(c.max_file_read_bytes, 52428800u);
    EXPECT_EQ(c.max_tool_result_chars, 50000u);
    EXPECT_EQ(c.max_tool_result_total_chars, 300000u);
    EXPECT_EQ(c.retry_policy.max_retries, 3u);
    EXPECT_EQ(c.retry_policy.base_delay_ms, 500u);
    EXPECT_EQ(c.retry_policy.max_delay_ms, 10000u);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer; the same holds
    // for the strategy below.
    ASSERT_TRUE(c.hooks);
    EXPECT_TRUE(c.hooks->entries().empty());
    ASSERT_TRUE(c.compaction_strategy);
    // The strategy is held through its base interface, so its description is what exposes the
    // limits it was built with.
    EXPECT_EQ(c.compaction_strategy->description(), "SummaryCompaction { max_tokens: 800000, keep_recent: 12 }");
    EXPECT_FALSE(c.cancellation.is_cancelled());
    // One expectation covers five optional handles: a single one that is set makes the whole
    // expression true.
    EXPECT_FALSE(c.approval_handler || c.task_manager || c.memory_runtime || c.skill_registry || c.mcp_manager);
}

TEST(AgentConfig, SessionEnvironmentIsTheAllowListWithoutSecrets) {
    // The variables must be in place before from_settings and defaults() run, as both build their
    // map from the process environment.
    orvik::test::EnvGuard path("PATH", "/usr/bin");
    orvik::test::EnvGuard other("ORVIK_SOMETHING_ELSE", "x");
    orvik::test::EnvGuard key("DEEPSEEK_API_KEY", "sk-secret");
    config::FileConfig file;
    // "path" differs from "PATH" only in case, and DEEPSEEK_API_KEY is present in both sources, so
    // the row of entries covers key comparison and filtering together.
    file.env = std::map<std::string, std::string>{
        {"path", "/opt"}, {"EXTRA", "1"}, {"DEEPSEEK_API_KEY", "sk-file"}, {"GITHUB_TOKEN", "t"}};
    const auto c = AgentConfig::from_settings({}, file, nullptr);
    EXPECT_EQ(c.env.at("PATH"), "/usr/bin");
    // Names are compared with case: the file's "path" becomes a second entry and leaves the
    // inherited "PATH" alone.
    EXPECT_EQ(c.env.at("path"), "/opt");
    EXPECT_EQ(c.env.at("EXTRA"), "1");
    // An ordinary variable of the process is dropped when it is not on the allow list, whereas
    // EXTRA gets in because the file names it.
    EXPECT_FALSE(c.env.contains("ORVIK_SOMETHING_ELSE"));
    EXPECT_FALSE(c.env.contains("DEEPSEEK_API_KEY"));
    // This one comes from the file alone, so entries of the file pass through the secret filter
    // too.
    EXPECT_FALSE(c.env.contains("GITHUB_TOKEN"));
    // The guard for this key is still alive here, so the check on defaults() has something to
    // filter.
    EXPECT_FALSE(AgentConfig::defaults().env.contains("DEEPSEEK_API_KEY"));
}

TEST(AgentConfig, FromSettingsPrecedence) {
    struct Row {
        std::optional<std::uint64_t> option;
        std::optional<std::uint64_t> file;
        std::optional<std::uint64_t> expected;
    };
    // The last row shows that presence decides, not the value: an explicit 0 beats the file's 5
    // and is kept, leaving its rejection to validate().
    const Row rows[] = {{std::nullopt, std::nullopt, std::nullopt}, {std::nullopt, 5, 5}, {2, 5, 2}, {0, 5, 0}};
    for (const auto& row : rows) {
        config::FileConfig file;
        // Without a file value the agent section stays absent, so the first and third-column
        // defaults are reached through a missing section, not an empty field.
        if (row.file) file.agent = config::AgentSection{.max_iterations = row.file};
        ConfigOverrides overrides;
        overrides.max_iterations = row.option;
        EXPECT_EQ(AgentConfig::from_settings(overrides, file, nullptr).max_iterations, row.expected);
    }
    ConfigOverrides overrides;
    overrides.cwd = "relative/../dir";
    overrides.no_validate_schema = true;
    const auto c = AgentConfig::from_settings(overrides, {}, nullptr);
    // Path equality goes element by element, so this also pins that the joined path keeps its ".."
    // and is not normalised to "dir".
    EXPECT_EQ(c.cwd, std::filesystem::current_path() / "relative/../dir");
    EXPECT_FALSE(c.validate_tool_schemas);
    EXPECT_TRUE(AgentConfig::from_settings({}, {}, nullptr).validate_tool_schemas);
}

TEST(AgentConfig, Validation) {
    struct Row {
        // The lambdas capture nothing, which is what lets them convert to a plain function
        // pointer.
        void (*change)(AgentConfig&);
        std::string error;
    };
    // An empty error text marks a configuration that must validate. The last row shows that the
    // total result limit may be 0, unlike the limit per result.
    const Row rows[] = {
        {[](AgentConfig&) {}, ""},
        {[](AgentConfig& c) { c.max_iterations = 0; }, "max_iterations must be greater than 0"},
        {[](AgentConfig& c) { c.tool_concurrency_limit = 0; }, "tool_concurrency_limit must be greater than 0"},
        {[](AgentConfig& c) { c.max_file_read_bytes = 0; }, "max_file_read_bytes must be greater than 0"},
        {[](AgentConfig& c) { c.max_tool_result_chars = 0; }, "max_tool_result_chars must be greater than 0"},
        {[](AgentConfig& c) {
             // Both fields are 0, yet the error names max_tokens, which fixes the order of the
             // checks.
             c.token_budget = TokenBudget{0, 0};
         },
         "token_budget.max_tokens must be greater than 0"},
        {[](AgentConfig& c) {
             c.token_budget = TokenBudget{10, 0};
         },
         "token_budget.compact_at_tokens must be greater than 0"},
        {[](AgentConfig& c) {
             c.token_budget = TokenBudget{100, 200};
         },
         "token_budget.compact_at_tokens cannot exceed max_tokens"},
        {[](AgentConfig& c) {
             // Equality is the boundary: compacting at 100 of 100 is valid, and only a larger
             // threshold is refused.
             c.token_budget = TokenBudget{100, 100};
         },
         ""},
        {[](AgentConfig& c) { c.max_tool_result_total_chars = 0; }, ""},
    };
    for (const auto& row : rows) {
        // Each row starts from fresh defaults, so one row's broken value cannot cause the next
        // row's error.
        auto c = AgentConfig::defaults();
        row.change(c);
        auto valid = c.validate();
        if (row.error.empty()) {
            EXPECT_TRUE(valid) << valid.error().display();
        } else {
            // error() may be read only when there is no value, so a row that validates
            // unexpectedly ends the test here.
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error().display(), "configuration error: " + row.error);
        }
    }
}

TEST(AgentConfig, CopiesShareHandles) {
    auto original = AgentConfig::defaults();
    auto copy = original.clone();
    copy.max_iterations = 4;
    EXPECT_FALSE(original.max_iterations);
    // Comparing shared pointers compares addresses, so this proves one shared registry and not two
    // equal ones.
    EXPECT_EQ(copy.hooks, original.hooks);
    EXPECT_EQ(copy.compaction_strategy, original.compaction_strategy);
    // Cancelling through the copy must reach the original: the clone separates plain values such
    // as max_iterations but not the cancellation state.
    copy.cancellation.cancel();
    EXPECT_TRUE(original.cancellation.is_cancelled());
}

TEST(AgentConfig, ToolCallSettings) {
    auto c = AgentConfig::defaults();
    c.cwd = "/work";
    c.tool_timeout_ms = 1234;
    c.validate_tool_schemas = false;
    // Written straight into the map, past the filtering in from_settings, so tool_call_settings
    // has to leave the secret out itself.
    c.env["ORVIK_API_KEY"] = "secret";
    const auto s = c.tool_call_settings();
    EXPECT_EQ(s.cwd, std::filesystem::path("/work"));
    EXPECT_EQ(s.tool_timeout_ms, 1234u);
    EXPECT_FALSE(s.validate_tool_schemas);
    EXPECT_EQ(s.tool_concurrency_limit, 10u);
    EXPECT_FALSE(s.env.contains("ORVIK_API_KEY"));
}

}  // namespace
}  // namespace orvik::runtime
