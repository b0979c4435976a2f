// Reading the project's instruction file and git status into prompt sections.
#include "prompt/project_context.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "prompt/assembly.hpp"
#include "util/utf8.hpp"
#include "util/read_file.hpp"

namespace orvik::prompt {

namespace {

constexpr std::string_view kCandidates[] = {"CLAUDE.md", "AGENTS.md", "CODEBUDDY.md", "GEMINI.md"};

std::optional<ProjectInstructionsFile> find_instructions(const std::filesystem::path& root) {
    for (std::string_view name : kCandidates) {
        auto path = root / name;
        struct stat st {};
        // Only regular files: opening a FIFO would wait for a writer and hold up start-up.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto content = util::try_read_file(path);
        if (!content || !util::is_valid_utf8(*content)) continue;
        return ProjectInstructionsFile{std::string(name), std::move(*content)};
    }
    return std::nullopt;
}

std::optional<std::string> read_git_status(const std::filesystem::path& root, std::chrono::milliseconds timeout) {
    // A hung git (a stale lock on a network drive, a credential helper) must
    // not hold up start-up, so the call is bounded and a time-out means no status.
    auto run = platform::run_and_capture({"git", "status", "--short"}, {.cwd = root, .timeout = timeout});
    if (!run || run->timed_out || run->exit_code != 0 || !util::is_valid_utf8(run->stdout_data)) return std::nullopt;
    return std::move(run->stdout_data);
}

}  // namespace

ProjectContext load_project_instructions(const std::filesystem::path& root, std::chrono::milliseconds git_timeout) {
    return ProjectContext{find_instructions(root), read_git_status(root, git_timeout)};
}

void project_context_sections(PromptAssembly& assembly, const ProjectContext& context) {
    if (const auto& file = context.instructions) {
        assembly.append(std::make_unique<TextSection>(
            "ProjectInstructions", fmt::format("## Project Instructions (from {})\n\n{}", file->file_name, file->content)));
    }
    if (const auto& status = context.git_status) {
        assembly.append(std::make_unique<TextSection>("GitStatus", fmt::format("## Git Status\n\n```\n{}\n```", *status)));
    }
}

}  // namespace orvik::prompt
