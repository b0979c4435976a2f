// The settings and services a tool call and the executor take from the agent configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/approval.hpp"
#include "executor/failure.hpp"
#include "executor/permission_rules.hpp"

namespace orvik::executor {

// Filled by the runtime from its agent configuration; copied into every
// call's task, sharing the handles.
struct ToolCallSettings {
    std::filesystem::path cwd;
    std::filesystem::path project_root;  // as in tool::ToolContext
    std::map<std::string, std::string> env;
    std::uint32_t tool_concurrency_limit = 10;
    std::optional<std::uint64_t> tool_timeout_ms;  // 0 counts as absent
    std::uint64_t max_file_read_bytes = 52428800;
    bool validate_tool_schemas = true;
    std::optional<std::vector<PermissionRule>> permission_rules;
    std::shared_ptr<ApprovalHandler> approval_handler;
    std::shared_ptr<ToolFailureRecorder> failure_recorder;
};

}  // namespace orvik::executor
