// Provider selection: provider kind, API key search (with the hidden prompt) and model aliases.
#include "frontend/provider_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mock/mock_provider.hpp"
#include "platform/secret_input.hpp"
#include "provider/deepseek/client.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::frontend {
namespace {

using util::ascii_iequal;
using util::is_ascii_blank;

// The production KeyPrompt. It holds no state of its own, so the single instance behind
// terminal_key_prompt() can serve every caller.
class TerminalKeyPrompt final : public KeyPrompt {
public:
    // Standard input alone decides: with input piped in, find_api_key skips the prompt and ends in
    // the missing-key error.
    bool is_interactive() const override { return platform::stdin_is_terminal(); }
    void notice(std::string_view text) override {
        // Written by length because a string_view need not end in a null character.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    std::expected<std::string, std::string> read_hidden(std::string_view prompt) override {
        auto read = platform::read_secret_line(prompt);
        // Any line that was read counts as a success, even an empty one; find_api_key decides
        // whether it will do as a key.
        if (auto* line = std::get_if<platform::SecretLine>(&read)) return std::move(line->text);
        if (auto* error = std::get_if<platform::SecretError>(&read)) return std::unexpected(std::move(error->message));
        if (std::holds_alternative<platform::SecretInterrupted>(read)) return std::unexpected("interrupted");
        return std::string();  // end of input: an empty key, refused as such
    }
};

// Tries the override, the environment variable, the configuration's env table and last the prompt,
// and stops at the first that yields a key. The key is returned untrimmed; blanks matter only for
// deciding whether a source is skipped.
std::expected<std::string, SelectionError> find_api_key(const ConfigOverrides& overrides,
                                                        const config::FileConfig& config, KeyPrompt& prompt) {
    // Presence decides here, not content: an empty override is returned as it is and ends the
    // search, while a blank value in the next two sources is passed over.
    if (overrides.api_key) return *overrides.api_key;
    const std::string variable(kDeepSeekKeyVariable);
    // getenv returns null for an unset variable, so that test has to come first. A value that is
    // blank or not valid UTF-8 falls through to the configuration file.
    if (const char* value = std::getenv(variable.c_str()); value && util::is_valid_utf8(value) && !is_ascii_blank(value))
        return std::string(value);
    if (config.env) {
        if (auto it = config.env->find(variable); it != config.env->end() && !is_ascii_blank(it->second)) return it->second;
    }
    if (prompt.is_interactive()) {
        prompt.notice(fmt::format("Please enter your {} API key (input will be hidden):\n", kDeepSeekDisplayName));
        auto line = prompt.read_hidden("API key: ");
        // The fixed text becomes the message and the console's own error goes into `cause`, so the
        // two stay separate for the caller.
        if (!line) return std::unexpected(SelectionError{"failed to read API key from terminal", line.error()});
        // This also catches end of input, which TerminalKeyPrompt reports as an empty string.
        if (is_ascii_blank(*line)) return std::unexpected(SelectionError{"API key cannot be empty", std::nullopt});
        return std::move(*line);
    }
    return std::unexpected(SelectionError{
        fmt::format("missing API key for {}; pass --api-key, set ORVIK_API_KEY or {}, or put {} in the [env] "
                    "table of the config file",
                    kDeepSeekDisplayName, kDeepSeekKeyVariable, kDeepSeekKeyVariable),
        std::nullopt});
}

// The override wins, then the configured name, then the mock. An unknown configured name such as
// "openai" gives the mock without an error.
provider::ProviderKind choose_kind(const ConfigOverrides& overrides, const config::FileConfig& config) {
    if (overrides.provider) return *overrides.provider;
    if (config.agent && config.agent->provider)
        return configured_provider_kind(*config.agent->provider).value_or(provider::ProviderKind::Mock);
    return provider::ProviderKind::Mock;
}

// The common last step of resolve_provider and build_provider. The defaults are built first and
// can fail, in which case their error text becomes the message with no cause.
std::expected<ResolvedProvider, SelectionError> deepseek_provider(std::string api_key, std::string model,
                                                                   std::optional<std::uint64_t> wait_limit_secs,
                                                                   std::optional<std::string> wait_limit_file) {
    auto config = deepseek::deepseek_config_with_defaults(std::move(api_key), std::move(model));
    if (!config) return std::unexpected(SelectionError{std::move(config.error()), std::nullopt});
    // At least a second, and no more than a count of milliseconds can hold.
    if (wait_limit_secs && !deepseek::wait_limit_for_tests()) {
        // A setting of 0 becomes 1 second, and anything above 2^40 becomes 2^40 seconds. That is
        // about 1.1e15 milliseconds, well inside a signed 64-bit count.
        config->wait_limit = std::chrono::seconds(std::clamp<std::uint64_t>(*wait_limit_secs, 1, std::uint64_t(1) << 40));
        config->wait_limit_setting = fmt::format("`[agent] provider_wait_limit_secs` in {}", wait_limit_file.value_or("?"));
    }
    return std::make_shared<deepseek::DeepSeekClient>(deepseek::new_deepseek_client(std::move(*config)));
}

}  // namespace

// Only case is folded; blanks are not trimmed, so " deepseek" matches nothing.
std::optional<provider::ProviderKind> configured_provider_kind(std::string_view value) {
    const std::string name = util::to_lower(value);
    if (name == "deepseek" || name == "deep") return provider::ProviderKind::DeepSeek;
    if (name == "mock") return provider::ProviderKind::Mock;
    return std::nullopt;
}

std::shared_ptr<const provider::ModelProvider> as_model_provider(const ResolvedProvider& resolved) {
    // The lambda spells out its return type because std::visit needs the same type from both
    // alternatives. The result shares ownership with `resolved`.
    return std::visit([](const auto& p) -> std::shared_ptr<const provider::ModelProvider> { return p; }, resolved);
}

KeyPrompt& terminal_key_prompt() {
    static TerminalKeyPrompt prompt;
    return prompt;
}

std::string resolve_model_alias(std::string_view requested) {
    // `model` is a view into the caller's text, so each return below copies it or a constant into
    // a new string.
    const std::string_view model = util::trim_ascii_space(requested);
    if (model.empty() || ascii_iequal(model, "flash")) return std::string(kDefaultModel);
    if (ascii_iequal(model, "pro")) return std::string(kProModel);
    return std::string(model);
}

std::expected<ResolvedProvider, SelectionError> resolve_provider(const ConfigOverrides& overrides,
                                                                 const config::FileConfig& config, KeyPrompt& prompt) {
    // The kind is settled before the key search, so choosing the mock never reads a key or blocks
    // on the console.
    if (choose_kind(overrides, config) == provider::ProviderKind::Mock) return std::make_shared<mock::MockProvider>();
    auto key = find_api_key(overrides, config, prompt);
    if (!key) return std::unexpected(std::move(key.error()));
    // A line break would let the key add headers to every request.
    if (key->find_first_of("\r\n") != std::string::npos)
        return std::unexpected(
            SelectionError{fmt::format("API key for {} contains a line break", kDeepSeekDisplayName), std::nullopt});
    // Stays empty when no model is named, which resolve_model_alias turns into the default. An
    // override that is present but empty also hides the configured model and so gives the default.
    std::string_view requested;
    if (overrides.model)
        requested = *overrides.model;
    else if (config.agent && config.agent->model)
        requested = *config.agent->model;
    return deepseek_provider(std::move(*key), resolve_model_alias(requested),
                             config.agent ? config.agent->provider_wait_limit_secs : std::nullopt,
                             config.agent ? config.agent->provider_wait_limit_file : std::nullopt);
}

// Takes the key and fast model as the setup holds them, with no key search or alias step, and
// passes no wait limit, so the configuration's default stays.
std::expected<ResolvedProvider, SelectionError> build_provider(const SetupResult& setup) {
    if (setup.provider == provider::ProviderKind::Mock) return std::make_shared<mock::MockProvider>();
    return deepseek_provider(setup.api_key, setup.fast_model, std::nullopt, std::nullopt);
}

}  // namespace orvik::frontend
