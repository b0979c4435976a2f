// The parameter table of the cmdlets the PowerShell analysis may clear, from their documented
// parameter sets in PowerShell 7 and Windows PowerShell 5.1, and PowerShell's way of binding names.
#include "bash_security/powershell_parameters.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace orvik::bash_security {

namespace {

// Works out which words of one cmdlet call may name items on disk, and whether the call may
// recurse, follow links or list names only. powershell_paths looks the cmdlet up in a constant
// table, binds its dash words against that cmdlet's parameters plus the common ones, and sorts the
// other words into patterns, values and paths. A parameter counts as bound only when PowerShell 7
// and 5.1 agree on it; otherwise its words are kept as possible paths. Lookups go by canonical
// name, so an alias must be resolved before the call.
enum Version : unsigned { kPs7 = 1, kPs51 = 2, kBoth = kPs7 | kPs51 };
// Switch leaves the next word alone. Value and Path both consume it unless a value is attached
// after a colon, and only Path reports it. A value-taking parameter marked Switch would turn its
// value into a positional word; a switch marked Value would swallow a real path.
enum class Takes { Switch, Value, Path };

// A row's address is its identity: bind compares pointers, so a parameter present in both versions
// must be a single row with kBoth. Split into one row per version it would never bind.
struct Parameter {
    std::string_view name;
    std::string_view aliases;  // separated by spaces
    Takes takes;
    unsigned versions = kBoth;
};

// Every cmdlet with [CmdletBinding] has these.
constexpr Parameter kCommon[] = {
    {"Verbose", "vb", Takes::Switch},
    {"Debug", "db", Takes::Switch},
    {"ErrorAction", "ea", Takes::Value},
    {"WarningAction", "wa", Takes::Value},
    {"InformationAction", "infa", Takes::Value},
    {"ProgressAction", "proga", Takes::Value, kPs7},
    {"ErrorVariable", "ev", Takes::Value},
    {"WarningVariable", "wv", Takes::Value},
    {"InformationVariable", "iv", Takes::Value},
    {"OutVariable", "ov", Takes::Value},
    {"OutBuffer", "ob", Takes::Value},
    {"PipelineVariable", "pv", Takes::Value},
};

// The parameters of the filesystem provider cmdlets that name items.
#define ORVIK_PS_PATHS                                        \
    {"Path", "", Takes::Path}, {"LiteralPath", "PSPath LP", Takes::Path}
// These are Value because they hold wildcards that narrow a listing; in "-Filter *.txt src" the
// pattern is consumed and only src is reported.
#define ORVIK_PS_FILTERS                                                                      \
    {"Filter", "", Takes::Value}, {"Include", "", Takes::Value}, {"Exclude", "", Takes::Value}
#define ORVIK_PS_TRANSACTION {"UseTransaction", "usetx", Takes::Switch, kPs51}

// Short aliases matter here because an exact alias beats prefixes: "-s" is Recurse although System
// also starts with s, and "-d" is Directory despite Depth and Debug. "-fo" fits both Force and
// FollowSymlink and stays unbound.
constexpr Parameter kGetChildItem[] = {
    ORVIK_PS_PATHS, ORVIK_PS_FILTERS, ORVIK_PS_TRANSACTION,
    {"Recurse", "s", Takes::Switch},      {"Depth", "", Takes::Value},        {"Force", "", Takes::Switch},
    {"Name", "", Takes::Switch},          {"Attributes", "", Takes::Value},   {"FollowSymlink", "", Takes::Switch},
    {"Directory", "ad d", Takes::Switch}, {"File", "af", Takes::Switch},      {"Hidden", "ah h", Takes::Switch},
    {"ReadOnly", "ar", Takes::Switch},    {"System", "as", Takes::Switch},
};

// The counts take a value, so in "-First 5 a.txt" the 5 is consumed through the alias of
// TotalCount and a.txt remains positional.
constexpr Parameter kGetContent[] = {
    ORVIK_PS_PATHS, ORVIK_PS_FILTERS, ORVIK_PS_TRANSACTION,
    {"ReadCount", "", Takes::Value},     {"TotalCount", "First Head", Takes::Value}, {"Tail", "Last", Takes::Value},
    {"Force", "", Takes::Switch},        {"Credential", "", Takes::Value},           {"Delimiter", "", Takes::Value},
    {"Wait", "", Takes::Switch},         {"Raw", "", Takes::Switch},                 {"Encoding", "", Takes::Value},
    {"AsByteStream", "", Takes::Switch, kPs7}, {"Stream", "", Takes::Value},
};

constexpr Parameter kGetItem[] = {
    ORVIK_PS_PATHS, ORVIK_PS_FILTERS, ORVIK_PS_TRANSACTION,
    {"Force", "", Takes::Switch}, {"Credential", "", Takes::Value}, {"Stream", "", Takes::Value},
};

// "-Path" is also a prefix of PathType and binds only because exact names win; "-Pat" fits both
// and is left unbound.
constexpr Parameter kTestPath[] = {
    ORVIK_PS_PATHS, ORVIK_PS_FILTERS, ORVIK_PS_TRANSACTION,
    {"PathType", "Type", Takes::Value}, {"IsValid", "", Takes::Switch},   {"Credential", "", Takes::Value},
    {"OlderThan", "", Takes::Value},    {"NewerThan", "", Takes::Value},
};

constexpr Parameter kGetFileHash[] = {
    ORVIK_PS_PATHS, {"InputStream", "", Takes::Value}, {"Algorithm", "", Takes::Value},
};

// RelativeBasePath exists in one version only, so it does not bind; in "-RelativeBasePath base x"
// both base and x then come out as positional paths.
constexpr Parameter kResolvePath[] = {
    ORVIK_PS_PATHS, ORVIK_PS_TRANSACTION,
    {"Relative", "", Takes::Switch}, {"Credential", "", Takes::Value},
    {"RelativeBasePath", "", Takes::Path, kPs7}, {"Force", "", Takes::Switch, kPs7},
};

// Pattern and Path share a prefix, so "-Pa" is ambiguous, and powershell_paths then has to assume
// that a pattern may have been given by name.
constexpr Parameter kSelectString[] = {
    {"Pattern", "", Takes::Value},   ORVIK_PS_PATHS,
    {"InputObject", "", Takes::Value}, {"SimpleMatch", "", Takes::Switch}, {"CaseSensitive", "", Takes::Switch},
    {"Quiet", "", Takes::Switch},      {"List", "", Takes::Switch},        {"NoEmphasis", "", Takes::Switch, kPs7},
    {"Include", "", Takes::Value},     {"Exclude", "", Takes::Value},      {"NotMatch", "", Takes::Switch},
    {"AllMatches", "", Takes::Switch}, {"Encoding", "", Takes::Value},     {"Context", "", Takes::Value},
    {"Raw", "", Takes::Switch, kPs7},  {"Culture", "", Takes::Value, kPs7},
};

// Its names and ids select processes rather than items on disk, so no row is a Path.
constexpr Parameter kGetProcess[] = {
    {"Name", "ProcessName", Takes::Value},  {"Id", "PID", Takes::Value},
    {"InputObject", "", Takes::Value},      {"IncludeUserName", "", Takes::Switch},
    {"Module", "", Takes::Switch},          {"FileVersionInfo", "FV FVI", Takes::Switch},
    {"ComputerName", "Cn", Takes::Value, kPs51},
};

constexpr Parameter kGetService[] = {
    {"Name", "ServiceName", Takes::Value},  {"DisplayName", "", Takes::Value},
    {"Include", "", Takes::Value},          {"Exclude", "", Takes::Value},
    {"InputObject", "", Takes::Value},      {"DependentServices", "DS", Takes::Switch},
    {"RequiredServices", "SDO ServicesDependedOn", Takes::Switch},
    {"ComputerName", "Cn", Takes::Value, kPs51},
};

constexpr Parameter kGetLocation[] = {
    ORVIK_PS_TRANSACTION,
    {"PSProvider", "", Takes::Value}, {"PSDrive", "", Takes::Value},
    {"Stack", "", Takes::Switch},     {"StackName", "", Takes::Value},
};

// The objects it writes are what the next stage may take as paths.
constexpr Parameter kWriteOutput[] = {
    {"InputObject", "", Takes::Path}, {"NoEnumerate", "", Takes::Switch},
};

#undef ORVIK_PS_PATHS
#undef ORVIK_PS_FILTERS
#undef ORVIK_PS_TRANSACTION

// None ends powershell_paths at once with an empty result. Paths and Objects are both collected,
// but only Paths makes powershell_reads_paths true.
enum class Words { None, Paths, Objects };

struct Cmdlet {
    std::string_view name;
    std::span<const Parameter> parameters;
    Words words;         // what its positional and path words are
    bool pattern_first;  // the first positional word is a pattern (Select-String)
};

constexpr Cmdlet kCmdlets[] = {
    {"Get-ChildItem", kGetChildItem, Words::Paths, false}, {"Get-Content", kGetContent, Words::Paths, false},
    {"Get-Item", kGetItem, Words::Paths, false},           {"Test-Path", kTestPath, Words::Paths, false},
    {"Get-FileHash", kGetFileHash, Words::Paths, false},   {"Resolve-Path", kResolvePath, Words::Paths, false},
    {"Select-String", kSelectString, Words::Paths, true},  {"Get-Process", kGetProcess, Words::None, false},
    {"Get-Service", kGetService, Words::None, false},      {"Get-Location", kGetLocation, Words::None, false},
    {"Write-Output", kWriteOutput, Words::Objects, false},
};

// Matches without regard to ASCII case and returns a pointer into the static table, or null for a
// cmdlet that is not listed.
const Cmdlet* find_cmdlet(std::string_view canonical) {
    for (const auto& cmdlet : kCmdlets)
        if (util::ascii_iequal(cmdlet.name, canonical)) return &cmdlet;
    return nullptr;
}

// Visits the full name, then each alias: "PSPath LP" on LiteralPath gives LiteralPath, PSPath, LP.
// Both std::min calls handle the last alias, which has no space after it.
template <class Visit>
void each_name(const Parameter& parameter, Visit visit) {
    visit(parameter.name);
    std::string_view aliases = parameter.aliases;
    while (!aliases.empty()) {
        const auto space = std::min(aliases.find(' '), aliases.size());
        visit(aliases.substr(0, space));
        aliases.remove_prefix(std::min(space + 1, aliases.size()));
    }
}

// What `written` binds to in one version: an exact name or alias, else the
// one parameter it is a prefix of; none when unknown or ambiguous.
const Parameter* bind_in(const Cmdlet& cmdlet, std::string_view written, Version version) {
    const Parameter* exact = nullptr;
    // Holds each parameter once even when several of its names match. Without the duplicate check,
    // a prefix shared by a name and its own alias would look ambiguous.
    std::vector<const Parameter*> prefixed;
    auto consider = [&](const Parameter& parameter) {
        if (!(parameter.versions & version)) return;
        each_name(parameter, [&](std::string_view name) {
            if (util::ascii_iequal(name, written)) exact = &parameter;
            if (name.size() >= written.size() && util::ascii_iequal(name.substr(0, written.size()), written) &&
                std::find(prefixed.begin(), prefixed.end(), &parameter) == prefixed.end())
                prefixed.push_back(&parameter);
        });
    };
    for (const auto& parameter : cmdlet.parameters) consider(parameter);
    for (const auto& parameter : kCommon) consider(parameter);
    // Has to come before the prefix count, since an exact name may be the start of a longer one,
    // as Relative is of RelativeBasePath.
    if (exact) return exact;
    return prefixed.size() == 1 ? prefixed.front() : nullptr;
}

// Bound alike in both versions, or not at all.
const Parameter* bind(const Cmdlet& cmdlet, std::string_view written) {
    const Parameter* seven = bind_in(cmdlet, written, kPs7);
    const Parameter* five = bind_in(cmdlet, written, kPs51);
    return seven && seven == five ? seven : nullptr;
}

// "-Name" or "-Name:value": a dash, then a letter, "_" or "?".
bool is_parameter_word(std::string_view word) {
    return word.size() >= 2 && word.front() == '-' &&
           (util::is_ascii_alpha(word[1]) || word[1] == '_' || word[1] == '?');
}

}  // namespace

bool powershell_reads_paths(std::string_view canonical) {
    const Cmdlet* cmdlet = find_cmdlet(canonical);
    return cmdlet && cmdlet->words == Words::Paths;
}

// Returns the possible path words in argument order. The result is also empty for a cmdlet that is
// not in the table, so empty alone does not show that a command touches no paths.
PowerShellPaths powershell_paths(std::string_view canonical, std::span<const std::string> arguments) {
    PowerShellPaths out;
    auto& paths = out.words;
    const Cmdlet* cmdlet = find_cmdlet(canonical);
    if (!cmdlet || cmdlet->words == Words::None) return out;
    // PowerShell binds named parameters before positional ones: with a -Pattern
    // anywhere (or a word that might be one), every positional word is a path.
    bool pattern_pending = cmdlet->pattern_first, ended = false;
    // Looks ahead for -Pattern before any word is sorted. In "foo a.txt -Pattern bar" both foo and
    // a.txt are paths, while in "foo a.txt" foo is the pattern. The scan stops at "--" because
    // later words cannot be parameters.
    for (std::size_t i = 0; pattern_pending && i < arguments.size() && arguments[i] != "--"; ++i) {
        const std::string_view word = arguments[i];
        if (!is_parameter_word(word)) continue;
        const std::string_view name = word.substr(1, std::min(word.find(':'), word.size()) - 1);
        const Parameter* parameter = bind(*cmdlet, name);
        // An unbound name also clears the flag. Otherwise the main loop could take the word after
        // it for the pattern and leave it out of the paths.
        if (!parameter || parameter->name == "Pattern") pattern_pending = false;
        else if (parameter->takes != Takes::Switch && word.find(':') == std::string_view::npos) ++i;
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i];
        if (!ended && word == "--") {
            ended = true;
            continue;
        }
        // After the first "--" even words with a leading dash are positional, and so is a second
        // "--".
        if (ended || !is_parameter_word(word)) {
            // Select-String's first positional word is its pattern.
            if (pattern_pending) pattern_pending = false;
            else paths.emplace_back(word);
            continue;
        }
        const auto colon = word.find(':');
        // For "-Path:x" the colon is at 5, so four characters from index 1 give "Path"; without a
        // colon the rest of the word is the name.
        const std::string_view name = word.substr(1, colon == std::string_view::npos ? colon : colon - 1);
        const bool attached = colon != std::string_view::npos;
        const Parameter* parameter = bind(*cmdlet, name);
        if (!parameter) {
            // Unknown or ambiguous: whatever it takes could be a path, and so
            // could the next word; -Recurse could be among the candidates.
            if (attached) paths.emplace_back(word.substr(colon + 1));
            const std::string lower = util::ascii_lower(std::string(name));
            // The flags are set from the first letter alone, which errs towards the wider reach:
            // "-r" on Get-ChildItem could be Recurse or ReadOnly, so recurse is set.
            out.recurse |= lower.starts_with('r') || name.empty();
            out.follows_links |= lower.starts_with('f') || name.empty();
            out.names_only |= lower.starts_with('n') || name.empty();
            continue;
        }
        // Compares the table's full name, so "-s" counts as Recurse too. An attached value is not
        // read: "-Recurse:$false" still sets the flag.
        out.recurse |= parameter->name == "Recurse";
        out.follows_links |= parameter->name == "FollowSymlink";
        out.names_only |= parameter->name == "Name";
        if (parameter->name == "Pattern") pattern_pending = false;
        if (parameter->takes == Takes::Switch) continue;  // "-Recurse:$false" holds its value
        std::string_view value;
        if (attached) {
            value = word.substr(colon + 1);
        } else if (i + 1 < arguments.size()) {
            // Advances past the value so that the loop does not sort it again, even when it looks
            // like a parameter. A parameter at the end with no value adds nothing.
            value = arguments[++i];
        } else {
            continue;
        }
        if (parameter->takes == Takes::Path) paths.emplace_back(value);
    }
    return out;
}

}  // namespace orvik::bash_security
