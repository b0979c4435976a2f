// sed: in-place editing, scripts that write or run, and the files a script reads.
#include <fmt/format.h>

#include "bash_security/rule_support.hpp"
#include "bash_security/sed_script.hpp"

namespace orvik::bash_security::rules {

namespace {

// Whether a name takes a value decides which words stay operands: after `--expression` the next
// word is script text, while after `--in-place` it is not, since an optional value must be
// attached with `=`.
constexpr LongOption kSedLong[] = {
    {"expression", Required},
    {"file", Required},
    {"in-place", Optional},
    {"line-length", Required},
    {"quiet"},
    {"silent"},
    {"debug"},
    {"follow-symlinks"},
    {"posix"},
    {"regexp-extended"},
    {"sandbox"},
    {"separate"},
    {"unbuffered"},
    {"null-data"},
    {"zero-terminated"},
    {"binary"},
    {"help"},
    {"version"},
};
constexpr OptionGrammar kSed{"efl", "i", kSedLong};

// Shared by sed_scan_reason and sed_paths, so both agree on which options carry script text.
bool is_sed_script_option(const ScannedOption& o) { return is_short(o, "e") || could_be_any(o, {"expression"}); }
bool is_sed_file_option(const ScannedOption& o) { return is_short(o, "f") || could_be_any(o, {"file"}); }
bool sed_script_file_given(const ScannedArguments& scanned) {
    return first_option(scanned, is_sed_file_option) != nullptr;
}

// In-place editing and --sandbox are judged in every reading, but script text only when whole is
// true.
std::optional<std::string> sed_scan_reason(const ScannedArguments& scanned, bool whole) {
    if (first_option(scanned, [](const ScannedOption& o) { return is_short(o, "i") || could_be_any(o, {"in-place"}); }))
        return "sed -i mutates files in place";
    if (const auto* option = first_option(scanned, [](const ScannedOption& o) { return could_be_any(o, {"sandbox"}); }))
        return fmt::format("sed option `{}` requires review", option->written);
    if (!whole) return std::nullopt;

    std::vector<const Argument*> scripts;
    std::vector<std::string> attached;
    for (const auto& option : scanned.options) {
        if (!is_sed_script_option(option)) continue;
        if (option.has_attached)
            attached.push_back(option.attached);
        else if (option.argument)
            scripts.push_back(option.argument);
    }
    // Without -e or -f, sed takes its first operand as the script: in `sed -n p notes` that is
    // `p`. With -f, that operand is an input file and must not be parsed as a script.
    if (scripts.empty() && attached.empty() && !sed_script_file_given(scanned)) {
        if (scanned.operands.empty()) return std::nullopt;  // sed fails without a script
        scripts.push_back(scanned.operands.front());
    }
    std::string joined;
    for (const auto* script : scripts) {
        // An opaque script has no text that can be examined, so it is refused instead of being
        // parsed.
        if (script->opaque) return fmt::format("sed script `{}` cannot be checked", script->value);
        attached.push_back(script->value);
    }
    for (const auto& script : attached) {
        // Each piece is tested alone before it joins the text, so `p` and `d` are tested singly
        // and then as "p\nd".
        if (sed_script_writes_or_runs(script)) return "sed script can write files or run commands";
        if (!joined.empty()) joined.push_back('\n');
        joined += script;
    }
    // Scripts given in pieces are read as one text by sed.
    if (sed_script_writes_or_runs(joined)) return "sed script can write files or run commands";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sed_reason(std::string_view, Arguments arguments) {
    // This looks at raw words before any grammar is applied, so `-i.bak` is caught wherever it
    // stands, even as the value of another option. A cluster such as `-ni` is left to the scan
    // below.
    for (const auto& arg : arguments)
        if (!arg.opaque && arg.value.starts_with("-i")) return "sed -i mutates files in place";
    return check_every_reading("sed", arguments, kSed, [](const ScannedArguments& scanned, bool whole) {
        return sed_scan_reason(scanned, whole);
    });
}

// The files the r and R commands of a script given in an argument read.
namespace {

void add_sed_reads(std::vector<PathOperand>& out, const Argument* argument, std::string_view script) {
    std::vector<std::string> reads;
    // The verdict is dropped here, because sed_reason gives it; the call is made for the file
    // names it collects.
    sed_script_writes_or_runs(script, &reads);
    for (auto& read : reads) out.push_back({.argument = argument, .inner = std::move(read)});
}

}  // namespace

std::vector<PathOperand> sed_paths(std::string_view, Arguments arguments) {
    const auto scanned = scan_options(arguments, kSed);
    const bool script_option = first_option(scanned, [](const ScannedOption& o) {
                                   return is_sed_script_option(o) || is_sed_file_option(o);
                               }) != nullptr;
    // One operand is skipped when it is the script: `sed p notes` yields only `notes`, and `sed -e
    // p notes` skips nothing.
    auto out = scanned_paths(scanned, arguments, script_option ? 0 : 1, false, is_sed_file_option,
                             [](const ScannedOption&) { return FileHolds::SedScript; });
    if (!script_option && !scanned.operands.empty())
        add_sed_reads(out, scanned.operands.front(), scanned.operands.front()->value);
    for (const auto& option : scanned.options) {
        if (!is_sed_script_option(option)) continue;
        // An attached script has no word of its own, so its reads are tied to the word holding the
        // option: `-er notes` gives inner `notes`.
        if (option.has_attached)
            add_sed_reads(out, &arguments[option.index], option.attached);
        else if (option.argument)
            add_sed_reads(out, option.argument, option.argument->value);
    }
    return out;
}

}  // namespace orvik::bash_security::rules
