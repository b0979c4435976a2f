// The two error types of the system: ProviderError (between us and a model
// service) and AgentError (everything above), with their display texts and
// the retry and context-overflow tests the runtime asks of them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace orvik {

struct ProviderError {
    struct Http {
        std::uint16_t status = 0;
        std::string message;
    };
    struct Network { std::string text; };
    struct Api { std::string text; };
    struct Timeout {};
    struct StreamEnded {};
    struct InvalidResponse { std::string text; };
    struct Other { std::string text; };
    using Kind = std::variant<Http, Network, Api, Timeout, StreamEnded, InvalidResponse, Other>;

    Kind kind;

    static ProviderError http(std::uint16_t status, std::string message) { return {Http{status, std::move(message)}}; }
    static ProviderError network(std::string text) { return {Network{std::move(text)}}; }
    static ProviderError api(std::string text) { return {Api{std::move(text)}}; }
    static ProviderError timeout() { return {Timeout{}}; }
    static ProviderError stream_ended() { return {StreamEnded{}}; }
    static ProviderError invalid_response(std::string text) { return {InvalidResponse{std::move(text)}}; }
    static ProviderError other(std::string text) { return {Other{std::move(text)}}; }

    std::string display() const;
};

struct AgentError {
    struct Provider { ProviderError error; };
    struct Config { std::string text; };
    struct Validation { std::string text; };
    struct PermissionDenied { std::string text; };
    struct ToolNotFound { std::string name; };
    struct ToolExecution {
        std::string tool;
        std::string message;
    };
    struct MaxIterations { std::uint64_t limit = 0; };
    struct ProviderRetriesExhausted {
        std::uint64_t attempts = 0;
        std::string last_error;
    };
    struct Cancelled {};
    using Kind = std::variant<Provider, Config, Validation, PermissionDenied, ToolNotFound, ToolExecution,
                              MaxIterations, ProviderRetriesExhausted, Cancelled>;

    Kind kind;

    AgentError(Kind k) : kind(std::move(k)) {}
    // A provider failure is an AgentError in the Provider variant.
    AgentError(ProviderError error) : kind(Provider{std::move(error)}) {}

    static AgentError config(std::string text) { return {Config{std::move(text)}}; }
    static AgentError validation(std::string text) { return {Validation{std::move(text)}}; }
    static AgentError permission_denied(std::string text) { return {PermissionDenied{std::move(text)}}; }
    static AgentError tool_not_found(std::string name) { return {ToolNotFound{std::move(name)}}; }
    static AgentError tool_execution(std::string tool, std::string message) {
        return {ToolExecution{std::move(tool), std::move(message)}};
    }
    static AgentError max_iterations(std::uint64_t limit) { return {MaxIterations{limit}}; }
    static AgentError retries_exhausted(std::uint64_t attempts, std::string last_error) {
        return {ProviderRetriesExhausted{attempts, std::move(last_error)}};
    }
    static AgentError cancelled() { return {Cancelled{}}; }

    template <class V>
    bool is() const { return std::holds_alternative<V>(kind); }
    // The wrapped provider error, or nullptr for other variants.
    const ProviderError* provider_error() const;

    std::string display() const;
};

// Whether a failed model call may be tried again: network, timeout, HTTP 429 and 5xx.
bool is_retryable(const AgentError& error);
// Whether a failed model call was too large for the context window.
bool is_context_overflow(const AgentError& error);

template <class T, class E = AgentError>
using Result = std::expected<T, E>;

}  // namespace orvik
