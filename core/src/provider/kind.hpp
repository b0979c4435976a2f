// Which model provider a run talks to, and its command-line and configuration spelling.
#pragma once

#include <optional>
#include <string_view>

namespace orvik::provider {

enum class ProviderKind { DeepSeek, Mock };

// The values "deepseek" and "mock".
constexpr std::string_view provider_kind_value(ProviderKind kind) {
    return kind == ProviderKind::DeepSeek ? "deepseek" : "mock";
}
constexpr std::optional<ProviderKind> parse_provider_kind(std::string_view value) {
    if (value == "deepseek") return ProviderKind::DeepSeek;
    if (value == "mock") return ProviderKind::Mock;
    return std::nullopt;
}

}  // namespace orvik::provider
