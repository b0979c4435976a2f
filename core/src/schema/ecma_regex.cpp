// ECMA-262 patterns translated to PCRE2 and searched with a per-thread match block.
#include "schema/ecma_regex.hpp"

#include <fmt/format.h>

// Rewrites ECMA-262 patterns into PCRE2 syntax, compiles them once and searches subjects with the
// result. try_compile translates the text, hands it to PCRE2 and wraps the compiled code in a
// shared Code object, which frees it when the last EcmaRegex copy goes away. search only reads
// that code and keeps its mutable match state in a per-thread block, so threads can share one
// regex. The width macro must come before pcre2.h, because it selects the 8-bit functions used
// here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace orvik::schema {

struct EcmaRegex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

// ECMA-262 white space and line terminators; PCRE2's \s without UCP is ASCII only.
constexpr std::string_view kEcmaSpace =
    R"(\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ECMA-262 spells general categories out ("Letter", "gc=Lu", "Script=Greek");
// PCRE2 10.42 knows the short names and bare script names.
std::string short_property_name(std::string_view name) {
    // At most one prefix is removed. "gc=Lu" becomes "Lu", which is already short, while
    // "General_Category=Letter" becomes "Letter" and then "L" through the table.
    for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    static constexpr std::pair<std::string_view, std::string_view> kCategories[] = {
        {"Letter", "L"},
        {"Cased_Letter", "L&"},
        {"Uppercase_Letter", "Lu"},
        {"Lowercase_Letter", "Ll"},
        {"Titlecase_Letter", "Lt"},
        {"Modifier_Letter", "Lm"},
        {"Other_Letter", "Lo"},
        {"Mark", "M"},
        {"Combining_Mark", "M"},
        {"Nonspacing_Mark", "Mn"},
        {"Spacing_Mark", "Mc"},
        {"Enclosing_Mark", "Me"},
        {"Number", "N"},
        {"Decimal_Number", "Nd"},
        {"digit", "Nd"},
        {"Letter_Number", "Nl"},
        {"Other_Number", "No"},
        {"Punctuation", "P"},
        {"punct", "P"},
        {"Connector_Punctuation", "Pc"},
        {"Dash_Punctuation", "Pd"},
        {"Open_Punctuation", "Ps"},
        {"Close_Punctuation", "Pe"},
        {"Initial_Punctuation", "Pi"},
        {"Final_Punctuation", "Pf"},
        {"Other_Punctuation", "Po"},
        {"Symbol", "S"},
        {"Math_Symbol", "Sm"},
        {"Currency_Symbol", "Sc"},
        {"Modifier_Symbol", "Sk"},
        {"Other_Symbol", "So"},
        {"Separator", "Z"},
        {"Space_Separator", "Zs"},
        {"Line_Separator", "Zl"},
        {"Paragraph_Separator", "Zp"},
        {"Other", "C"},
        {"Control", "Cc"},
        {"cntrl", "Cc"},
        {"Format", "Cf"},
        {"Unassigned", "Cn"},
        {"Private_Use", "Co"},
        {"Surrogate", "Cs"},
    };
    for (auto [long_name, short_name] : kCategories) {
        if (name == long_name) return std::string(short_name);
    }
    // Names not in the table, such as "Greek" or "Lu", pass through unchanged, and PCRE2 decides
    // whether they are valid when it compiles the pattern.
    return std::string(name);
}

struct MatchData {
    // One offset pair is enough, since search only asks whether there was a match and never reads
    // the groups.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

// Walks the pattern once, copying plain characters and rewriting escapes. in_class records whether
// the position is inside "[...]", because a shorthand needs its own brackets outside a class and
// must be a bare range inside one: "\d+" becomes "[0-9]+", but "[\d_]" becomes "[0-9_]".
std::string translate_ecma_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 8);
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '[' && !in_class) {
            // ECMA "[]" matches nothing and "[^]" any character; PCRE2 reads a leading "]" as literal.
            if (p.substr(i, 2) == "[]") {
                out.append("(*FAIL)");
                i += 1;
            } else if (p.substr(i, 3) == "[^]") {
                out.append("[\\s\\S]");
                i += 2;
            } else {
                in_class = true;
                out.push_back(c);
            }
            continue;
        }
        if (c == ']' && in_class) {
            in_class = false;
            out.push_back(c);
            continue;
        }
        // A lone backslash at the end has nothing to escape. It is copied as it stands, and PCRE2
        // then rejects the pattern, so the error reaches the caller of try_compile.
        if (c != '\\' || i + 1 >= p.size()) {
            out.push_back(c);
            continue;
        }
        // Consuming the escaped character here keeps "\[" and "\]" away from the class tracking
        // above, so they neither open nor close a class.
        char e = p[++i];
        switch (e) {
            case 'd':
                out.append(in_class ? "0-9" : "[0-9]");
                break;
            case 'D':
                // A negated set cannot be written as a range inside a class, so PCRE2's own \D is
                // used there. It is ASCII-based because the pattern is compiled without UCP.
                out.append(in_class ? "\\D" : "[^0-9]");
                break;
            case 'w':
                out.append(in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]");
                break;
            case 'W':
                out.append(in_class ? "\\W" : "[^A-Za-z0-9_]");
                break;
            case 's':
                if (in_class) {
                    out.append(kEcmaSpace);
                } else {
                    out.append("[").append(kEcmaSpace).append("]");
                }
                break;
            case 'S':
                if (in_class) {
                    out.append("\\S");
                } else {
                    out.append("[^").append(kEcmaSpace).append("]");
                }
                break;
            case 'u':
                if (i + 4 < p.size() && is_hex(p[i + 1]) && is_hex(p[i + 2]) && is_hex(p[i + 3]) && is_hex(p[i + 4])) {
                    out.append("\\x{").append(p.substr(i + 1, 4)).append("}");
                    i += 4;
                } else if (i + 1 < p.size() && p[i + 1] == '{') {
                    out.append("\\x");
                } else {
                    out.push_back('u');
                }
                break;
            case 'p':
            case 'P':
                if (i + 1 < p.size() && p[i + 1] == '{') {
                    auto close = p.find('}', i + 2);
                    if (close != std::string_view::npos) {
                        out.push_back('\\');
                        out.push_back(e);
                        out.append("{").append(short_property_name(p.substr(i + 2, close - i - 2))).append("}");
                        // Leaves i on the closing brace, and the loop increment steps past it. The
                        // break then leaves the switch, which skips the fallback below for a
                        // missing brace.
                        i = close;
                        break;
                    }
                }
                out.push_back('\\');
                out.push_back(e);
                break;
            default:
                out.push_back('\\');
                out.push_back(e);
        }
    }
    return out;
}

Result<EcmaRegex, std::string> EcmaRegex::try_compile(std::string_view pattern) {
    std::string translated = translate_ecma_pattern(pattern);
    int error_code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF makes "." take a whole code point, PCRE2_DOLLAR_ENDONLY stops "$" from matching
    // before a final newline, and PCRE2_MATCH_INVALID_UTF lets subjects with malformed bytes be
    // searched instead of failing with an error.
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                      PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error_code, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error_code, buffer, sizeof buffer);
        return std::unexpected(
            fmt::format("invalid regular expression \"{}\": {}", pattern, reinterpret_cast<const char*>(buffer)));
    }
    // Without JIT (unsupported CPU, no executable memory) the interpreter still works.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto owned = std::make_shared<Code>();
    owned->code = code;
    return EcmaRegex(std::move(owned));
}

bool EcmaRegex::search(std::string_view subject) const {
    // Created on a thread's first search and reused after that, which saves an allocation per
    // call. Two matches must not use one block at the same time, so it cannot live in the shared
    // Code.
    thread_local MatchData match;
    auto run = [&](uint32_t options) {
        return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                           match.data, nullptr);
    };
    int rc = run(0);
    // The JIT stack has a fixed limit that a deeply backtracking pattern can reach. The
    // interpreter does not use that stack, so the search is repeated there.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(PCRE2_NO_JIT);
    // Zero is also a match: PCRE2 returns it when the pattern has more groups than the single
    // offset pair can hold. No match and match errors are both negative and give false.
    return rc >= 0;
}

}  // namespace orvik::schema
