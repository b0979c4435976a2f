// Failure kind names and the tool-error result object.
#include "executor/failure.hpp"

namespace orvik::executor {

// The switch has no default, so compilers can warn when a new enumerator lacks a name.
std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::ValidationError:
            return "validation_error";
        case FailureKind::PermissionDenied:
            return "permission_denied";
        case FailureKind::PermissionRequired:
            return "permission_required";
        case FailureKind::PermissionError:
            return "permission_error";
        case FailureKind::ToolNotFound:
            return "tool_not_found";
        case FailureKind::ExecutionError:
            return "execution_error";
        case FailureKind::ExecutionPanic:
            return "execution_panic";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "execution_error";
}

// The nested braces become JSON objects because each inner list is a pair that starts with a
// string key.
nlohmann::json tool_error_json(std::string_view kind, std::string message) {
    return {{"error", {{"kind", kind}, {"message", std::move(message)}}}};
}

}  // namespace orvik::executor
