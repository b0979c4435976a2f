// Pinning the programs a command line runs: shell scripts, Python modules and Node preloads.
#include "trust/program_pin.hpp"

#include <algorithm>
#include <variant>

#include "bash_security/analyzer.hpp"
#include "platform/program_lookup.hpp"
#include "trust/program_files.hpp"
#include "util/real_path.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr int kMaxDepth = 4;  // sh -c 'bash -c "..."'

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_inside(const fs::path& root, const fs::path& path) {
    return util::is_within(util::lexically_normal(path.native()), util::lexically_normal(root.native()));
}

std::string program_name(const std::string& command) { return fs::path(command).filename().string(); }

bool is_shell(const std::string& name) { return name == "sh" || name == "bash" || name == "dash" || name == "zsh"; }
bool is_python(const std::string& name) { return name.starts_with("python"); }
bool is_node(const std::string& name) { return name == "node" || name == "nodejs"; }

// Every file of a package folder inside the project, as a plugin's folder is covered.
void add_folder(const fs::path& root, const fs::path& dir, PinnedProgram& out) {
    if (!is_inside(root, dir.lexically_normal()) || !is_dir(dir)) return;
    for (auto& file : component_files(dir, root)) out.files.push_back(std::move(file));
}

// A bare name runs the first such file along PATH: the same name in a project folder
// that comes before the one it resolves to would run instead, so each such path is
// covered, missing or not (folders outside the project, an `nvm use`, change nothing).
void add_path_shadows(const fs::path& root, const std::string& command, PinnedProgram& out) {
    if (command.empty() || command.find('/') != std::string::npos) return;
    const auto search = platform::own_search_path();
    for (const std::string_view folder : platform::search_folders(search)) {
        const std::string dir(folder);
        if (is_inside(root, dir)) out.files.push_back(fs::path(dir) / command);
        if (platform::find_program(command, dir)) return;
    }
}

void pin(const fs::path& root, std::span<const fs::path> bases, const std::string& command,
         std::span<const std::string> args, int depth, PinnedProgram& out) {
    add_path_shadows(root, command, out);
    for (auto& file : named_program_files(root, bases, command, args)) out.files.push_back(std::move(file));
    const std::string name = program_name(command);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_next = i + 1 < args.size();
        if (is_shell(name) && arg == "-c") {
            if (!has_next || depth >= kMaxDepth) {
                out.pinned = !has_next;
                return;
            }
            const auto parsed = bash_security::check_bash_syntax(args[i + 1]);
            const auto* commands = std::get_if<bash_security::SyntaxCheckResult::Commands>(&parsed.kind);
            if (!commands) {
                out.pinned = false;
                return;
            }
            for (const auto& simple : commands->commands) {
                if (simple.words.empty()) continue;
                // What an expansion names is known only when the script runs.
                const bool expands = simple.words.front().find_first_of("$`") != std::string::npos ||
                                     std::any_of(simple.arguments.begin(), simple.arguments.end(),
                                                 [](const auto& a) { return a.opaque || a.unresolved; });
                if (expands) {
                    out.pinned = false;
                    return;
                }
                const std::vector<std::string> rest(simple.words.begin() + 1, simple.words.end());
                pin(root, bases, simple.words.front(), rest, depth + 1, out);
            }
            return;  // the words after the script are its $0, $1...
        }
        // Code on the command line itself: nothing a file holds.
        if ((is_python(name) && arg == "-c") ||
            (is_node(name) && (arg == "-e" || arg == "--eval" || arg == "-p" || arg == "--print")) ||
            ((name == "perl" || name == "ruby") && arg == "-e")) {
            out.pinned = false;
            return;
        }
        if (is_python(name) && (arg == "-m" || (arg.starts_with("-m") && arg.size() > 2))) {
            const std::string module = arg == "-m" ? (has_next ? args[i + 1] : "") : arg.substr(2);
            const std::string top = module.substr(0, module.find('.'));
            if (top.empty()) return;
            for (const auto& base : bases) {
                add_folder(root, base / top, out);
                for (auto& file : named_program_files(root, std::span(&base, 1), top + ".py", {}))
                    out.files.push_back(std::move(file));
            }
            return;  // what follows goes to the module
        }
        if (is_node(name)) {
            std::string preload;
            for (const char* flag : {"-r", "--require", "--import"}) {
                if (arg == flag && has_next) preload = args[i + 1];
                else if (arg.starts_with(std::string(flag) + "=")) preload = arg.substr(std::string(flag).size() + 1);
            }
            if (preload.empty() || preload.starts_with('.') || preload.starts_with('/')) continue;  // a path: named above
            // A package name: its folder under node_modules.
            const std::string package = preload.starts_with('@') ? preload.substr(0, preload.find('/', preload.find('/') + 1))
                                                                 : preload.substr(0, preload.find('/'));
            for (const auto& base : bases) add_folder(root, base / "node_modules" / package, out);
        }
    }
}

}  // namespace

std::string command_line_text(const std::string& command, std::span<const std::string> args) {
    std::string out = command + '\0';
    for (const auto& arg : args) out += arg + '\0';
    return out;
}

PinnedProgram pin_program(const fs::path& project_root, std::span<const fs::path> bases, const std::string& command,
                          std::span<const std::string> args) {
    PinnedProgram out;
    pin(project_root.lexically_normal(), bases, command, args, 0, out);
    if (!out.pinned) out.text = command_line_text(command, args);
    return out;
}

}  // namespace orvik::trust
