// The Bash command analysis on arbitrary text: a verdict for every input, the same one each time, and an
// allow only for one allow-listed command that no appended or prepended command can ride along with.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "bash_security/analyzer.hpp"
#include "bash_security/prefix.hpp"
#include "fuzz_check.hpp"
#include "util/unicode.hpp"

namespace bs = orvik::bash_security;

namespace {

constexpr std::array<std::string_view, 30> kMayRunUnasked = {
    "cat",  "pwd",  "ls",    "head",    "tail", "less", "echo",   "printf", "rg",   "grep",
    "egrep", "fgrep", "wc",  "cut",     "sort", "uniq", "tr",     "stat",   "file", "strings",
    "which", "whoami", "date", "uname", "id",   "test", "[",      "git",    "sed",  "find",
};

bool blank(std::string_view text) { return orvik::util::trim_white_space(text).empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view command(reinterpret_cast<const char*>(data), size);
    const auto verdict = bs::analyze_bash_command(command);
    FUZZ_CHECK(bs::analyze_bash_command(command) == verdict);
    if (verdict) FUZZ_CHECK(!verdict->empty());

    const auto checked = bs::check_bash_syntax(command);
    const auto* commands = std::get_if<bs::SyntaxCheckResult::Commands>(&checked.kind);
    if (commands) {
        FUZZ_CHECK(commands->commands.size() <= 1);
        for (const auto& simple : commands->commands) FUZZ_CHECK(!simple.words.empty());
    }
    if (auto* rejected = std::get_if<bs::SyntaxCheckResult::Rejected>(&checked.kind))
        FUZZ_CHECK(!rejected->reason.empty());

    const auto prefix = bs::shell_rule_prefix(command);
    FUZZ_CHECK(bs::shell_rule_prefix(command) == prefix);
    if (const auto* known = std::get_if<bs::CommandPrefix::Known>(&prefix.kind)) FUZZ_CHECK(!known->text.empty());

    // Whatever follows it, a command that is not allow-listed keeps the whole text asking.
    FUZZ_CHECK(bs::analyze_bash_command("rm -rf y\n" + std::string(command)).has_value());

    if (!verdict && !blank(command)) {
        FUZZ_CHECK(commands && commands->commands.size() == 1);
        const auto& name = commands->commands.front().words.front();
        FUZZ_CHECK(name.find('/') == std::string::npos);
        FUZZ_CHECK(std::find(kMayRunUnasked.begin(), kMayRunUnasked.end(), name) != kMayRunUnasked.end());
        FUZZ_CHECK(bs::bash_command_name(command) == name);
        FUZZ_CHECK(!std::holds_alternative<bs::CommandPrefix::Unanalysable>(prefix.kind));
        // A second command on its own line is seen, unless a comment or a line continuation swallows it.
        const auto trimmed = orvik::util::trim_white_space(command);
        if (command.find('#') == std::string_view::npos && !trimmed.ends_with('\\'))
            FUZZ_CHECK(bs::analyze_bash_command(std::string(command) + "\nrm -rf y").has_value());
    }
    return 0;
}
