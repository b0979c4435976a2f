// Reading the project's instruction file and git status into prompt sections.
#include "prompt/project_context.hpp"

#include <fmt/format.h>

#include <mutex>

#include "git/guard.hpp"
#include "platform/process.hpp"
#include "prompt/assembly.hpp"
#include "places/exposure.hpp"
#include "places/layout.hpp"
#include "prompt/section.hpp"
#include "tool/paths.hpp"
#include "sandbox/sandbox.hpp"
#include "util/utf8.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"

namespace orvik::prompt {

namespace {

// Builds the two project parts of the system prompt: the text of an instruction file and the
// output of a short git status. Git is started first and left running while the candidates below
// are tried in order, and its output is collected once, on the first get(). Callers either take a
// finished ProjectContext or share a PendingProjectContext whose status section waits at render
// time. A failure on either side leaves that part empty and does not affect the other. The array
// order is the priority: the first usable name wins.
constexpr std::string_view kCandidates[] = {"CLAUDE.md", "AGENTS.md", "CODEBUDDY.md", "GEMINI.md"};

// 16 << 20 is 16,777,216 bytes, the limit handed to the file reader.
constexpr std::uint64_t kInstructionsLimit = 16 << 20;

// The canonical form of `path` when it lies inside `root` (canonical) after following links.
std::optional<std::filesystem::path> inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    // canonical() needs the target to exist, so a missing candidate and a dangling link both end
    // here as an error.
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    if (!util::is_within(real.native(), root.native())) return std::nullopt;
    // The resolved path is returned, so later steps judge and open the link's target, not the
    // link's own name.
    return real;
}

// Why the file at `real` is not the model's to read unasked: the file tools would ask or see nothing there.
std::optional<std::string> kept_from_the_model(const std::filesystem::path& real, const std::filesystem::path& root) {
    const auto place = places::place_of(real.native(), places::process_site(root));
    const auto exposure = places::exposure(place, places::Reader::FileTools);
    // Visible is the one exposure that lets the file through; of the rest, whatever is not Asks is
    // worded as hidden.
    if (exposure == places::Exposure::Visible) return std::nullopt;
    // The place doubles as an index, so place_rows() must stay in the order of the enum's values.
    return fmt::format("{} ({})", exposure == places::Exposure::Asks ? "where reading asks first" : "which is hidden",
                       places::place_rows()[static_cast<std::size_t>(place)].name);
}

void find_instructions(const std::filesystem::path& root, ProjectContext& out) {
    std::error_code ec;
    // The root is resolved too, since inside() compares resolved paths: a root reached through a
    // link would otherwise contain none of its own files.
    const auto real_root = std::filesystem::canonical(root, ec);
    if (ec) return;
    for (std::string_view name : kCandidates) {
        // A cloned repository's `CLAUDE.md -> ~/.ssh/id_ed25519` must not reach the model.
        auto path = inside(real_root, root / name);
        if (!path) continue;
        // Nor `AGENTS.md -> .orvik/diagnostics/tool-failures.jsonl`, which a Read would ask about.
        if (auto why = kept_from_the_model(*path, real_root)) {
            out.left_out.push_back(fmt::format("Instruction file {} left out: it leads to {}, {}.", name,
                                               tool::display_path(real_root, *path), *why));
            continue;
        }
        // Only regular files: opening a FIFO would wait for a writer and hold up start-up.
        auto content = util::read_regular_file(*path, kInstructionsLimit);
        // An empty file passes all three tests, so an empty CLAUDE.md still wins over a filled
        // AGENTS.md.
        if (!content || !*content || !util::is_valid_utf8(**content)) continue;
        // Stores the candidate's name even when it is a link, so the heading shows AGENTS.md and
        // not docs/agents.md.
        out.instructions = ProjectInstructionsFile{std::string(name), std::move(**content)};
        // Candidates after the winner are not looked at, so left_out can only name ones that come
        // before it.
        return;
    }
}

PromptSectionPtr instructions_section(const ProjectInstructionsFile& file) {
    return std::make_unique<TextSection>("ProjectInstructions",
                                         fmt::format("## Project Instructions (from {})\n\n{}", file.file_name, file.content));
}

std::string git_status_text(std::string_view status) { return fmt::format("## Git Status\n\n```\n{}\n```", status); }

}  // namespace

// A started `git status`: through the sandbox's door when confined.
struct StartedGitRun {
    // Exactly one of the two is set by start_git_status(); finish() relies on that when it falls
    // back to plain.
    std::optional<platform::PendingCapture> plain;
    std::optional<sandbox::Sandbox::Run> confined;

    std::expected<platform::CapturedOutput, platform::ProcessError> finish() {
        return confined ? confined->finish() : plain->finish();
    }
};

namespace {

std::unique_ptr<StartedGitRun> start_git_status(const std::filesystem::path& root, const GitStatusOptions& options) {
    // A null result means either that git was switched off or that it could not be started;
    // callers treat both alike.
    if (!options.run) return nullptr;
    std::vector<std::string> args{"status", "--short"};
    if (options.guard) {
        args.emplace_back("--ignore-submodules=all");
        // The sandbox hides orvik's own folder: its tracked files would all show as deleted.
        // The exclusion is pathspec magic, which GIT_LITERAL_PATHSPECS would turn into a name.
        args.insert(args.begin(), "--no-literal-pathspecs");
        // The "--" ends the options, so git reads what follows as a pathspec.
        args.insert(args.end(), {"--", places::project_state_exclusion()});
    }
    // Both paths must be set; one alone is ignored. Inserting at the front last gives --git-dir,
    // --work-tree, --no-literal-pathspecs, status, --short and so on, because git takes its global
    // options before the subcommand.
    if (options.git_dir && options.work_tree)
        args.insert(args.begin(), {"--git-dir=" + options.git_dir->string(), "--work-tree=" + options.work_tree->string()});
    // A hung git (a stale lock on a network drive, a credential helper) must
    // not hold up start-up, so the call is bounded and a time-out means no status.
    auto command = git::git_command(options.guard ? &*options.guard : nullptr, args,
                                    {.cwd = root, .env = options.env, .timeout = options.timeout});
    auto run = std::make_unique<StartedGitRun>();
    if (options.guard) {
        // An untrusted project's git runs in the sandbox, like every command nobody approved.
        const sandbox::SandboxSite site{root, root, *command.options.env};
        auto started = sandbox::Sandbox::here().start(command.argv, site, std::move(command.options));
        if (!started) return nullptr;
        run->confined.emplace(std::move(*started));
    } else {
        auto started = platform::PendingCapture::start(command.argv, std::move(command.options));
        if (!started) return nullptr;
        run->plain.emplace(std::move(*started));
    }
    return run;
}

std::optional<std::string> git_status_output(StartedGitRun& git) {
    auto run = git.finish();
    // Output of a failed run is dropped even if some was printed. A clean tree gives an empty
    // string, which is a status and differs from nullopt.
    if (!run || run->timed_out || run->exit_code != 0 || !util::is_valid_utf8(run->stdout_data)) return std::nullopt;
    return std::move(run->stdout_data);
}

}  // namespace

StartedGitStatus::StartedGitStatus(std::filesystem::path root, GitStatusOptions options,
                                   std::unique_ptr<StartedGitRun> run)
    : root_(std::move(root)), options_(std::move(options)), run_(std::move(run)) {}
// The moves and the destructor are defaulted here because the header only forward-declares
// StartedGitRun, and unique_ptr needs the complete type to delete it.
StartedGitStatus::StartedGitStatus(StartedGitStatus&&) noexcept = default;
StartedGitStatus& StartedGitStatus::operator=(StartedGitStatus&&) noexcept = default;
StartedGitStatus::~StartedGitStatus() = default;

std::optional<StartedGitStatus> StartedGitStatus::start(const std::filesystem::path& root,
                                                        const GitStatusOptions& options) {
    auto started = start_git_status(root, options);
    if (!started) return std::nullopt;
    return StartedGitStatus(root, options, std::move(started));
}

// Lives behind a pointer because a once_flag can be neither copied nor moved, while
// PendingProjectContext must be movable. The pointer also lets the const get() fill in status.
struct PendingProjectContext::Git {
    Git(std::unique_ptr<StartedGitRun> started, std::filesystem::path root, GitStatusOptions options)
        : run(std::move(started)), root(std::move(root)), options(std::move(options)) {}
    std::unique_ptr<StartedGitRun> run;
    std::filesystem::path root;
    GitStatusOptions options;
    std::once_flag collected;
    // Written only inside the call_once in get(), and read only after it.
    std::optional<std::string> status;
};

PendingProjectContext::PendingProjectContext(const std::filesystem::path& root, const GitStatusOptions& git) {
    // Started before the file is read so that the two overlap; git_ stays null when there is no
    // run.
    if (auto started = start_git_status(root, git)) git_ = std::make_unique<Git>(std::move(started), root, git);
    find_instructions(root, context_);
}

PendingProjectContext::PendingProjectContext(StartedGitStatus started) {
    // The root is copied, not moved, because find_instructions() below still reads it.
    if (started.run_)
        git_ = std::make_unique<Git>(std::move(started.run_), started.root_, std::move(started.options_));
    find_instructions(started.root_, context_);
}

PendingProjectContext::PendingProjectContext() = default;
PendingProjectContext::PendingProjectContext(PendingProjectContext&&) noexcept = default;
PendingProjectContext& PendingProjectContext::operator=(PendingProjectContext&&) noexcept = default;
PendingProjectContext::~PendingProjectContext() = default;

ProjectContext PendingProjectContext::get() const {
    ProjectContext out = context_;
    if (git_) {
        // Callers arriving during the first collection block until it is done, then see the same
        // result. The run is finished only once, even when it yields no status.
        std::call_once(git_->collected,
                       [git = git_.get()] { git->status = git_status_output(*git->run); });
        out.git_status = git_->status;
    }
    return out;
}

ProjectContext load_project_instructions(const std::filesystem::path& root, const GitStatusOptions& git) {
    return PendingProjectContext(root, git).get();
}

PendingProjectContext start_loading_project_instructions(const std::filesystem::path& root, const GitStatusOptions& git) {
    return PendingProjectContext(root, git);
}

namespace {

// Holds shared ownership of the context, so the git run stays alive until a render asks for it.
class PendingGitStatusSection final : public PromptSection {
public:
    explicit PendingGitStatusSection(std::shared_ptr<const PendingProjectContext> context)
        : context_(std::move(context)) {}
    std::string name() const override { return "GitStatus"; }
    std::string render(const RenderContext&) const override {
        const auto status = context_->get().git_status;
        // A failed git gives "", the contract's way of saying nothing; a clean tree still renders
        // its heading around an empty block.
        return status ? git_status_text(*status) : std::string();
    }

private:
    std::shared_ptr<const PendingProjectContext> context_;
};

}  // namespace

void project_context_sections(PromptAssembly& assembly, const ProjectContext& context) {
    if (const auto& file = context.instructions) assembly.append(instructions_section(*file));
    if (const auto& status = context.git_status)
        assembly.append(std::make_unique<TextSection>("GitStatus", git_status_text(*status)));
}

void project_context_sections(PromptAssembly& assembly, std::shared_ptr<const PendingProjectContext> context) {
    // instructions() does not wait, so appending leaves git running.
    if (const auto& file = context->instructions()) assembly.append(instructions_section(*file));
    // Appended whenever git was started, even if it fails later. The context is moved last, after
    // its final use here.
    if (context->runs_git()) assembly.append(std::make_unique<PendingGitStatusSection>(std::move(context)));
}

}  // namespace orvik::prompt
