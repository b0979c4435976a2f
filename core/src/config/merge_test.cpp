// Tests for merging the user and project configurations.
#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "config/reader.hpp"

namespace orvik::config {
namespace {

// Feeds pairs of TOML texts through the real parser and merge_config and compares the result with
// the parse of a third text. Equality goes field by field and tells an absent section from an
// empty one, so an expected text must spell out a header such as [agent] even when no key is left
// under it. A text that does not parse fails the test, but an empty configuration is returned so
// that the remaining cases still run.
FileConfig parse(std::string_view text) {
    auto config = parse_file_config(text);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result. ASSERT_TRUE could not be used here, as it needs a function returning void.
    EXPECT_TRUE(config) << config.error();
    return config ? *config : FileConfig{};
}

// An empty text still counts as a present file without settings; a missing file is nullopt, which
// only the first test passes.
FileConfig merge_texts(std::string_view user, std::string_view project) {
    return merge_config(parse(user), parse(project));
}

TEST(MergeConfig, NoFilesGiveNothing) {
    EXPECT_EQ(merge_config(std::nullopt, std::nullopt), FileConfig{});
    auto user = parse("[agent]\nmodel = \"u\"\n");
    // With one side missing the other must come through unchanged, whichever side it is.
    EXPECT_EQ(merge_config(user, std::nullopt), user);
    EXPECT_EQ(merge_config(std::nullopt, user), user);
}

TEST(MergeConfig, KeyByKeyCases) {
    // In the billing case, model m has hit 1 and miss 2 from the user, miss 5 and output 9 from
    // the project, and ends with 1, 5 and 9. Model p is added without a price and u is kept. In
    // "nor raise the default cap" the project's 9 is not below the default of 4, so the key is
    // dropped, but the project's [agent] section stays, empty.
    struct Case {
        const char* name;
        std::string_view user;
        std::string_view project;
        // The expected configuration as TOML text. It is parsed before the comparison, so the
        // order of keys and 1 against 1.0 for a price make no difference.
        std::string_view merged;
    } cases[] = {
        {"project model wins", "[agent]\nmodel = \"u\"\nprovider = \"p\"\n", "[agent]\nmodel = \"m\"\n",
         "[agent]\nmodel = \"m\"\nprovider = \"p\"\n"},
        {"user model kept", "[agent]\nmodel = \"u\"\n", "[agent]\nmax_iterations = 3\n",
         "[agent]\nmodel = \"u\"\nmax_iterations = 3\n"},
        {"models table whole", "[agent.models]\nthinking = \"t\"\nfast = \"f\"\n", "[agent.models]\nthinking = \"p\"\n",
         "[agent.models]\nthinking = \"p\"\n"},
        {"user models kept when project agent has none", "[agent.models]\nfast = \"f\"\n",
         "[agent]\ndefault_shell = \"bash\"\n", "[agent]\ndefault_shell = \"bash\"\n\n[agent.models]\nfast = \"f\"\n"},
        {"policies table whole", "[approval.policies]\nBash = \"allow\"\n", "[approval.policies]\nWrite = \"deny\"\n",
         "[approval.policies]\nWrite = \"deny\"\n"},
        {"empty project approval keeps user keys", "[approval]\ndefault_policy = \"deny\"\n", "[approval]\n",
         "[approval]\ndefault_policy = \"deny\"\n"},
        {"env union, project wins", "[env]\nA = \"1\"\nB = \"2\"\n", "[env]\nB = \"3\"\n",
         "[env]\nA = \"1\"\nB = \"3\"\n"},
        {"billing by model and price",
         "[billing.models.m]\ninput_cache_hit_per_million = 1\ninput_cache_miss_per_million = 2\n"
         "[billing.models.u]\noutput_per_million = 4\n",
         "[billing.models.m]\ninput_cache_miss_per_million = 5\noutput_per_million = 9\n"
         "[billing.models.p]\n",
         "[billing.models.m]\ninput_cache_hit_per_million = 1.0\ninput_cache_miss_per_million = 5.0\n"
         "output_per_million = 9.0\n\n[billing.models.p]\n\n[billing.models.u]\noutput_per_million = 4.0\n"},
        {"billing models from one side", "[billing]\n", "[billing.models.p]\noutput_per_million = 1\n",
         "[billing.models.p]\noutput_per_million = 1.0\n"},
        {"github key by key",
         "[diagnostics.github]\nenabled = true\nrepository = \"o/r\"\n", "[diagnostics.github]\ninterval_hours = 1\n",
         "[diagnostics.github]\nenabled = true\nrepository = \"o/r\"\ninterval_hours = 1\n"},
        {"github from one side, diagnostics keys project wins",
         "[diagnostics]\nenabled = true\nretention_days = 5\n[diagnostics.github]\nmin_occurrences = 2\n",
         "[diagnostics]\nenabled = false\n",
         "[diagnostics]\nenabled = false\nretention_days = 5\n\n[diagnostics.github]\nmin_occurrences = 2\n"},
        {"a project cannot turn diagnostics on", "[diagnostics]\nenabled = false\n", "[diagnostics]\nenabled = true\n",
         "[diagnostics]\nenabled = false\n"},
        {"tui without density keeps the user's", "[tui]\ndensity = \"spacious\"\n", "[tui]\n",
         "[tui]\ndensity = \"spacious\"\n"},
        {"a project lowers the browser cap", "[agent]\nbrowser_session_limit = 4\n",
         "[agent]\nbrowser_session_limit = 2\n", "[agent]\nbrowser_session_limit = 2\n"},
        {"a project cannot raise the browser cap", "[agent]\nbrowser_session_limit = 3\n",
         "[agent]\nbrowser_session_limit = 9\n", "[agent]\nbrowser_session_limit = 3\n"},
        {"nor raise the default cap", "[tui]\n", "[agent]\nbrowser_session_limit = 9\n", "[agent]\n\n[tui]\n"},
        {"but lower it", "", "[agent]\nbrowser_session_limit = 1\n", "[agent]\nbrowser_session_limit = 1\n"},
        {"auto_mode project wins", "auto_mode = true\n", "auto_mode = false\n", "auto_mode = false\n"},
        {"auto_mode user kept", "auto_mode = true\n", "[tui]\n", "auto_mode = true\n\n[tui]\n"},
        {"section in one file whole", "[agent]\nmodel = \"u\"\n", "[tui]\ndensity = \"compact\"\n",
         "[agent]\nmodel = \"u\"\n\n[tui]\ndensity = \"compact\"\n"},
    };
    // Expectations do not stop the loop, so one run reports each failing case by its name.
    for (const auto& c : cases) EXPECT_EQ(merge_texts(c.user, c.project), parse(c.merged)) << c.name;
}

TEST(MergeConfig, EmptySectionInOneFileStaysPresent) {
    // The section has no keys, yet it is present in the project's file, so it is taken whole like
    // a filled one.
    auto merged = merge_texts("", "[agent]\n");
    // An empty optional never equals a value, so this also checks that the section is present.
    EXPECT_EQ(merged.agent, AgentSection{});
    // A section in neither file stays absent and does not turn into an empty one.
    EXPECT_FALSE(merged.tui);
}

}  // namespace
}  // namespace orvik::config
