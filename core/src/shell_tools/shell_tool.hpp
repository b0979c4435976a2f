// What the Bash and PowerShell tools share: the check of their arguments and the project's trust record.
#pragma once

#include <utility>

#include "shell_tools/shell_run.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"
#include "trust/project_trust.hpp"

namespace orvik::shell_tools {

// The base of the two shell tools. Holds the project's trust record, which
// decides whether a git command the analysis passes must still be approved.
// Never concurrency-safe (the tool default): each call runs in a batch of its own.
class ShellTool : public tool::Tool {
public:
    explicit ShellTool(trust::ProjectTrustPtr trust) : trust_(std::move(trust)) {}

    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext&) const final {
        if (auto read = read_shell_arguments(arguments); !read) return std::unexpected(std::move(read.error()));
        return {};
    }

    // The same tool asking `trust` instead.
    virtual tool::ToolPtr with_trust(trust::ProjectTrustPtr trust) const = 0;

protected:
    const trust::ProjectTrustPtr& trust() const { return trust_; }

private:
    trust::ProjectTrustPtr trust_;
};

// Replaces each shell tool of `registry` with one asking `trust`: what a sub-agent
// working in a checkout of its own judges its git by.
void bind_shell_tools(tool::ToolRegistry& registry, const trust::ProjectTrustPtr& trust);

}  // namespace orvik::shell_tools
