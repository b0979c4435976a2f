// The project's instruction file and git status, read once and carried as prompt sections.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvik::prompt {

class PromptAssembly;

struct ProjectInstructionsFile {
    std::string file_name;  // "CLAUDE.md", "AGENTS.md", "CODEBUDDY.md" or "GEMINI.md"
    std::string content;
    bool operator==(const ProjectInstructionsFile&) const = default;
};

struct ProjectContext {
    std::optional<ProjectInstructionsFile> instructions;
    std::optional<std::string> git_status;  // `git status --short` output, unchanged
    bool operator==(const ProjectContext&) const = default;
};

// How long `git status` may take before it is killed and the status left out.
inline constexpr std::chrono::seconds kGitStatusTimeout{10};

// The first candidate in the root (never above it) that reads as UTF-8, and
// the output of `git status --short` run there. Every failure is silent and
// only leaves its part out; blocks until git exits or `git_timeout` passes.
ProjectContext load_project_instructions(const std::filesystem::path& root,
                                         std::chrono::milliseconds git_timeout = kGitStatusTimeout);

// Appends "ProjectInstructions" then "GitStatus", each only when present.
void project_context_sections(PromptAssembly& assembly, const ProjectContext& context);

}  // namespace orvik::prompt
