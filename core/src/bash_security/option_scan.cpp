// scan_options: short clusters, long options with abbreviations, "--", permuted operands.
#include "bash_security/option_scan.hpp"

#include "util/ascii.hpp"

namespace orvik::bash_security {

namespace {

bool has(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }

bool same_name(std::string_view a, std::string_view b, bool case_blind) {
    return case_blind ? util::ascii_iequal(a, b) : a == b;
}

// An empty name would be a prefix of every entry, so it matches none; "--=x" gets here with one.
bool prefix_of(std::string_view written, std::string_view name, bool case_blind) {
    if (written.empty() || written.size() > name.size()) return false;
    return same_name(written, name.substr(0, written.size()), case_blind);
}

// The table entry a written long name selects, or none (unknown or ambiguous).
const LongOption* resolve_long(std::string_view name, const OptionGrammar& grammar, ScannedOption& option) {
    // Exact names go first, so an entry that is also the start of a longer one stays selectable:
    // with "file" and "file-type" in a table, "--file" means the first and is not ambiguous.
    for (const auto& candidate : grammar.long_options)
        if (same_name(candidate.name, name, grammar.case_blind_long)) {
            option.long_candidates.push_back(candidate.name);
            return &candidate;
        }
    const LongOption* only = nullptr;
    for (const auto& candidate : grammar.long_options)
        if (prefix_of(name, candidate.name, grammar.case_blind_long)) {
            option.long_candidates.push_back(candidate.name);
            only = &candidate;
        }
    // The candidates stay recorded even when null is returned, so a caller can still see what an
    // ambiguous or refused abbreviation might have meant.
    if (!grammar.abbreviations || option.long_candidates.size() != 1) return nullptr;
    return only;
}

thread_local bool posix_order = false;

}  // namespace

// The earlier value is kept and put back, so the end of a nested reading does not switch off the
// one around it.
PosixOrderReading::PosixOrderReading() noexcept : outer_(posix_order) { posix_order = true; }
PosixOrderReading::~PosixOrderReading() { posix_order = outer_; }

bool long_option_could_be(std::string_view written, std::string_view name) {
    return !written.empty() && name.starts_with(written);
}

// Operands and separate option values are returned as pointers into `arguments`, which must
// outlive the result.
ScannedArguments scan_options(std::span<const Argument> arguments, const OptionGrammar& grammar) {
    ScannedArguments out;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        const std::string_view text = arg.value;
        // A lone "-" is an operand. In POSIX order the first operand ends the options: "-n a -o"
        // then gives the operands "a" and "-o", where the permuting order reads -o as an option.
        if (options_ended || arg.opaque || text.size() < 2 || text.front() != '-') {
            out.operands.push_back(&arg);
            options_ended |= posix_order;
            continue;
        }
        if (text == "--" && grammar.double_dash_ends) {
            options_ended = true;
            out.double_dash = i;
            continue;
        }
        const Argument* next = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (text.starts_with("--")) {
            ScannedOption option{.written = std::string(text), .index = i};
            std::string_view name = text.substr(2);
            // Only the first "=" splits, so "--out=a=b" has the value "a=b". "--out=" counts as
            // having an attached, empty value and so does not take the next word.
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                option.attached = std::string(name.substr(eq + 1));
                option.has_attached = true;
                name = name.substr(0, eq);
            }
            option.long_written = std::string(name);
            const LongOption* resolved = resolve_long(name, grammar, option);
            option.unknown = resolved == nullptr;
            // The next word is taken whatever it looks like, even "--", and stepping over it keeps
            // it from being read again as an option or operand.
            if (resolved && resolved->argument == OptionArgument::Required && !option.has_attached && next) {
                option.argument = next;
                ++i;
            }
            out.options.push_back(std::move(option));
            continue;
        }
        // Each letter becomes an option of its own until one takes a value: if o requires one,
        // "-nofile" gives n, then o with "file".
        for (std::size_t k = 1; k < text.size(); ++k) {
            const char letter = text[k];
            ScannedOption option{.written = std::string(text), .short_name = letter, .index = i};
            const bool required = has(grammar.short_required, letter);
            const bool optional = has(grammar.short_optional, letter);
            if (required || optional) {
                if (k + 1 < text.size()) {
                    option.attached = std::string(text.substr(k + 1));
                    option.has_attached = true;
                } else if (required && next) {
                    option.argument = next;
                    ++i;
                }
                out.options.push_back(std::move(option));
                break;
            }
            const bool digit = letter >= '0' && letter <= '9';
            // An unknown letter does not end the cluster; the letters after it are still read.
            option.unknown = !grammar.short_flags.empty() && !has(grammar.short_flags, letter) &&
                             !(digit && grammar.digits_are_flags);
            out.options.push_back(std::move(option));
        }
    }
    return out;
}

}  // namespace orvik::bash_security
