// The two error types of the system: ProviderError (between us and a model
// service) and AgentError (everything above), with their display texts and
// the retry and context-overflow tests the runtime asks of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace orvik {

struct ProviderError {
    struct Http {
        std::uint16_t status = 0;
        std::string message;
        // The service's Retry-After in seconds; not part of the display text.
        std::optional<std::uint64_t> retry_after_s;
    };
    struct Network { std::string text; };
    struct Api { std::string text; };
    // What ran out, when it is a limit a setting chose; empty for a plain time-out.
    struct Timeout { std::string limit; };
    struct StreamEnded {};
    struct InvalidResponse { std::string text; };
    struct Other { std::string text; };
    using Kind = std::variant<Http, Network, Api, Timeout, StreamEnded, InvalidResponse, Other>;

    Kind kind;

    // Copies, moves and the destructor are out of line: each visits every
    // alternative, which would be compiled again in every file passing errors.
    explicit ProviderError(Kind k);
    ProviderError(const ProviderError&);
    ProviderError(ProviderError&&) noexcept;
    ProviderError& operator=(const ProviderError&);
    ProviderError& operator=(ProviderError&&) noexcept;
    ~ProviderError();

    static ProviderError http(std::uint16_t status, std::string message);
    static ProviderError network(std::string text);
    static ProviderError api(std::string text);
    static ProviderError timeout(std::string limit = {});
    static ProviderError stream_ended();
    static ProviderError invalid_response(std::string text);
    static ProviderError other(std::string text);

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

    AgentError(Kind k);
    // A provider failure is an AgentError in the Provider variant.
    AgentError(ProviderError error);
    // Out of line for the same reason as ProviderError's.
    AgentError(const AgentError&);
    AgentError(AgentError&&) noexcept;
    AgentError& operator=(const AgentError&);
    AgentError& operator=(AgentError&&) noexcept;
    ~AgentError();

    static AgentError config(std::string text);
    static AgentError validation(std::string text);
    static AgentError permission_denied(std::string text);
    static AgentError tool_not_found(std::string name);
    static AgentError tool_execution(std::string tool, std::string message);
    static AgentError max_iterations(std::uint64_t limit);
    static AgentError retries_exhausted(std::uint64_t attempts, std::string last_error);
    static AgentError cancelled();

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
