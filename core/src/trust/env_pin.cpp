// Pinning the files a trusted [env] value makes a program run or load.
#include "trust/env_pin.hpp"

#include <algorithm>
#include <cctype>

#include "trust/program_files.hpp"
#include "trust/program_pin.hpp"
#include "util/real_path.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

// Turns environment values into two lists: project files to pin by content, and texts to hold
// where the value alone does not tell which files run. A variable's name is looked up in a table
// that gives its kind, and the kind decides how the value is split and which pinning helper reads
// it. Assignments in front of a command line are first gathered into a map and then take the same
// path, so both sources follow one set of rules.
enum class ValueKind { Paths, File, Folders, Command, NodeOptions, Text };

struct CodeVariable {
    std::string_view name;
    ValueKind kind;
};

// Names match exactly and case counts; a variable missing here adds neither a file nor a text.
constexpr CodeVariable kVariables[] = {
    {"BASH_ENV", ValueKind::Paths},          {"ENV", ValueKind::Paths},          {"PYTHONSTARTUP", ValueKind::Paths},
    {"LD_PRELOAD", ValueKind::Paths},        {"PYTHONPATH", ValueKind::Folders}, {"LD_LIBRARY_PATH", ValueKind::Folders},
    {"GIT_EXTERNAL_DIFF", ValueKind::Command}, {"GIT_SSH", ValueKind::Command},  {"GIT_SSH_COMMAND", ValueKind::Command},
    {"GIT_ASKPASS", ValueKind::Command},     {"SSH_ASKPASS", ValueKind::Command}, {"NODE_OPTIONS", ValueKind::NodeOptions},
    {"PERL5OPT", ValueKind::Text},           {"RUBYOPT", ValueKind::Text},
    // git reads these files as its own configuration, runs its commands from this
    // folder, and copies hooks from that one into every repository it makes.
    {"GIT_CONFIG_GLOBAL", ValueKind::File},  {"GIT_CONFIG_SYSTEM", ValueKind::File},
    {"GIT_EXEC_PATH", ValueKind::Folders},   {"GIT_TEMPLATE_DIR", ValueKind::Folders},
};

// Runs of separators give no empty words: "a::b" split at ":" yields "a" and "b". The last word
// ends at the text's size, so the next start lies past it and the loop stops.
std::vector<std::string> split_words(std::string_view text, std::string_view separators) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = std::min(text.find_first_of(separators, at), text.size());
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// With any of these characters the path depends on the environment at run time, so the text does
// not name a file.
bool has_expansion(std::string_view text) { return text.find_first_of("$`~") != std::string_view::npos; }

}  // namespace

EnvPins pin_env_programs(const fs::path& project_root, const std::map<std::string, std::string>& env) {
    EnvPins out;
    // The containment test below compares text, so root and folder must both be normalized.
    const fs::path root = project_root.lexically_normal();
    const std::vector<fs::path> bases{root};
    for (const auto& [name, value] : env) {
        const auto* variable = std::find_if(std::begin(kVariables), std::end(kVariables),
                                            [&](const CodeVariable& v) { return v.name == name; });
        if (variable == std::end(kVariables) || value.empty()) continue;
        // The NUL keeps name and value apart, since neither can contain one in an environment.
        auto hold = [&] { out.unpinned_texts.push_back("env " + name + '\0' + value); };
        switch (variable->kind) {
        case ValueKind::Paths:
            // A list separated by colons or blanks (LD_PRELOAD takes both).
            if (has_expansion(value)) {
                // One expansion holds the whole list; its plain words are not pinned separately.
                hold();
                break;
            }
            for (const auto& word : split_words(value, ": \t"))
                for (auto& file : named_program_files(root, bases, word, {})) out.files.push_back(std::move(file));
            break;
        case ValueKind::File:
            // One path, blanks and colons included.
            if (has_expansion(value)) {
                hold();
                break;
            }
            for (auto& file : named_program_files(root, bases, value, {})) out.files.push_back(std::move(file));
            break;
        case ValueKind::Folders:
            if (has_expansion(value)) {
                hold();
                break;
            }
            for (const auto& word : split_words(value, ":")) {
                // Relative folders count from the project root. With root /p, "lib/../../q"
                // becomes /q and is skipped as outside.
                const fs::path dir = (fs::path(word).is_absolute() ? fs::path(word) : root / word).lexically_normal();
                if (!util::is_within(dir.native(), root.native())) continue;
                for (auto& file : component_files(dir, root)) out.files.push_back(std::move(file));
            }
            break;
        case ValueKind::Command: {
            // git and ssh hand these to `sh -c` (GIT_SSH and the askpass programs by path alone).
            const std::vector<std::string> args{"-c", value};
            auto pinned = pin_program(root, bases, "sh", args);
            for (auto& file : pinned.files) out.files.push_back(std::move(file));
            // Files found so far stay pinned even when the text must be held as well.
            if (!pinned.pinned) hold();
            break;
        }
        case ValueKind::NodeOptions: {
            // Looking for "-r" also finds "--require", whose second dash precedes the r. Values
            // with neither option add nothing.
            if (value.find("-r") == std::string::npos && value.find("--import") == std::string::npos) break;
            auto pinned = pin_program(root, bases, "node", split_words(value, " \t"));
            for (auto& file : pinned.files) out.files.push_back(std::move(file));
            if (!pinned.pinned || has_expansion(value)) hold();
            break;
        }
        case ValueKind::Text:
            hold();
            break;
        }
    }
    return out;
}

// Reads words up to the first that is no assignment: "env GIT_SSH=./s.sh git pull" skips "env",
// takes GIT_SSH and stops at "git".
EnvPins pin_command_assignments(const fs::path& project_root, std::string_view command) {
    std::map<std::string, std::string> assigned;
    const auto words = split_words(command, " \t\n");
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& word = words[i];
        if (i == 0 && word == "env") continue;
        const auto eq = word.find('=');
        const bool name = eq != std::string::npos && eq > 0 &&
                          std::all_of(word.begin(), word.begin() + eq, [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                          }) && !std::isdigit(static_cast<unsigned char>(word[0]));
        if (!name) break;
        // Splitting at blanks ignores quoting: A="b c" would break into two words. The whole
        // command is held instead, which also covers assignments already gathered.
        if (word.find_first_of("'\"\\") != std::string::npos) {
            EnvPins held;
            // A "\0" literal would append nothing here, as it reads as an empty C string.
            held.unpinned_texts.push_back("env <command>" + std::string(1, '\0') + std::string(command));
            return held;
        }
        // A repeated name keeps its last value, as in a shell.
        assigned[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return pin_env_programs(project_root, assigned);
}

}  // namespace orvik::trust
