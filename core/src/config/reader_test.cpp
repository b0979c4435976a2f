// Tests for reading configuration TOML: types, absent vs empty sections, rejected values.
#include "config/reader.hpp"

#include <gtest/gtest.h>

namespace orvik::config {
namespace {

// Feeds short TOML texts to parse_file_config and compares either the whole FileConfig or the
// error message. read_ok serves the accepting tests: it records a failure with the parser's
// message and returns an empty config so the test can go on. The rejecting tests call
// parse_file_config directly and read error(). Together they fix which values are set, how absent
// and empty sections differ, and the wording and position of messages.
FileConfig read_ok(std::string_view text) {
    auto config = parse_file_config(text);
    EXPECT_TRUE(config) << config.error();
    return config ? *config : FileConfig{};
}

TEST(ConfigReader, EmptyCommentsAndUnknownKeysSetNothing) {
    // Covers empty input, a lone comment, an unknown section, and unknown keys both at the top
    // level and inside a known section.
    for (std::string_view text : {"", "# only a comment\n\n", "[ui]\ntheme = 3\n", "future = [1, 2]\n[agent]\nx = {}\n"}) {
        auto config = read_ok(text);
        if (text.find("[agent]") != std::string_view::npos) {
            // The unknown x is skipped, but the agent header itself makes the section present with
            // nothing set.
            EXPECT_EQ(config, (FileConfig{.agent = AgentSection{}})) << text;
        } else {
            EXPECT_EQ(config, FileConfig{}) << text;
        }
    }
}

TEST(ConfigReader, ReadsEveryKey) {
    // Gives each key a value that differs from unset, so a key the reader skipped would show up in
    // the comparison. The model name under billing is quoted because its dot would otherwise split
    // it into two keys.
    auto config = read_ok(R"(
auto_mode = true
[agent]
max_iterations = 40
model = "m"
provider = "deepseek"
default_shell = "bash"
sandbox_data_limit_mb = 2048
browser_session_limit = 6
provider_wait_limit_secs = 120
[agent.models]
thinking = "t"
fast = "f"
[approval]
default_policy = "ask"
policies = { Bash = "allow" }
[billing.models."deepseek-v4.1"]
input_cache_hit_per_million = 0.02
input_cache_miss_per_million = 1
output_per_million = 2.5
[diagnostics]
enabled = false
retention_days = 7
[diagnostics.github]
enabled = true
repository = "o/r"
interval_hours = 1
min_occurrences = 0
[tui]
density = "spacious"
[env]
A = "1"
)");
    // The cache miss price is written as the integer 1 and expected as 1.0; min_occurrences is 0,
    // which must read as a set value and not as absent.
    FileConfig expected{
        .agent = AgentSection{.model = "m",
                              .provider = "deepseek",
                              .max_iterations = 40,
                              .models = ModelsSection{.thinking = "t", .fast = "f"},
                              .default_shell = DefaultShell::Bash,
                              .sandbox_data_limit_mb = 2048,
                              .browser_session_limit = 6,
                              .provider_wait_limit_secs = 120},
        .approval = ApprovalSection{.default_policy = "ask", .policies = {{{"Bash", "allow"}}}},
        .billing = BillingSection{.models = {{{"deepseek-v4.1", BillingModelPricing{0.02, 1.0, 2.5}}}}},
        .diagnostics = DiagnosticsSection{.enabled = false,
                                          .retention_days = 7,
                                          .github = DiagnosticsGithubSection{true, "o/r", 1, 0}},
        .tui = TuiSection{TuiDensity::Spacious},
        .env = {{{"A", "1"}}},
        .auto_mode = true,
    };
    EXPECT_EQ(config, expected);
}

TEST(ConfigReader, AbsentSectionDiffersFromEmptyOne) {
    // Compares an optional with a plain section, so it holds if the section is present and all its
    // fields are unset.
    EXPECT_EQ(read_ok("[agent]\n").agent, AgentSection{});
    EXPECT_FALSE(read_ok("[tui]\n").agent.has_value());
    // In TOML the header agent.models also creates the agent table, so both levels are present and
    // empty.
    auto models_only = read_ok("[agent.models]\n");
    EXPECT_EQ(models_only.agent, (AgentSection{.models = ModelsSection{}}));
    // The map must be engaged and empty; an unset env would not compare equal.
    EXPECT_EQ(read_ok("[env]\n").env, (std::map<std::string, std::string>{}));
    // A model entry without prices is kept, with each price unset.
    EXPECT_EQ(read_ok("[billing.models.x]\n").billing,
              (BillingSection{.models = {{{"x", BillingModelPricing{}}}}}));
}

TEST(ConfigReader, IntegerPriceReadsAsFloatAndOtherPricesStayUnset) {
    auto config = read_ok("[billing.models.m]\noutput_per_million = 2\n");
    // The chained dereferences rely on the text above having both the section and the entry; at()
    // throws if the model name is missing.
    const auto& p = config.billing->models->at("m");
    EXPECT_EQ(p.output_per_million, 2.0);
    EXPECT_FALSE(p.input_cache_hit_per_million);
    EXPECT_FALSE(p.input_cache_miss_per_million);
}

TEST(ConfigReader, EnumerationsAreExactLowerCase) {
    EXPECT_EQ(read_ok("[tui]\ndensity = \"compact\"\n").tui->density, TuiDensity::Compact);
    EXPECT_EQ(read_ok("[tui]\ndensity = \"default\"\n").tui->density, TuiDensity::Default);
    // The accepted spelling is one lower-case word, not the enumerator's PowerShell.
    EXPECT_EQ(read_ok("[agent]\ndefault_shell = \"powershell\"\n").agent->default_shell, DefaultShell::PowerShell);
}

TEST(ConfigReader, RejectedValuesNameKeyPositionAndExpectation) {
    // Each message is compared in full, so a change of wording, path or position shows here.
    // Columns count from 1 and point at the value: in model = 5 the digit stands at column 9.
    // Nested keys are given with their dotted path, and a key that itself holds a dot keeps its
    // quotes.
    struct Case {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"agent = \"x\"\n", "key agent at line 1, column 9: invalid type: string, expected struct AgentSection"},
        {"[agent]\nmodels = 3\n",
         "key agent.models at line 2, column 10: invalid type: integer, expected struct ModelsSection"},
        {"approval = 1\n", "key approval at line 1, column 12: invalid type: integer, expected struct ApprovalSection"},
        {"billing = true\n", "key billing at line 1, column 11: invalid type: boolean, expected struct BillingSection"},
        {"[billing.models]\nm = 1\n",
         "key billing.models.m at line 2, column 5: invalid type: integer, expected struct BillingModelPricing"},
        {"diagnostics = []\n",
         "key diagnostics at line 1, column 15: invalid type: array, expected struct DiagnosticsSection"},
        {"[diagnostics]\ngithub = \"yes\"\n",
         "key diagnostics.github at line 2, column 10: invalid type: string, expected struct DiagnosticsGithubSection"},
        {"tui = 2.5\n", "key tui at line 1, column 7: invalid type: float, expected struct TuiSection"},
        {"[agent]\nmax_iterations = -1\n",
         "key agent.max_iterations at line 2, column 18: invalid value: integer -1, expected a non-negative integer (u64)"},
        {"[agent]\nmax_iterations = 2.5\n",
         "key agent.max_iterations at line 2, column 18: invalid type: float, expected a non-negative integer (u64)"},
        {"[diagnostics.github]\nmin_occurrences = \"3\"\n",
         "key diagnostics.github.min_occurrences at line 2, column 19: invalid type: string, expected a non-negative "
         "integer (u64)"},
        {"[tui]\ndensity = \"Compact\"\n",
         "key tui.density at line 2, column 11: unknown variant \"Compact\", expected \"compact\", \"default\" or "
         "\"spacious\""},
        {"[agent]\ndefault_shell = \"cmd\"\n",
         "key agent.default_shell at line 2, column 17: unknown variant \"cmd\", expected \"bash\" or \"powershell\""},
        {"[agent]\nmodel = 5\n", "key agent.model at line 2, column 9: invalid type: integer, expected a string"},
        {"auto_mode = \"yes\"\n", "key auto_mode at line 1, column 13: invalid type: string, expected a boolean"},
        {"env = \"A=1\"\n", "key env at line 1, column 7: invalid type: string, expected a table of strings"},
        {"[env]\nA = 1\n", "key env.A at line 2, column 5: invalid type: integer, expected a string"},
        {"[env]\n\"a.b\" = 1\n", "key env.\"a.b\" at line 2, column 9: invalid type: integer, expected a string"},
        {"[approval.policies]\nBash = true\n",
         "key approval.policies.Bash at line 2, column 8: invalid type: boolean, expected a string"},
        {"[billing.models.m]\noutput_per_million = \"2\"\n",
         "key billing.models.m.output_per_million at line 2, column 22: invalid type: string, expected a number (f64)"},
        {"[diagnostics]\nenabled = 1979-05-27\n",
         "key diagnostics.enabled at line 2, column 11: invalid type: date, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto config = parse_file_config(c.text);
        // ASSERT rather than EXPECT, since calling error() on a successful result is undefined
        // behaviour; it ends the whole test, so later cases are not tried.
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error(), c.message) << c.text;
    }
}

TEST(ConfigReader, SyntaxErrorsAndDuplicateKeysFail) {
    // In order: a repeated key, a repeated table header, an unclosed inline table, an unclosed
    // string, and an integer too large for 64 bits.
    for (std::string_view text : {"[agent]\nmodel = \"a\"\nmodel = \"b\"\n", "[agent]\n[agent]\n", "agent = {\n",
                                  "[agent]\nmodel = \"unterminated\n", "a = 99999999999999999999\n"}) {
        auto config = parse_file_config(text);
        ASSERT_FALSE(config) << text;
        // Just the prefix is checked, because the rest of the message holds a position and a
        // description that come from the parser.
        EXPECT_TRUE(config.error().starts_with("TOML parse error at line ")) << config.error();
    }
}

TEST(ConfigReader, FirstBadValueFailsEvenWhenOthersAreFine) {
    // The agent section is read first and is fine, yet the bad density leaves no config at all
    // rather than a partial one.
    auto config = parse_file_config("[agent]\nmodel = \"ok\"\n[tui]\ndensity = \"huge\"\n");
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with("key tui.density")) << config.error();
}

TEST(ConfigReader, ZeroIterationsAndLargestIntegerPass) {
    // Zero passes because count refuses negative numbers alone.
    EXPECT_EQ(read_ok("[agent]\nmax_iterations = 0\n").agent->max_iterations, 0u);
    // This is 2^63 - 1, the largest signed 64-bit integer; it must come through the conversion to
    // unsigned unchanged.
    EXPECT_EQ(read_ok("[diagnostics]\nretention_days = 9223372036854775807\n").diagnostics->retention_days,
              9223372036854775807u);
}

}  // namespace
}  // namespace orvik::config
