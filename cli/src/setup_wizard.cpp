// The first-run setup: its questions, their answers and the save into the user configuration.
#include "setup_wizard.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/loader.hpp"
#include "config/save.hpp"
#include "platform/console.hpp"
#include "platform/folders.hpp"
#include "platform/secret_input.hpp"
#include "util/terminal_text.hpp"
#include "util/standard_streams.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::cli {
namespace {

struct ModelRow {
    std::string_view id;
    std::string_view label;
    std::string_view description;
};

// The order matters: row 0 is the default thinking model and row 1 the default fast one. The
// wizard's texts repeat these ids and the numbers [1] and [2] as literals, so a change here has to
// be made there too.
constexpr std::array<ModelRow, 2> kModels{{
    {"deepseek-v4-pro", "V4 Pro", "powerful reasoning \u2022 1M ctx \u2022 $0.44/$0.87 per 1M"},
    {"deepseek-v4-flash", "V4 Flash", "fast \u2022 1M ctx \u2022 $0.14/$0.28 per 1M"},
}};
constexpr std::string_view kApiHost = "api.deepseek.com";
constexpr std::string_view kApiKeyPage = "https://platform.deepseek.com/api_keys";

// Shown where the wizard and the hint name the file; the usual place when there is none.
std::string shown_target(const std::optional<std::filesystem::path>& target) {
    return target ? platform::path_for_display(*target) : std::string("~/.config/orvik/config.toml");
}

// Flushed at once because a prompt ends without a newline and must be visible before the read that
// follows it blocks.
void say(const SetupConsole& console, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), console.err);
    std::fflush(console.err);
}

// Digits after at most one "+", leading zeros allowed, no overflow; a row number of the table.
std::optional<std::string_view> model_choice(std::string_view answer) {
    // Turns a typed row number into a model id: "+02" loses its sign, counts up to 2 and gives
    // kModels[1], deepseek-v4-flash. A second "+" is not a digit and is refused.
    if (answer.starts_with('+')) answer.remove_prefix(1);
    if (answer.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : answer) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying whether the next digit still fits. After 1844674407370955161 a
        // 5 is taken and gives exactly UINT64_MAX, while a 6 is refused. Without the test
        // 18446744073709551617 would wrap around to 1 and choose the first row.
        if (value > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    // Zero must be refused here, since value - 1 would wrap and index far outside the table.
    if (value < 1 || value > kModels.size()) return std::nullopt;
    return kModels[value - 1].id;
}

using Answer = std::expected<std::optional<std::string>, CliError>;

// Asks until `accept` takes the answer; nullopt (cancel) passes straight through.
template <class Accept>
std::expected<std::optional<std::string>, CliError> ask_until(const SetupConsole& console, std::string_view prompt,
                                                              std::string_view invalid, Accept accept) {
    // There is no limit on the attempts: only an accepted answer, a cancel or an error leaves the
    // loop. `accept` gets the trimmed answer and returns the value to keep, which may differ from
    // what was typed; its nullopt means "ask again", not cancel.
    while (true) {
        Answer answer = prompt_line(console, prompt);
        if (!answer || !*answer) return answer;
        if (auto taken = accept(**answer)) return std::optional<std::string>(std::move(*taken));
        say(console, invalid);
    }
}

std::expected<std::optional<std::string>, CliError> ask_model(const SetupConsole& console, std::string_view prompt,
                                                              std::string_view fallback) {
    const std::string invalid = fmt::format("  Invalid choice. Enter 1-{}.\n", kModels.size());
    // Enter alone takes the fallback, "2" gives the id of the second row, and "3" gives nullopt,
    // so the question is repeated.
    return ask_until(console, prompt, invalid, [&](const std::string& a) -> std::optional<std::string> {
        if (a.empty()) return std::string(fallback);
        if (auto id = model_choice(a)) return std::string(*id);
        return std::nullopt;
    });
}

// On a terminal the key is read with echo off; a pipe shows nothing anyway.
std::expected<std::optional<std::string>, CliError> ask_api_key(const SetupConsole& console) {
    constexpr std::string_view kPrompt = "  API key: ";
    if (!console.input.is_terminal()) return prompt_line(console, kPrompt);
    // The secret read works on the raw descriptor, past the stream's buffer, so text still held in
    // the buffer has to come out first.
    std::fflush(console.err);
    auto read = platform::read_secret_line(console.input.fd(), util::descriptor_of(console.err), kPrompt);
    if (auto* error = std::get_if<platform::SecretError>(&read)) return std::unexpected(CliError{error->message, {}});
    auto* line = std::get_if<platform::SecretLine>(&read);
    if (!line) return std::optional<std::string>();  // Ctrl+C or Ctrl+D
    // Checked and trimmed as in prompt_line, so a key typed on a terminal and one read from a pipe
    // come out in the same form. Blanks alone become an empty key, which the wizard refuses.
    if (!util::is_valid_utf8(line->text)) return std::unexpected(CliError{"stream did not contain valid UTF-8", {}});
    return std::optional<std::string>(std::string(util::trim_white_space(line->text)));
}

}  // namespace

// Has three results: an error for a failed read or invalid UTF-8, nullopt for a cancel, and
// otherwise the trimmed text, which is empty when only Enter was pressed. Callers have to keep the
// last two apart, because an empty answer usually means the default.
std::expected<std::optional<std::string>, CliError> prompt_line(const SetupConsole& console, std::string_view prompt) {
    say(console, prompt);
    auto read = console.input.read_line(console.stop);
    if (auto* error = std::get_if<platform::InputError>(&read)) return std::unexpected(CliError{error->message, {}});
    auto* line = std::get_if<platform::InputLine>(&read);
    // Neither an error nor a line: the input has ended or console.stop was triggered, and both
    // count as a cancel.
    if (!line) return std::optional<std::string>();
    if (!util::is_valid_utf8(line->text)) return std::unexpected(CliError{"stream did not contain valid UTF-8", {}});
    return std::optional<std::string>(std::string(util::trim_white_space(line->text)));
}

// An explicit path wins and is not checked for existence here. The result can be empty when no
// default path is known: messages then show the usual place, but save_setup_config returns an
// error.
std::optional<std::filesystem::path> user_config_target(const SharedOptions& options) {
    if (options.config) return options.config;
    return config::default_user_config_path();
}

std::string no_provider_message(const std::optional<std::filesystem::path>& target) {
    return fmt::format(
        "No provider configured.\nSet ORVIK_PROVIDER and ORVIK_API_KEY environment variables,\nor create {} with:"
        "\n\n  [agent]\n  provider = \"deepseek\"\n\n  Or run `orvik` interactively to use the setup wizard.",
        shown_target(target));
}

// Asks for provider, key, models and saving in that order. Nothing is written to disk before the
// last answer, so a cancel or an error at an earlier question leaves the configuration untouched.
// An empty optional means cancelled; an error is kept for failed input or a failed save.
std::expected<std::optional<SetupResult>, CliError> run_setup_wizard(const SetupConsole& console,
                                                                     const std::optional<std::filesystem::path>& target) {
    using Outcome = std::expected<std::optional<SetupResult>, CliError>;
    const auto cancelled = [] { return Outcome(std::optional<SetupResult>()); };
    say(console,
        "\norvik setup\nNo provider is configured yet. This short setup will choose:\n  1. Provider\n  2. API key\n"
        "  3. Models\n  4. Save preference\n\n");

    say(console, fmt::format("Provider\n  [1] DeepSeek   {}\n\n", kApiHost));
    auto provider = ask_until(console, "  Select provider [1]: ", "  Invalid choice. Enter 1.\n",
                              [](const std::string& a) -> std::optional<std::string> {
                                  // These names are compared exactly, unlike the routing and save
                                  // answers, which are lowercased first. Every accepted spelling
                                  // becomes the same value.
                                  if (a.empty() || a == "1" || a == "deepseek" || a == "deep") return "deepseek";
                                  return std::nullopt;
                              });
    if (!provider) return std::unexpected(provider.error());
    if (!*provider) return cancelled();

    say(console, fmt::format("\nAPI key\n  Get one at: {}\n  Input is hidden while you type and saved only if you "
                             "confirm.\n\n",
                             kApiKeyPage));
    auto key = ask_api_key(console);
    if (!key) return std::unexpected(key.error());
    if (!*key) return cancelled();
    // An empty key cancels the setup instead of asking again, unlike an invalid answer to the
    // other questions.
    if ((*key)->empty()) {
        say(console, "  API key cannot be empty. Setup cancelled.\n");
        return cancelled();
    }
    say(console, fmt::format("  API key received ({} characters)\n", (*key)->size()));

    say(console,
        "\nModels\n  Default routing uses two models:\n\n  Thinking  deepseek-v4-pro\n            Planning, complex "
        "reasoning, error recovery\n\n  Fast      deepseek-v4-flash\n            Tool execution, file operations, "
        "summarization\n\n");
    auto routing = ask_until(console, "  Press Enter to accept, or type 'c' to customize: ",
                             "  Press Enter to continue, or 'c' to customize.\n",
                             [](const std::string& a) -> std::optional<std::string> {
                                 std::string lower = util::to_lower(a);
                                 // The empty string is a real answer here and means the default
                                 // models; only nullopt repeats the question.
                                 if (lower.empty() || lower == "c") return lower;
                                 return std::nullopt;
                             });
    if (!routing) return std::unexpected(routing.error());
    if (!*routing) return cancelled();
    // The key is moved out of `key`, so later code has to take it from the result. The models
    // start as the defaults and are replaced only once both custom questions are answered.
    SetupResult result{provider::ProviderKind::DeepSeek, std::move(**key), std::string(kModels[0].id),
                       std::string(kModels[1].id)};
    if ((*routing)->empty()) {
        say(console, "  Using default dual-model setup\n");
    } else {
        say(console, "\n  Available DeepSeek models:\n");
        for (std::size_t i = 0; i < kModels.size(); ++i)
            say(console, fmt::format("    [{}] {} \u2014 {}\n        {}\n", i + 1, kModels[i].id, kModels[i].label,
                                     kModels[i].description));
        say(console, "\n");
        // Both questions offer the whole table, so the same model may be chosen for both roles.
        auto thinking = ask_model(console, "  Select thinking model [1] deepseek-v4-pro: ", kModels[0].id);
        if (!thinking) return std::unexpected(thinking.error());
        if (!*thinking) return cancelled();
        auto fast = ask_model(console, "  Select fast model [2] deepseek-v4-flash: ", kModels[1].id);
        if (!fast) return std::unexpected(fast.error());
        if (!*fast) return cancelled();
        result.thinking_model = std::move(**thinking);
        result.fast_model = std::move(**fast);
    }

    say(console, fmt::format("\nSave\n  Store provider, models, and API key in {}.\n  The config file is "
                             "restricted to your user account on Unix.\n\n",
                             shown_target(target)));
    auto save = ask_until(console, "  Save this setup? [Y/n]: ", "  Please enter Y or n.\n",
                          [](const std::string& a) -> std::optional<std::string> {
                              std::string lower = util::to_lower(a);
                              // Enter counts as yes, and each spelling is reduced to "y" or "n",
                              // so one comparison below decides.
                              if (lower.empty() || lower == "y" || lower == "yes") return "y";
                              if (lower == "n" || lower == "no") return "n";
                              return std::nullopt;
                          });
    if (!save) return std::unexpected(save.error());
    if (!*save) return cancelled();
    // A failed save ends the wizard with that error and the answers are not returned. With "n"
    // nothing is written, but the caller still receives the full result.
    if (**save == "y") {
        if (auto saved = save_setup_config(result, target, console.err); !saved)
            return std::unexpected(saved.error());
    }
    return std::optional<SetupResult>(std::move(result));
}

// Used for the wizard's final step. The note goes to `err` only after the save has succeeded.
std::expected<void, CliError> save_setup_config(const SetupResult& result,
                                                const std::optional<std::filesystem::path>& path, std::FILE* err) {
    if (!path) return std::unexpected(CliError{"could not determine user config directory", {}});
    config::SetupValues values{std::string(provider::provider_kind_value(result.provider)), result.thinking_model,
                               result.fast_model, std::nullopt};
    // The key goes into DeepSeek's own setting, so it is filled in only for that provider kind.
    if (result.provider == provider::ProviderKind::DeepSeek) values.deepseek_api_key = result.api_key;
    // An existing file that does not read back as a configuration is refused, not overwritten.
    if (auto saved = config::save_setup_config(*path, values); !saved) {
        CliError error{saved.error().context, {}};
        // An empty cause is left out, so the error's list of causes holds no blank entry.
        if (!saved.error().cause.empty()) error.causes.push_back(saved.error().cause);
        return std::unexpected(std::move(error));
    }
    const std::string note = fmt::format("\n  Config saved to {}\n", path->string());
    std::fwrite(note.data(), 1, note.size(), err);
    std::fflush(err);
    return {};
}

// Gives a notice only when the provider name that takes effect from the files is unknown. The
// project file wins over the user file, so an unknown name in the user file goes unreported when
// the project file names a provider.
std::optional<std::string> unknown_provider_notice(const SharedOptions& options,
                                                   const std::optional<config::FileConfig>& user,
                                                   const std::optional<config::FileConfig>& project,
                                                   const std::optional<std::filesystem::path>& project_file) {
    if (options.provider) return std::nullopt;
    const auto named = [](const std::optional<config::FileConfig>& file) -> const std::optional<std::string>& {
        // The lambda returns a reference, so the empty case needs an object that outlives the
        // call. Both arms are const lvalues of one type; a differing type would create a temporary
        // and leave the reference dangling.
        static const std::optional<std::string> none;
        return file && file->agent ? file->agent->provider : none;
    };
    const bool from_project = named(project).has_value();
    const auto& value = from_project ? named(project) : named(user);
    if (!value || frontend::configured_provider_kind(*value)) return std::nullopt;
    // Has to follow the same choice as the value, so that the notice points to the file the name
    // came from.
    const auto file = from_project ? project_file : user_config_target(options);
    // The name comes from a file and is meant for a terminal, so it passes through terminal_text.
    // The space before the path is dropped together with an absent path, which keeps the sentence
    // evenly spaced.
    return fmt::format("Note: provider \"{}\" in the {} configuration file{}{} is not deepseek, deep or mock; the "
                       "mock provider answers.",
                       util::terminal_text(*value), from_project ? "project" : "user", file ? " " : "",
                       file ? platform::path_for_display(*file) : std::string());
}

// Asks only whether a provider is named, not whether the name is known: ORVIK_PROVIDER=foo counts
// as chosen and keeps the wizard away. A value that is not valid UTF-8 is treated as unset, and
// the configuration decides.
bool is_provider_chosen(const SharedOptions& options, const config::FileConfig& config) {
    if (options.provider) return true;
    if (const char* env = std::getenv("ORVIK_PROVIDER"); env && util::is_valid_utf8(env)) return true;
    return config.agent && config.agent->provider;
}

// Ends in one of four ways: a provider was already chosen, the wizard's answers, a cancelled
// setup, or an error.
std::expected<ProviderCheck, CliError> ensure_provider_configured(const SharedOptions& options,
                                                                  const config::FileConfig& config,
                                                                  const SetupConsole& console) {
    if (is_provider_chosen(options, config)) return ProviderChosen{};
    const auto target = user_config_target(options);
    // Without a terminal nobody can be asked, so the caller gets instructions as an error instead
    // of a wizard waiting on a pipe.
    if (!console.input.is_terminal()) return std::unexpected(CliError{no_provider_message(target), {}, true});

    // Ctrl+C at a prompt cancels the setup like the end of input, instead of
    // ending the process halfway through a prompt.
    platform::InterruptWatcher interrupts;
    // Two stops are at work: `cancel` tells the wizard's prompts to give up, while the relay's own
    // token ends its wait for an interrupt. Both `interrupts` and `cancel` are declared before the
    // relay, so they outlive the thread that uses them, even when the wizard throws.
    std::stop_source cancel;
    std::jthread relay;
    // With an unarmed watcher no relay is started; the wizard runs the same way, but its token is
    // never triggered.
    if (interrupts.is_armed())
        relay = std::jthread([&](std::stop_token done) {
            if (interrupts.wait(done)) cancel.request_stop();
        });
    auto wizard = run_setup_wizard({console.input, console.err, cancel.get_token()}, target);
    // Assigning an empty jthread requests the stop and joins, so the watcher is no longer waited
    // on before the outcome is handled. Without a running relay this does nothing.
    relay = {};
    if (!wizard) return std::unexpected(wizard.error());
    if (!*wizard) {
        say(console, "\nSetup cancelled. Exiting.\n");
        return SetupCancelled{};
    }
    return std::move(**wizard);
}

}  // namespace orvik::cli
