// Choosing the model provider at start-up: which one, with which API key and model.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/file_config.hpp"
#include "provider/kind.hpp"
#include "provider/traits.hpp"

namespace orvik::deepseek {
class DeepSeekClient;
}
namespace orvik::mock {
class MockProvider;
}

namespace orvik::frontend {

// The command-line values (each possibly from its environment variable) that
// override the configuration files; passed on unchanged and untrimmed.
struct ConfigOverrides {
    std::optional<provider::ProviderKind> provider;  // --provider, ORVIK_PROVIDER
    std::optional<std::string> model;      // --model, ORVIK_MODEL
    std::optional<std::string> api_key;    // --api-key, ORVIK_API_KEY
    std::optional<std::uint64_t> max_iterations;
    bool no_validate_schema = false;
};

// What the first-run setup chose; its values are already validated.
struct SetupResult {
    provider::ProviderKind provider = provider::ProviderKind::Mock;
    std::string api_key;
    std::string thinking_model;
    std::string fast_model;
    bool operator==(const SetupResult&) const = default;
};

using ResolvedProvider = std::variant<std::shared_ptr<deepseek::DeepSeekClient>, std::shared_ptr<mock::MockProvider>>;

// The resolved provider as the interface the runtime holds.
std::shared_ptr<const provider::ModelProvider> as_model_provider(const ResolvedProvider& resolved);

inline constexpr std::string_view kDeepSeekDisplayName = "DeepSeek";
inline constexpr std::string_view kDeepSeekKeyVariable = "DEEPSEEK_API_KEY";
inline constexpr std::string_view kDefaultModel = "deepseek-v4-flash";
inline constexpr std::string_view kProModel = "deepseek-v4-pro";

// A failed key search. `message` is the user-facing text; `cause` is the
// console error behind a failed read.
struct SelectionError {
    std::string message;
    std::optional<std::string> cause;
    bool operator==(const SelectionError&) const = default;
};

// The console side of the key search, replaceable in tests.
class KeyPrompt {
public:
    virtual ~KeyPrompt() = default;
    virtual bool is_interactive() const = 0;
    // Writes `text` to standard error.
    virtual void notice(std::string_view text) = 0;
    // Shows `prompt` and reads one line with echo off, without its line ending.
    virtual std::expected<std::string, std::string> read_hidden(std::string_view prompt) = 0;
};

// Standard input's terminal, standard error for the notice.
KeyPrompt& terminal_key_prompt();

// The provider a configuration file's `agent.provider` names: "deepseek" and
// "deep" (any case) DeepSeek, "mock" the mock; nullopt for any other text,
// which selects the mock as well.
std::optional<provider::ProviderKind> configured_provider_kind(std::string_view value);

// The provider for a start from the command line and the merged configuration.
// May block on the console for the key.
std::expected<ResolvedProvider, SelectionError> resolve_provider(const ConfigOverrides& overrides,
                                                                 const config::FileConfig& config,
                                                                 KeyPrompt& prompt = terminal_key_prompt());

// The provider right after the first-run setup (its fast model). Fails only
// on a refused ORVIK_DEEPSEEK_BASE_URL.
std::expected<ResolvedProvider, SelectionError> build_provider(const SetupResult& setup);

// The model id for a requested name: trimmed, "pro" and "flash" (any ASCII
// case) as aliases, the default when empty.
std::string resolve_model_alias(std::string_view requested);

}  // namespace orvik::frontend
