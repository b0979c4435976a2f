// Golden tests for the configuration writer's text layout, and write/read round trips.
#include "config/writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/reader.hpp"

namespace orvik::config {
namespace {

// Gives the cases below the text directly. A refused config is recorded as a non-fatal failure
// with the writer's message, and the caller goes on with an empty string.
std::string write_ok(const FileConfig& config) {
    auto text = serialize_file_config(config);
    EXPECT_TRUE(text) << text.error();
    // The fallback keeps a failed result from being dereferenced. A case that expects empty text
    // still fails then, through the check above.
    return text ? *text : std::string();
}

// Pins the whole file, so separators count too: one blank line between tables, none before the
// first header or after the last value.
TEST(ConfigWriter, FirstRunSetupText) {
    FileConfig config{
        .agent = AgentSection{.provider = "deepseek",
                              .models = ModelsSection{.thinking = "deepseek-v4-pro", .fast = "deepseek-v4-flash"}},
        .env = {{{"DEEPSEEK_API_KEY", "sk-123"}}},
    };
    EXPECT_EQ(write_ok(config),
              "[agent]\n"
              "provider = \"deepseek\"\n"
              "\n"
              "[agent.models]\n"
              "thinking = \"deepseek-v4-pro\"\n"
              "fast = \"deepseek-v4-flash\"\n"
              "\n"
              "[env]\n"
              "DEEPSEEK_API_KEY = \"sk-123\"\n");
}

// Position decides meaning in TOML: a key belongs to the nearest header above it. So auto_mode,
// declared after the sections, must still be printed before the first header, and default_shell
// before [agent.models] although models is declared earlier. Billing entries come out sorted by
// key, flash before pro, and an entry without prices keeps its header because the model name
// stands nowhere else.
TEST(ConfigWriter, LayoutCases) {
    struct Case {
        const char* name;
        FileConfig config;
        std::string_view text;
    } cases[] = {
        {"nothing", {}, ""},
        {"auto_mode only", {.auto_mode = true}, "auto_mode = true\n"},
        {"auto_mode first, then tables",
         {.agent = AgentSection{.provider = "mock"}, .auto_mode = false},
         "auto_mode = false\n\n[agent]\nprovider = \"mock\"\n"},
        {"bare header for empty record", {.tui = TuiSection{}}, "[tui]\n"},
        {"empty map last", {.tui = TuiSection{TuiDensity::Compact}, .env = std::map<std::string, std::string>{}},
         "[tui]\ndensity = \"compact\"\n\n[env]\n"},
        {"no [agent] header when models is its only field",
         {.agent = AgentSection{.models = ModelsSection{.fast = "f"}}}, "[agent.models]\nfast = \"f\"\n"},
        {"plain values before sub-tables",
         {.agent = AgentSection{.model = "m",
                                .max_iterations = 40,
                                .models = ModelsSection{.thinking = "t"},
                                .default_shell = DefaultShell::PowerShell}},
         "[agent]\nmodel = \"m\"\nmax_iterations = 40\ndefault_shell = \"powershell\"\n\n[agent.models]\nthinking = "
         "\"t\"\n"},
        {"diagnostics with only github",
         {.diagnostics = DiagnosticsSection{.github = DiagnosticsGithubSection{.enabled = true, .interval_hours = 2}}},
         "[diagnostics.github]\nenabled = true\ninterval_hours = 2\n"},
        {"billing without headers of its own",
         {.billing = BillingSection{.models = {{{"deepseek-v4-pro", {}},
                                                {"deepseek-v4-flash", {0.02, 1.0, 2.0}}}}}},
         "[billing.models.deepseek-v4-flash]\ninput_cache_hit_per_million = 0.02\ninput_cache_miss_per_million = "
         "1.0\noutput_per_million = 2.0\n\n[billing.models.deepseek-v4-pro]\n"},
        {"empty billing", {.billing = BillingSection{}}, "[billing]\n"},
        {"quoted keys",
         {.approval = ApprovalSection{.policies = {{{"my tool", "ask"}}}},
          .billing = BillingSection{.models = {{{"gpt-4.1", {.output_per_million = 3.132}}}}},
          .env = {{{"", "e"}, {"A.B", "x"}}}},
         "[approval.policies]\n\"my tool\" = \"ask\"\n\n[billing.models.\"gpt-4.1\"]\noutput_per_million = "
         "3.132\n\n[env]\n\"\" = \"e\"\n\"A.B\" = \"x\"\n"},
        {"escapes",
         {.agent = AgentSection{.model = "q\"b\\s\tn\nr\rx\x01\x7f\xc3\xa9"}},
         "[agent]\nmodel = \"q\\\"b\\\\s\\tn\\nr\\rx\\u0001\\u007F\xc3\xa9\"\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_ok(c.config), c.text) << c.name;
}

// A TOML float needs a fraction or an exponent, or it would read as an integer, hence 1 gives 1.0.
// 1e21 is written out in full with .0 added, while 1e300 keeps its exponent.
TEST(ConfigWriter, FloatForms) {
    struct Case {
        double value;
        std::string_view text;
    } cases[] = {
        {0.02, "0.02"}, {0.0261, "0.0261"}, {3.132, "3.132"}, {1, "1.0"},   {2, "2.0"},
        {0, "0.0"},     {-0.0, "-0.0"},     {1e21, "1000000000000000000000.0"}, {1e-7, "0.0000001"},
        {1e300, "1e+300"}, {-2.5e-300, "-2.5e-300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& c : cases) {
        FileConfig config{.billing = BillingSection{.models = {{{"m", {.output_per_million = c.value}}}}}};
        std::string text = write_ok(config);
        EXPECT_EQ(text, "[billing.models.m]\noutput_per_million = " + std::string(c.text) + "\n") << c.text;
        auto back = parse_file_config(text);
        // Stops here on a parse failure, since the next line dereferences the result.
        ASSERT_TRUE(back) << back.error();
        double read = *back->billing->models->at("m").output_per_million;
        // NaN is unequal even to itself, so it needs its own check. Its sign is pinned only in the
        // written text, not after reading back.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(read));
        } else {
            EXPECT_EQ(read, c.value) << c.text;
            // -0.0 == 0.0 is true, so the comparison above would not notice a lost minus sign.
            EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << c.text;
        }
    }
}

// TOML integers are signed 64-bit: 9223372036854775808 is 2^63, one too many, and
// 9223372036854775807 is the largest that fits. Both sides of the limit are tried.
TEST(ConfigWriter, CountAboveLargestTomlIntegerFails) {
    FileConfig config{.agent = AgentSection{.max_iterations = 9223372036854775808u}};
    auto text = serialize_file_config(config);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "out-of-range value for u64 type");
    config.agent->max_iterations = 9223372036854775807u;
    EXPECT_EQ(write_ok(config), "[agent]\nmax_iterations = 9223372036854775807\n");
}

// 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that is cut short here. A bad
// value is reported by its dotted path, a bad key only by its table, so the message itself stays
// valid UTF-8.
TEST(ConfigWriter, TextThatIsNotUtf8Fails) {
    struct Case {
        FileConfig config;
        std::string_view message;
    } cases[] = {
        {{.env = {{{"DEEPSEEK_API_KEY", "sk-\xff"}}}}, "invalid UTF-8 in the value of env.DEEPSEEK_API_KEY"},
        {{.agent = AgentSection{.models = ModelsSection{.fast = "\xc3"}}}, "invalid UTF-8 in the value of agent.models.fast"},
        {{.env = {{{"K\xff", "v"}}}}, "invalid UTF-8 in a key of [env]"},
        {{.billing = BillingSection{.models = {{{"m\xff", {}}}}}}, "invalid UTF-8 in a key of [billing.models]"},
    };
    for (const auto& c : cases) {
        auto text = serialize_file_config(c.config);
        // error() may only be called on a failed result, so an unexpected success ends the test
        // here.
        ASSERT_FALSE(text) << c.message;
        EXPECT_EQ(text.error(), c.message);
    }
}

// The sections are filled by position, so adding or moving a field in those structs changes what
// these values mean. They include hard cases: an empty string that must not turn into an absent
// one, 0.30000000000000004, which needs all 17 digits, a key with a dot and a space, and a model
// without prices.
TEST(ConfigWriter, RoundTripsAFullConfiguration) {
    FileConfig config{
        .agent = AgentSection{"m", "deepseek", 7, ModelsSection{"t", ""}, DefaultShell::Bash},
        .approval = ApprovalSection{"deny", {{{"Bash", "allow"}, {"Write", "never"}}}},
        .billing = BillingSection{{{{"a.b c", {0.1, 0.30000000000000004, 1e300}}, {"z", {}}}}},
        .diagnostics = DiagnosticsSection{true, 30, DiagnosticsGithubSection{false, "o/r", 24, 3}},
        .tui = TuiSection{TuiDensity::Default},
        .env = {{{"DEEPSEEK_API_KEY", "sk-\"x\"\\\n"}, {"PATH", "/bin"}}},
        .auto_mode = true,
    };
    std::string text = write_ok(config);
    auto back = parse_file_config(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, config);
    // Writing what was read must give the same text again, so repeated load and save cycles do not
    // alter the file.
    EXPECT_EQ(write_ok(*back), text);
}

// The input order is not kept: max_iterations moves behind model and provider, and [tui] behind
// billing. The integer 2 is accepted as a price and returns as 2.0, and the empty [tui] survives
// as a bare header.
TEST(ConfigWriter, ReadingThenWritingPutsFieldsInDeclarationOrder) {
    auto config = parse_file_config("[agent]\nmax_iterations = 3\nprovider = \"p\"\nmodel = \"m\"\n[tui]\n"
                                    "[billing.models.x]\noutput_per_million = 2\n");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(write_ok(*config),
              "[agent]\nmodel = \"m\"\nprovider = \"p\"\nmax_iterations = 3\n\n[billing.models.x]\n"
              "output_per_million = 2.0\n\n[tui]\n");
}

}  // namespace
}  // namespace orvik::config
