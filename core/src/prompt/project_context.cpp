// Reading the project's instruction file and git status into prompt sections.
#include "prompt/project_context.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"
#include "prompt/assembly.hpp"
#include "util/utf8.hpp"
#include "util/read_file.hpp"

namespace orvik::prompt {

namespace {

constexpr std::string_view kCandidates[] = {"CLAUDE.md", "AGENTS.md", "CODEBUDDY.md", "GEMINI.md"};

constexpr std::uint64_t kInstructionsLimit = 16 << 20;

// The canonical form of `path` when it lies inside `root` (canonical) after following links.
std::optional<std::filesystem::path> inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    auto rel = real.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return real;
}

std::optional<ProjectInstructionsFile> find_instructions(const std::filesystem::path& root) {
    std::error_code ec;
    const auto real_root = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    for (std::string_view name : kCandidates) {
        // A cloned repository's `CLAUDE.md -> ~/.ssh/id_ed25519` must not reach the model.
        auto path = inside(real_root, root / name);
        if (!path) continue;
        // Only regular files: opening a FIFO would wait for a writer and hold up start-up.
        auto content = util::read_regular_file(*path, kInstructionsLimit);
        if (!content || !*content || !util::is_valid_utf8(**content)) continue;
        return ProjectInstructionsFile{std::string(name), std::move(**content)};
    }
    return std::nullopt;
}

std::optional<platform::PendingCapture> start_git_status(const std::filesystem::path& root,
                                                         const GitStatusOptions& options) {
    if (!options.run) return std::nullopt;
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), options.guard_args.begin(), options.guard_args.end());
    argv.insert(argv.end(), {"status", "--short"});
    if (!options.guard_args.empty()) argv.push_back("--ignore-submodules=all");
    // A hung git (a stale lock on a network drive, a credential helper) must
    // not hold up start-up, so the call is bounded and a time-out means no status.
    auto started = platform::PendingCapture::start(argv, {.cwd = root, .env = options.env, .timeout = options.timeout});
    if (!started) return std::nullopt;
    return std::move(*started);
}

std::optional<std::string> git_status_output(platform::PendingCapture& git) {
    auto run = git.finish();
    if (!run || run->timed_out || run->exit_code != 0 || !util::is_valid_utf8(run->stdout_data)) return std::nullopt;
    return std::move(run->stdout_data);
}

}  // namespace

struct PendingProjectContext::Git {
    platform::PendingCapture run;
};

PendingProjectContext::PendingProjectContext(const std::filesystem::path& root, const GitStatusOptions& git) {
    if (auto started = start_git_status(root, git)) git_ = std::make_unique<Git>(Git{std::move(*started)});
    context_.instructions = find_instructions(root);
}

PendingProjectContext::PendingProjectContext() = default;
PendingProjectContext::PendingProjectContext(PendingProjectContext&&) noexcept = default;
PendingProjectContext& PendingProjectContext::operator=(PendingProjectContext&&) noexcept = default;
PendingProjectContext::~PendingProjectContext() = default;

ProjectContext PendingProjectContext::get() {
    if (git_) {
        context_.git_status = git_status_output(git_->run);
        git_.reset();
    }
    return context_;
}

ProjectContext load_project_instructions(const std::filesystem::path& root, const GitStatusOptions& git) {
    return PendingProjectContext(root, git).get();
}

PendingProjectContext start_loading_project_instructions(const std::filesystem::path& root, const GitStatusOptions& git) {
    return PendingProjectContext(root, git);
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
