// Tests of the command-line parser: accepted lines, usage errors, environment fallbacks, help and version.
#include "command_line.hpp"

#include "command_definition.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace orvik::cli {
namespace {

using Env = std::map<std::string, std::string>;

// Runs the parser against a made-up environment, so the real one has no say in a test. A name
// missing from `env` comes back as nullopt, which means unset; a name mapped to an empty string
// would still count as set.
ParseOutcome parse(std::vector<std::string> args, Env env = {}) {
    return parse_command_line(args, [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Unwraps a successful parse. On a ParseExit it records a failure and returns an empty Cli,
// because ADD_FAILURE does not stop the test: the caller's comparisons still run, and std::get is
// not reached with the wrong alternative.
Cli parsed(std::vector<std::string> args, Env env = {}) {
    auto outcome = parse(args, std::move(env));
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->err;
        return {};
    }
    return std::get<Cli>(outcome);
}

// Counterpart of parsed() for lines that should end the process. The fallback ParseExit has status
// 0 and empty texts, so a check for status 0 would pass on it; the recorded failure is what fails
// the test.
ParseExit exited(std::vector<std::string> args, Env env = {}) {
    auto outcome = parse(args, std::move(env));
    if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
    ADD_FAILURE() << "parse did not end the process";
    return {};
}

// Checks the option and subcommand tables themselves, without parsing. insert().second is false
// for a name already in the set, so a duplicate shows up at its second appearance.
TEST(CommandDefinition, NamesAreUniqueAndEveryValueOptionHasAValueName) {
    std::set<std::string_view> longs, envs;
    std::set<char> shorts;
    for (const auto& option : options()) {
        EXPECT_TRUE(longs.insert(option.long_name).second) << option.long_name;
        // A zero short_name means the option has no short form; such options must stay out of the
        // uniqueness check or two of them would clash.
        if (option.short_name) {
            EXPECT_TRUE(shorts.insert(option.short_name).second) << option.short_name;
        }
        if (!option.env.empty()) {
            EXPECT_TRUE(envs.insert(option.env).second) << option.env;
        }
        // Compares two bools, so it fails both ways: for a value option without a value_name and
        // for a flag that has one.
        EXPECT_EQ(option.takes_value(), !option.value_name.empty()) << option.long_name;
        // The bash, elvish and fish generators offer choices for the Choice kind alone, so a list
        // on another kind would go unoffered.
        EXPECT_EQ(option.kind == ValueKind::Choice, !option.choices.empty()) << option.long_name;
        EXPECT_FALSE(option.help.empty()) << option.long_name;
    }
    std::set<std::string_view> names;
    for (const auto& sub : subcommands()) EXPECT_TRUE(names.insert(sub.name).second) << sub.name;
}

enum class Mode { OneShot, Chat, Serve, Completion };

// A subcommand decides the mode even if prompt words came before it. Without one the joined prompt
// decides. The Completion return needs no test because CompletionCommand is the one alternative
// left in the variant.
Mode mode_of(const Cli& cli) {
    if (cli.command) {
        if (std::holds_alternative<ChatCommand>(*cli.command)) return Mode::Chat;
        if (std::holds_alternative<ServeCommand>(*cli.command)) return Mode::Serve;
        return Mode::Completion;
    }
    const std::string joined = joined_prompt(cli);
    // Blank means empty or made of spaces and tabs: the argument "   " gives npos and so Chat. A
    // newline is not in the set, so a prompt of one newline would be OneShot.
    return joined.find_first_not_of(" \t") == std::string::npos ? Mode::Chat : Mode::OneShot;
}

struct ModeCase {
    std::vector<std::string> args;
    Mode mode;
    std::string prompt;
};

// In `fix chat` the second word continues the prompt; in `fix -q chat` the flag ends the run of
// words, so chat is a subcommand again. After `--` the words are prompt text, and the word after
// --model is its value even if it spells a subcommand: `--model serve hello` is a one-shot prompt
// "hello".
TEST(CommandLine, SubcommandsBeginOnlyWhereANewArgumentBegins) {
    const ModeCase cases[] = {
        {{}, Mode::Chat, ""},
        {{"   "}, Mode::Chat, "   "},
        {{"fix", "the", "tests"}, Mode::OneShot, "fix the tests"},
        {{"fix", "chat"}, Mode::OneShot, "fix chat"},
        {{"fix", "-q", "chat"}, Mode::Chat, "fix"},
        {{"--", "chat"}, Mode::OneShot, "chat"},
        {{"--", "-q", "--model"}, Mode::OneShot, "-q --model"},
        {{"--model", "chat"}, Mode::Chat, ""},
        {{"--model", "serve", "hello"}, Mode::OneShot, "hello"},
        {{"--model", "m", "serve"}, Mode::Serve, ""},
        {{"  lead", "-", "x "}, Mode::OneShot, "  lead - x "},
        {{"completion", "zsh"}, Mode::Completion, ""},
    };
    for (const auto& c : cases) {
        const Cli cli = parsed(c.args);
        EXPECT_EQ(mode_of(cli), c.mode) << testing::PrintToString(c.args);
        // Spaces inside the words must survive: "  lead", "-" and "x " give "  lead - x ", where
        // the lone dash is an ordinary word and not an option.
        EXPECT_EQ(joined_prompt(cli), c.prompt) << testing::PrintToString(c.args);
    }
}

// Mixes the accepted spellings: a value as the next word, a value after `=`, and the flags -q and
// -v bundled in one word. `+7` shows that the number may have a leading plus sign.
TEST(CommandLine, FillsEveryOptionFromItsSpellings) {
    const Cli cli = parsed({"--provider", "mock", "--model=m1", "--thinking-model", "t", "--fast-model=f",
                            "--api-key", "k", "--cwd", "/w", "--max-iterations", "+7", "--no-validate-schema", "-qv",
                            "--config", "c.toml", "do", "it"});
    const SharedOptions& o = cli.shared;
    EXPECT_EQ(o.provider, provider::ProviderKind::Mock);
    EXPECT_EQ(o.model, "m1");
    EXPECT_EQ(o.thinking_model, "t");
    EXPECT_EQ(o.fast_model, "f");
    EXPECT_EQ(o.api_key, "k");
    EXPECT_EQ(o.cwd, std::filesystem::path("/w"));
    EXPECT_EQ(o.max_iterations, 7u);
    EXPECT_TRUE(o.no_validate_schema && o.quiet && o.verbose);
    EXPECT_EQ(o.config, std::filesystem::path("c.toml"));
    EXPECT_EQ(cli.prompt, (std::vector<std::string>{"do", "it"}));
}

// Unlike --model, which is refused after `serve`, --config may follow a subcommand. For
// `completion` it may even stand between the subcommand and its shell argument.
TEST(CommandLine, ConfigIsAcceptedOnBothSidesOfTheSubcommand) {
    for (const auto& args : {std::vector<std::string>{"chat", "--config", "c.toml"},
                             std::vector<std::string>{"--config=c.toml", "chat"},
                             std::vector<std::string>{"completion", "--config", "c.toml", "bash"}}) {
        EXPECT_EQ(parsed(args).shared.config, std::filesystem::path("c.toml")) << testing::PrintToString(args);
    }
    // Given once on each side, the two do not clash as a repeated --model does; the one after the
    // subcommand wins, so b replaces a.
    EXPECT_EQ(parsed({"--config", "a", "chat", "--config", "b"}).shared.config, std::filesystem::path("b"));
}

// Zero is valid, and 18446744073709551615 is 2^64 - 1, the largest uint64_t; one more must give
// the overflow message and not wrap to 0. A plus sign needs a digit after it.
TEST(CommandLine, MaxIterationsIsAStrictUnsignedInteger) {
    EXPECT_EQ(parsed({"--max-iterations", "0"}).shared.max_iterations, 0u);
    EXPECT_EQ(parsed({"--max-iterations=18446744073709551615"}).shared.max_iterations, 18446744073709551615ull);
    const std::pair<std::string, std::string> rejected[] = {
        {"--max-iterations=-1", "invalid digit found in string"},
        {"--max-iterations=5.0", "invalid digit found in string"},
        {"--max-iterations= 5", "invalid digit found in string"},
        {"--max-iterations=+", "invalid digit found in string"},
        {"--max-iterations=", "cannot parse integer from empty string"},
        {"--max-iterations=18446744073709551616", "number too large to fit in target type"},
    };
    for (const auto& [arg, reason] : rejected) {
        const ParseExit exit = exited({arg});
        EXPECT_EQ(exit.status, 2) << arg;
        EXPECT_NE(exit.err.find("'--max-iterations <MAX_ITERATIONS>': " + reason), std::string::npos) << exit.err;
    }
    // As a separate word a negative number is still the option's value; a flag is not.
    const ParseExit separate = exited({"--max-iterations", "-1"});
    EXPECT_EQ(separate.status, 2);
    EXPECT_NE(separate.err.find("invalid value '-1' for '--max-iterations <MAX_ITERATIONS>': invalid digit found in "
                                "string"),
              std::string::npos)
        << separate.err;
    // Here -q is read as an option of its own, so the error is the missing value and not an
    // invalid digit.
    EXPECT_NE(exited({"--max-iterations", "-q"}).err.find("a value is required for '--max-iterations"),
              std::string::npos);
}

struct UsageCase {
    std::vector<std::string> args;
    std::string message;
};

// A value after `=` is refused for a flag even if empty, as in `--version=`. Choices match by
// exact case, so PowerShell is not powershell. The last two cases hold bytes that are not UTF-8:
// 0xff cannot occur in it, and 0xc0 0xaf is an overlong form.
TEST(CommandLine, UsageErrorsGoToStderrWithUsageAndHint) {
    const UsageCase cases[] = {
        {{"chat", "fix"}, "error: unexpected argument 'fix' found"},
        {{"serve", "--model", "m"}, "error: unexpected argument '--model' found"},
        {{"chat", "-V"}, "error: unexpected argument '-V' found"},
        {{"--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"--modle", "x"}, "tip: a similar argument exists: '--model'"},
        {{"-x"}, "error: unexpected argument '-x' found"},
        {{"-q", "-q"}, "error: the argument '--quiet' cannot be used multiple times"},
        {{"--model", "a", "--model=b"}, "error: the argument '--model <MODEL>' cannot be used multiple times"},
        {{"--quiet=yes"}, "error: unexpected value 'yes' for '--quiet' found; no more were expected"},
        {{"--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected"},
        {{"--version="}, "error: unexpected value '' for '--version' found; no more were expected"},
        {{"--model"}, "error: a value is required for '--model <MODEL>' but none was supplied"},
        {{"--provider", "openai"},
         "error: invalid value 'openai' for '--provider <PROVIDER>'\n  [possible values: deepseek, mock]"},
        {{"completion"}, "error: the following required arguments were not provided:\n  <SHELL>"},
        {{"completion", "PowerShell"},
         "error: invalid value 'PowerShell' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"},
        {{"completion", "bash", "zsh"}, "error: unexpected argument 'zsh' found"},
        {{"help", "nothing"}, "error: unrecognized subcommand 'nothing'"},
        {{"--model", "bad\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"word\xc0\xaf"}, "error: invalid UTF-8 was detected in one or more arguments"},
    };
    for (const auto& c : cases) {
        const ParseExit exit = exited(c.args);
        EXPECT_EQ(exit.status, 2) << testing::PrintToString(c.args);
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("\n\nUsage: orvik"), std::string::npos) << exit.err;
        EXPECT_TRUE(exit.err.ends_with("\n\nFor more information, try '--help'.\n")) << exit.err;
    }
}

// Compares one error in full, which fixes the order of message, usage and hint as well as the
// blank lines between them.
TEST(CommandLine, UsageErrorShowsTheUsageOfTheCommandBeingParsed) {
    EXPECT_EQ(exited({"--bogus"}).err,
              "error: unexpected argument '--bogus' found\n\n"
              "Usage: orvik [OPTIONS] [PROMPT]\n       orvik [OPTIONS] <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    EXPECT_NE(exited({"completion"}).err.find("Usage: orvik completion [OPTIONS] <SHELL>\n"), std::string::npos);
}

// Paths are exempt from the UTF-8 rule that rejects `--model` with a 0xff byte, whether they come
// from an argument or a variable. In the literal, the `\xfe` escape stops at the dot because a dot
// is not a hex digit.
TEST(CommandLine, PathValuesMayHoldAnyBytes) {
    EXPECT_EQ(parsed({"--cwd", "dir\xff"}).shared.cwd, std::filesystem::path("dir\xff"));
    EXPECT_EQ(parsed({}, {{"ORVIK_CONFIG", "c\xfe.toml"}}).shared.config, std::filesystem::path("c\xfe.toml"));
}

TEST(CommandLine, EnvironmentFillsAbsentOptionsAndTheCommandLineWins) {
    const Env env = {{"ORVIK_PROVIDER", "mock"},       {"ORVIK_MODEL", "em"},   {"ORVIK_THINKING_MODEL", "et"},
                     {"ORVIK_FAST_MODEL", "ef"},       {"ORVIK_API_KEY", "ek"}, {"ORVIK_CWD", "/ec"},
                     {"ORVIK_CONFIG", "/env.toml"}};
    const SharedOptions from_env = parsed({}, env).shared;
    EXPECT_EQ(from_env.provider, provider::ProviderKind::Mock);
    EXPECT_EQ(from_env.model, "em");
    EXPECT_EQ(from_env.thinking_model, "et");
    EXPECT_EQ(from_env.fast_model, "ef");
    EXPECT_EQ(from_env.api_key, "ek");
    EXPECT_EQ(from_env.cwd, std::filesystem::path("/ec"));
    EXPECT_EQ(from_env.config, std::filesystem::path("/env.toml"));

    // --model stands before `chat` and --config after it, so values from both sides of the
    // subcommand are shown to beat their variables.
    const SharedOptions cli = parsed({"--provider", "deepseek", "--model", "cm", "chat", "--config", "c"}, env).shared;
    EXPECT_EQ(cli.provider, provider::ProviderKind::DeepSeek);
    EXPECT_EQ(cli.model, "cm");
    EXPECT_EQ(cli.config, std::filesystem::path("c"));
}

// Variables pass the same check as typed values, and "Mock" fails it through its capital letter.
// The error comes with no command, with `chat` and with `completion` alike.
TEST(CommandLine, AnUnacceptableEnvironmentValueIsAUsageErrorButHelpStillWorks) {
    const Env env = {{"ORVIK_PROVIDER", "Mock"}};
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"chat"},
                             std::vector<std::string>{"completion", "bash"}}) {
        const ParseExit exit = exited(args, env);
        EXPECT_EQ(exit.status, 2);
        EXPECT_NE(exit.err.find("invalid value 'Mock' for '--provider <PROVIDER>'\n  [possible values: deepseek, mock]"),
                  std::string::npos)
            << exit.err;
    }
    // Help and version must end the parse before the bad variable can become an error, so the user
    // can still reach them.
    EXPECT_EQ(exited({"--help"}, env).status, 0);
    EXPECT_EQ(exited({"-V"}, env).status, 0);
    EXPECT_EQ(exited({"help"}, env).status, 0);
    // With --provider typed, the variable is not needed and its bad value is not judged.
    EXPECT_EQ(parsed({"--provider", "deepseek"}, env).shared.provider, provider::ProviderKind::DeepSeek);
}

TEST(CommandLine, HelpAndVersionGoToStdout) {
    const ParseExit version = exited({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orvik 0.1.2\n");
    EXPECT_EQ(exited({"--version"}).out, "orvik 0.1.2\n");

    // The key is set so that the test can show help naming the variable without printing its
    // current value.
    const ParseExit help = exited({"--help"}, {{"ORVIK_API_KEY", "sk-secret-value"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty());
    EXPECT_TRUE(help.out.starts_with("Terminal interface for orvik-agent\n\nUsage: orvik [OPTIONS] [PROMPT]\n"
                                     "       orvik [OPTIONS] <COMMAND>\n"));
    EXPECT_EQ(help.out.find("sk-secret-value"), std::string::npos);
    EXPECT_NE(help.out.find("[env: ORVIK_API_KEY]"), std::string::npos);
    // Options appear in the definition's order.
    std::size_t last = 0;
    for (const char* name : {"--provider", "--model", "--thinking-model", "--fast-model", "--api-key", "--cwd",
                             "--max-iterations", "--no-validate-schema", "--quiet", "--verbose", "--config"}) {
        const std::size_t at = help.out.find(std::string(name) + " ");
        const std::size_t at_eol = help.out.find(std::string(name) + "\n");
        // npos is the largest size_t, so min picks whichever search succeeded and gives npos only
        // if both failed.
        const std::size_t found = std::min(at, at_eol);
        ASSERT_NE(found, std::string::npos) << name;
        // An option listed too early would be found before the previous one, so rising positions
        // prove the order.
        EXPECT_GT(found, last) << name;
        last = found;
    }

    EXPECT_EQ(exited({"-h"}).out, help.out);
    EXPECT_EQ(exited({"help"}).out, help.out);
    const ParseExit chat_help = exited({"chat", "--help"});
    EXPECT_TRUE(chat_help.out.starts_with("Start an interactive REPL session\n\nUsage: orvik chat [OPTIONS]\n"));
    // Help for a subcommand lists what it accepts, so --model must be missing while --config
    // stays.
    EXPECT_EQ(chat_help.out.find("--model"), std::string::npos);
    EXPECT_NE(chat_help.out.find("--config <CONFIG>"), std::string::npos);
    EXPECT_EQ(exited({"help", "chat"}).out, chat_help.out);
    EXPECT_NE(exited({"help", "completion"}).out.find("[possible values: bash, elvish, fish, powershell, zsh]"),
              std::string::npos);
}

}  // namespace
}  // namespace orvik::cli
