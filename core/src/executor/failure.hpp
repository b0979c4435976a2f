// Failure kinds of tool calls and the optional recorder that failed calls are handed to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace orvik::executor {

enum class FailureKind {
    ValidationError,
    PermissionDenied,
    PermissionRequired,
    PermissionError,
    ToolNotFound,
    ExecutionError,
    ExecutionPanic,
};

// "validation_error", "permission_denied", ...: the kind as results and logs write it.
std::string_view failure_kind_name(FailureKind kind);

// One failed call as the invocation saw it. The recorder derives what it
// stores (redacted summaries, signature) from these raw inputs; the working
// directory and environment tell it which roots to redact.
struct ToolFailureEvent {
    std::string session_id;
    std::uint64_t turn_id = 0;
    std::string tool_call_id;
    std::string tool_name;
    FailureKind kind = FailureKind::ExecutionError;
    nlohmann::json arguments;
    std::string error;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;
};

// The failure sink held by the agent configuration; shared by every call, so
// record() must serialise its own writes.
class ToolFailureRecorder {
public:
    virtual ~ToolFailureRecorder() = default;
    virtual Result<void> record(ToolFailureEvent event) = 0;
};

// The tool-error result content: {"error": {"kind": kind, "message": message}}.
nlohmann::json tool_error_json(std::string_view kind, std::string message);

}  // namespace orvik::executor
