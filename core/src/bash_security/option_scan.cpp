// scan_options: short clusters, long options with abbreviations, "--", permuted operands.
#include "bash_security/option_scan.hpp"

namespace orvik::bash_security {

bool long_option_could_be(std::string_view written, std::string_view name) {
    return !written.empty() && name.starts_with(written);
}

ScannedArguments scan_options(std::span<const Argument> arguments, const OptionGrammar& grammar) {
    ScannedArguments out;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        const std::string_view text = arg.value;
        if (options_ended || arg.opaque || text.size() < 2 || text.front() != '-') {
            out.operands.push_back(&arg);
            continue;
        }
        if (text == "--") {
            options_ended = true;
            continue;
        }
        const Argument* next = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (text.starts_with("--")) {
            ScannedOption option{.written = std::string(text)};
            std::string_view name = text.substr(2);
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                option.attached = std::string(name.substr(eq + 1));
                option.has_attached = true;
                name = name.substr(0, eq);
            }
            option.long_written = std::string(name);
            const LongOption* exact = nullptr;
            for (const auto& candidate : grammar.long_options)
                if (candidate.name == name) exact = &candidate;
            if (exact) {
                option.long_candidates.push_back(exact->name);
            } else {
                for (const auto& candidate : grammar.long_options)
                    if (long_option_could_be(name, candidate.name)) option.long_candidates.push_back(candidate.name);
            }
            // Only an unambiguous option takes the next text; an ambiguous or
            // unknown one makes the program fail before it runs anything.
            const LongOption* resolved = exact;
            if (!resolved && option.long_candidates.size() == 1)
                for (const auto& candidate : grammar.long_options)
                    if (candidate.name == option.long_candidates.front()) resolved = &candidate;
            if (resolved && resolved->argument == OptionArgument::Required && !option.has_attached && next) {
                option.argument = next;
                ++i;
            }
            out.options.push_back(std::move(option));
            continue;
        }
        for (std::size_t k = 1; k < text.size(); ++k) {
            ScannedOption option{.written = std::string(text), .short_name = text[k]};
            const bool required = grammar.short_required.find(text[k]) != std::string_view::npos;
            const bool optional = grammar.short_optional.find(text[k]) != std::string_view::npos;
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
            out.options.push_back(std::move(option));
        }
    }
    return out;
}

}  // namespace orvik::bash_security
