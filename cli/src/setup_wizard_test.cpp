// The first-run setup: exact texts, the answers each prompt takes, the save and the provider check.
#include "setup_wizard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "config/loader.hpp"
#include "platform/console.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvik::cli::SetupResult;
using orvik::provider::ProviderKind;

// A wizard fed from a pipe, its console text captured.
struct Scripted {
    // An error when the wizard failed, an empty optional when it was cancelled, else the answers,
    // so a test checks the outer layer before the inner one.
    std::expected<std::optional<SetupResult>, orvik::cli::CliError> outcome;
    std::string text;
};

// Tests here delete and overwrite this file, so they need an environment where it is not
// somebody's real configuration. The dereference relies on there being a per-user configuration
// folder.
std::filesystem::path user_config() { return *orvik::config::default_user_config_path(); }

// Plays a whole session from one string, one answer per line. The write end is closed before the
// wizard starts, so a script that runs out of lines gives end of input instead of blocking.
Scripted run_wizard(std::string_view input, const std::filesystem::path& target = user_config()) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Nothing reads the pipe yet, so a script must fit into the pipe's buffer or this write would
    // never return.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
    ::close(fds[1]);
    orvik::platform::ConsoleInput in(fds[0]);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&buffer, &size);
    // The text stays empty here because the stream's buffer is not final until the stream is
    // closed.
    Scripted result{orvik::cli::run_setup_wizard({in, err}, target), {}};
    // Closing flushes the stream and sets `buffer` and `size`; reading them earlier could miss
    // output. The memory then belongs to the caller, hence the free below.
    std::fclose(err);
    result.text.assign(buffer, size);
    std::free(buffer);
    ::close(fds[0]);
    return result;
}

TEST(SetupWizard, DefaultsAndSaveWithTheExactTexts) {
    std::filesystem::remove(user_config());
    // An empty line takes the default: provider 1, then the key, the two default models, and yes
    // to saving.
    const Scripted run = run_wizard("\nsk-123\n\n\n");
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_TRUE(run.outcome->has_value());
    EXPECT_EQ(**run.outcome, (SetupResult{ProviderKind::DeepSeek, "sk-123", "deepseek-v4-pro", "deepseek-v4-flash"}));
    // A pipe echoes nothing, so each prompt is followed directly by the next text. The key shows
    // up only as its length, 6 for "sk-123". The save question shows the path in display form, the
    // confirmation in full.
    const std::string expected =
        "\norvik setup\nNo provider is configured yet. This short setup will choose:\n  1. Provider\n  2. API key\n"
        "  3. Models\n  4. Save preference\n\n"
        "Provider\n  [1] DeepSeek   api.deepseek.com\n\n  Select provider [1]: "
        "\nAPI key\n  Get one at: https://platform.deepseek.com/api_keys\n  Input is hidden while you type and saved "
        "only if you confirm.\n\n  API key:   API key received (6 characters)\n"
        "\nModels\n  Default routing uses two models:\n\n  Thinking  deepseek-v4-pro\n            Planning, complex "
        "reasoning, error recovery\n\n  Fast      deepseek-v4-flash\n            Tool execution, file operations, "
        "summarization\n\n  Press Enter to accept, or type 'c' to customize:   Using default dual-model setup\n"
        "\nSave\n  Store provider, models, and API key in " +
        orvik::platform::path_for_display(user_config()) +
        ".\n  The config file is "
        "restricted to your user account on Unix.\n\n  Save this setup? [Y/n]: "
        "\n  Config saved to " +
        user_config().string() + "\n";
    EXPECT_EQ(run.text, expected);
    struct stat st {};
    ASSERT_EQ(::stat(user_config().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string saved = orvik::test::read_file(user_config());
    EXPECT_NE(saved.find("provider = \"deepseek\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("DEEPSEEK_API_KEY = \"sk-123\""), std::string::npos) << saved;
}

TEST(SetupWizard, InvalidAnswersRepeatTheirPrompt) {
    std::filesystem::remove(user_config());
    // Provider: "DeepSeek" is refused (case-sensitive); models: C customises, "0" "3" "-1" "+" "two" refused.
    const Scripted run = run_wizard("DeepSeek\ndeep\n  key  \nx\nC\n0\n3\n-1\n+\ntwo\n+2\n02\nmaybe\nN\n");
    ASSERT_TRUE(run.outcome.has_value() && run.outcome->has_value()) << run.text;
    // The second answer "deep" picks the provider and the key loses its blanks. After "C", "+2"
    // and "02" both parse as 2, the fast model, so both roles get it. Declining the save still
    // returns the answers for this run.
    EXPECT_EQ(**run.outcome, (SetupResult{ProviderKind::DeepSeek, "key", "deepseek-v4-flash", "deepseek-v4-flash"}));
    // Counts occurrences, so a test can tell one repeated prompt from several.
    const auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = run.text.find(needle); at != std::string::npos; at = run.text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("  Invalid choice. Enter 1.\n"), 1u);
    EXPECT_EQ(count("  Press Enter to continue, or 'c' to customize.\n"), 1u);
    // One for each of "0", "3", "-1", "+" and "two"; the refusals leave the wizard at the same
    // model question.
    EXPECT_EQ(count("  Invalid choice. Enter 1-2.\n"), 5u);
    EXPECT_EQ(count("  Please enter Y or n.\n"), 1u);
    EXPECT_NE(run.text.find("    [1] deepseek-v4-pro \u2014 V4 Pro\n        powerful reasoning \u2022 1M ctx"),
              std::string::npos);
    EXPECT_EQ(count("Config saved"), 0u);
    EXPECT_FALSE(std::filesystem::exists(user_config()));
}

// Cancelling is a normal outcome, not an error. An empty key cancels at once, and input that ends
// at the save question cancels too, although an empty line there would mean yes.
TEST(SetupWizard, CancellationsWriteNothing) {
    const struct {
        const char* input;
        const char* last_text;
    } cases[] = {
        {"", "  Select provider [1]: "},
        {"1\n\n", "  API key cannot be empty. Setup cancelled.\n"},
        {"1\nk\n\n", "  Save this setup? [Y/n]: "},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(user_config());
        const Scripted run = run_wizard(c.input);
        ASSERT_TRUE(run.outcome.has_value()) << c.input;
        EXPECT_FALSE(run.outcome->has_value()) << c.input;
        // Matching the end of the text also proves that no further prompt was written after the
        // cancellation.
        EXPECT_TRUE(run.text.ends_with(c.last_text)) << run.text;
        EXPECT_FALSE(std::filesystem::exists(user_config()));
    }
}

TEST(SetupWizard, AStopAtAPromptCancelsWithoutWaitingForInput) {
    // Ctrl+C arrives as a stop; the pipe stays open and silent, so only the stop ends the read.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    orvik::platform::ConsoleInput in(fds[0]);
    std::stop_source interrupted;
    // Requested before the wizard starts, so the test needs no second thread or timing: the first
    // read must notice a stop that is already there.
    interrupted.request_stop();
    std::FILE* err = std::tmpfile();
    auto outcome = orvik::cli::run_setup_wizard({in, err, interrupted.get_token()}, user_config());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    std::fclose(err);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(SetupWizard, SaveKeepsTheOtherValuesOfAnExistingFileAndRefusesABrokenOne) {
    // An ofstream does not create missing folders, so the folder must exist before the file is
    // written.
    std::filesystem::create_directories(user_config().parent_path());
    { std::ofstream(user_config()) << "[agent]\nmax_iterations = 7\n\n[approval]\ndefault_policy = \"deny\"\n"; }
    ASSERT_TRUE(run_wizard("1\nk\n\ny\n").outcome.has_value());
    auto loaded = orvik::config::load_config_file(user_config());
    ASSERT_TRUE(loaded && *loaded);
    // These two values come from the file as it was, the ones after them from the wizard: the save
    // merges into the file rather than replacing its contents.
    EXPECT_EQ((*loaded)->agent->max_iterations, 7u);
    EXPECT_EQ((*loaded)->approval->default_policy, "deny");
    EXPECT_EQ((*loaded)->agent->provider, "deepseek");
    EXPECT_EQ((*loaded)->agent->models->fast, "deepseek-v4-flash");

    { std::ofstream(user_config()) << "[agent\nbroken"; }
    const Scripted broken = run_wizard("1\nk\n\ny\n");
    // All the questions were answered, yet the failed save makes the whole outcome an error, and
    // the unparsable file keeps its bytes.
    ASSERT_FALSE(broken.outcome.has_value());
    EXPECT_EQ(orvik::test::read_file(user_config()), "[agent\nbroken");
    std::filesystem::remove(user_config());
}

TEST(ProviderCheck, ChosenProvidersSkipTheWizardAndAPipeGetsTheHint) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The pipe is no terminal, and its open write end means that an unexpected read would hang the
    // test instead of passing as a cancellation.
    orvik::platform::ConsoleInput in(fds[0]);
    const orvik::cli::SetupConsole console{in, stderr};
    // A provider set in the developer's environment would count as chosen and hide the hint case
    // below.
    orvik::test::EnvGuard no_env("ORVIK_PROVIDER", std::nullopt);

    orvik::cli::SharedOptions with_option;
    with_option.provider = ProviderKind::Mock;
    const auto chosen = [](const auto& check) {
        return check && std::holds_alternative<orvik::cli::ProviderChosen>(*check);
    };
    EXPECT_TRUE(chosen(orvik::cli::ensure_provider_configured(with_option, {}, console)));

    orvik::config::FileConfig named;
    // Naming a provider is enough for this check; whether the name is known does not matter here.
    named.agent.emplace().provider = "nonsense";
    EXPECT_TRUE(chosen(orvik::cli::ensure_provider_configured({}, named, console)));

    // Nothing names a provider and there is no terminal to ask on, so the result is the error
    // whose message tells how to configure one.
    const auto hint = orvik::cli::ensure_provider_configured({}, {}, console);
    ASSERT_FALSE(hint.has_value());
    EXPECT_NE(hint.error().message.find("or create " + orvik::platform::path_for_display(user_config()) + " with:"),
              std::string::npos)
        << hint.error().message;
    {
        // Overrides the outer guard inside this block: with neither option nor configuration, the
        // variable alone makes the provider chosen.
        orvik::test::EnvGuard empty("ORVIK_PROVIDER", "");
        EXPECT_TRUE(chosen(orvik::cli::ensure_provider_configured({}, {}, console)));
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// Both texts name the file the answers really go to, the home folder shown as "~".
TEST(SetupWizard, TheTextsNameTheRealTarget) {
    // One folder becomes the home and the other lies outside it, so the cases show that only paths
    // under the home are shortened to "~".
    orvik::test::TempDir home;
    orvik::test::TempDir elsewhere;
    orvik::test::EnvGuard home_env("HOME", home.path().string());
    const struct {
        const char* name;
        std::optional<std::string> xdg;
        // Stands for --config, which wins over XDG_CONFIG_HOME: the last case sets both and
        // expects the option's file.
        std::optional<std::filesystem::path> option;
        std::string shown;
    } cases[] = {
        {"home", std::nullopt, std::nullopt, "~/.config/orvik/config.toml"},
        {"xdg_in_home", (home.path() / "xdg").string(), std::nullopt, "~/xdg/orvik/config.toml"},
        {"xdg_elsewhere", elsewhere.path().string(), std::nullopt, (elsewhere.path() / "orvik/config.toml").string()},
        {"config_option", elsewhere.path().string(), home.path() / "mine.toml", "~/mine.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be in place before the target is worked out, since the folder depends on it.
        orvik::test::EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
        orvik::cli::SharedOptions options;
        options.config = c.option;
        const auto target = orvik::cli::user_config_target(options);
        ASSERT_TRUE(target);
        const std::string hint = orvik::cli::no_provider_message(target);
        EXPECT_NE(hint.find("\nor create " + c.shown + " with:\n"), std::string::npos) << hint;
        if (std::string_view(c.name) == "home") {
            // Only this case has a fixed path; in others the length could vary with the temporary
            // folder's name.
            EXPECT_EQ(hint.size(), 219u) << "the usual text, byte for byte";
        }

        // The test creates no parent folders for the target, so the save has to do it.
        const Scripted run = run_wizard("\nsk-1\n\ny\n", *target);
        ASSERT_TRUE(run.outcome.has_value() && run.outcome->has_value()) << run.text;
        EXPECT_NE(run.text.find("Store provider, models, and API key in " + c.shown + ".\n"), std::string::npos)
            << run.text;
        const std::string saved = orvik::test::read_file(*target);
        EXPECT_NE(saved.find("DEEPSEEK_API_KEY = \"sk-1\""), std::string::npos) << saved;
    }
}

}  // namespace
