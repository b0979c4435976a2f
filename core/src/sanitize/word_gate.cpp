// The allow-list gate: which words may leave the machine, and which learned texts hold a value placed as a secret.
#include "sanitize/word_gate.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "sanitize/program_table.hpp"
#include "sanitize/secret_names.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::sanitize {
namespace {

// Cuts text into parts, lets through the parts whose shape is on a short list and puts a character
// count in place of the others. The shape checks feed passes_word_gate, which judges one part.
// gate_words cuts at blanks and separators and hands the pieces to add_part, which copies or
// replaces them and counts the replaced ones. holds_ungated_secret_value instead walks the
// blank-separated words of a text, looks for names and options that announce a secret, and runs
// the value beside them through gate_words. The functions share no mutable state.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_small(char c) { return c >= 'a' && c <= 'z'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_punct(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !is_ascii_letter(c) && !is_digit(c);
}

// Quotes, '-', '_' and '.' are not separators, so "main.cpp" and "v18.17.0" reach the shape checks
// whole.
bool is_separator(char c) {
    switch (c) {
        case '=': case ':': case '/': case ',': case '(': case ')': case '[': case ']': case '{': case '}':
        case '<': case '>':
            return true;
        default:
            return false;
    }
}

// Letters only: ASCII letters and the letters of other scripts (a word of an
// error message in another language); no digits of any script.
bool letters_only(std::string_view piece) {
    for (std::size_t pos = 0; pos < piece.size();) {
        const char c = piece[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (!is_ascii_letter(c)) return false;
            ++pos;
            continue;
        }
        const auto step = util::decode_utf8(piece, pos);
        // A malformed UTF-8 sequence fails the whole piece, so stray bytes do not count as
        // letters.
        if (!step.valid || !util::is_alphanumeric(step.code_point)) return false;
        // Digits of other scripts are numbers, not letters.
        if ((step.code_point >= 0x660 && step.code_point <= 0x669) || (step.code_point >= 0xff10 && step.code_point <= 0xff19))
            return false;
        pos += step.length;
    }
    // An empty piece gets here too and passes; is_identifier needs that for the gap between the
    // two colons of "std::vector".
    return true;
}

// The loop runs one step past the last character so that the final piece is checked by the same
// branch. "calc_add" gives "calc" and "add" and passes; "ghp_abc123" fails at "abc123".
bool is_identifier(std::string_view core) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= core.size(); ++i) {
        const bool end = i == core.size();
        const bool cut = !end && (core[i] == '_' || core[i] == '-' || core[i] == '.' || core[i] == ':');
        const bool hump = !end && i > start && is_capital(core[i]) && is_small(core[i - 1]);
        if (end || cut || hump) {
            if (!letters_only(core.substr(start, i - start))) return false;
            // A cut character belongs to no piece, while at a hump the capital itself opens the
            // next one.
            start = cut ? i + 1 : i;
        }
    }
    return true;
}

// Empty input is not a number. is_version relies on this to refuse "1..2", and is_error_code to
// refuse letters without digits.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Needs at least two dot-separated groups of 1 to 6 digits after an optional 'v'. "v18.17.0" has
// three groups and passes; "1.2.3456789" fails because its last group has seven digits.
bool is_version(std::string_view core) {
    if (!core.empty() && (core[0] == 'v' || core[0] == 'V')) core.remove_prefix(1);
    std::size_t groups = 0;
    for (std::size_t pos = 0;;) {
        const auto dot = core.find('.', pos);
        const auto group = core.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (!all_digits(group) || group.size() > 6) return false;
        ++groups;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return groups >= 2;
}

// "E0425" is one letter and four digits and passes. "hunter2" has six leading letters, and in
// "a1b2" the rest after the first letter is "1b2", so both fail.
bool is_error_code(std::string_view core) {
    std::size_t letters = 0;
    while (letters < core.size() && is_ascii_letter(core[letters])) ++letters;
    const auto digits = core.substr(letters);
    return letters >= 1 && letters <= 3 && all_digits(digits) && digits.size() <= 5;
}

// The part without the punctuation around it.
std::string_view core_of(std::string_view part) {
    while (!part.empty() && is_ascii_punct(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_ascii_punct(part.back())) part.remove_suffix(1);
    return part;
}

// Sets length on every path, also when the answer is false, so callers can step by it. A malformed
// byte counts as one, which keeps their scans moving. pos must lie inside the text.
bool is_blank_at(std::string_view text, std::size_t pos, std::size_t* length) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
        *length = 1;
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }
    const auto step = util::decode_utf8(text, pos);
    *length = step.valid ? step.length : 1;
    return step.valid && util::is_white_space(step.code_point);
}

// Judges one part and appends it, or its stand-in.
void add_part(std::string_view part, GatedText& out) {
    if (part.empty()) return;
    if (passes_word_gate(part)) {
        out.text += part;
        return;
    }
    // A part of punctuation alone has already passed, so a core is left between lead and tail. For
    // 'hunter2' in quotes, both quotes are kept and only the 7 characters between them are
    // replaced.
    std::size_t lead = 0;
    while (lead < part.size() && is_ascii_punct(part[lead])) ++lead;
    std::size_t tail = part.size();
    while (tail > lead && is_ascii_punct(part[tail - 1])) --tail;
    const auto core = part.substr(lead, tail - lead);
    out.text += part.substr(0, lead);
    out.text += fmt::format("<text of {} characters>", util::count_chars(core));
    out.text += part.substr(tail);
    ++out.withheld;
}

// The names run together or in other languages that the name rule does not split out.
constexpr std::array<std::string_view, 14> kSecretStems = {
    "pass",     "pwd",         "secret", "token",      "passwort", "kennwort", "motdepasse",
    "contrase", "contraseña", "senha",  "wachtwoord", "пароль",   "密码",     "パスワード"};

// Strips option dashes, quotes and '$' first, so "--password" and a quoted JSON key are judged by
// the bare name.
bool says_secret(std::string_view word) {
    while (!word.empty() && (word.front() == '-' || word.front() == '"' || word.front() == '\'' || word.front() == '$'))
        word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
    if (word.empty() || word.size() > detail::kNameLimit) return false;
    if (detail::classify_name(word) != detail::NameKind::None) return true;
    const std::string lower = util::to_lower(word);
    // A stem counts anywhere in the word, as "pass" does in "requirepass". This matches widely,
    // "max_tokens" included, but a match alone decides nothing: the value beside it must also fail
    // the gate.
    for (auto stem : kSecretStems)
        if (lower.find(stem) != std::string::npos) return true;
    return false;
}

// The order matters: closing ',', ';' and ')' go first, because in "hunter2", from a JSON line the
// comma hides the closing quote.
std::string_view unquoted(std::string_view value) {
    while (!value.empty() && (value.back() == ',' || value.back() == ';' || value.back() == ')')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'' || value.front() == '(')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return value;
}

bool value_fails(std::string_view value) {
    value = unquoted(value);
    // With no value there is nothing to judge, and a leading '-' is read as the next option, not
    // as a value.
    if (value.empty() || value.front() == '-') return false;
    return gate_words(value).withheld > 0;
}

bool is_command_break(std::string_view word) {
    return word == "|" || word == "||" || word == "&&" || word == ";" || word == "&";
}

// The ":login" ending covers subcommands written with a prefix, in the form "name:login".
bool is_login_word(std::string_view word) {
    const std::string lower = util::to_lower(unquoted(word));
    return lower == "login" || lower == "auth" || lower == "connect" || lower.ends_with(":login");
}

}  // namespace

bool passes_word_gate(std::string_view part) {
    const auto core = core_of(part);
    if (core.empty()) return true;
    // Plain numbers are decided by length alone: "123456" passes, "1234567" does not.
    if (all_digits(core)) return core.size() <= 6;
    return is_identifier(core) || is_version(core) || is_error_code(core);
}

GatedText gate_words(std::string_view text) {
    GatedText out;
    out.text.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        // is_blank_at runs first because it also sets length. Stepping by that length keeps
        // multi-byte characters whole, and a wide blank is copied in full.
        if (is_blank_at(text, pos, &length) || is_separator(text[pos])) {
            add_part(text.substr(start, pos - start), out);
            out.text += text.substr(pos, length);
            pos += length;
            start = pos;
            continue;
        }
        pos += length;
    }
    // The last part has no blank or separator after it, so the loop leaves it for this call; it
    // may be empty, which add_part ignores.
    add_part(text.substr(start), out);
    return out;
}

bool holds_ungated_secret_value(std::string_view text) {
    // Split at blanks only, since '=' and ':' must stay inside a word to tie a name to its value.
    // The views point into text.
    std::vector<std::string_view> words;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        if (is_blank_at(text, pos, &length)) {
            pos += length;
            continue;
        }
        const std::size_t begin = pos;
        while (pos < text.size() && !is_blank_at(text, pos, &length)) pos += length;
        words.push_back(text.substr(begin, pos - begin));
    }
    const detail::Program* program = nullptr;
    bool login = false;
    bool at_command = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto word = words[i];
        const auto next = i + 1 < words.size() ? words[i + 1] : std::string_view();
        // A new command starts after a break, so neither the program nor a login seen earlier may
        // affect its options: in "cd app && vsql login -w hunter2" the program is looked up again
        // at "vsql".
        if (is_command_break(word)) {
            at_command = true;
            program = nullptr;
            login = false;
            continue;
        }
        if (at_command) {
            program = detail::program_named(detail::command_name(word));
            at_command = false;
        }
        // Must come before the '=' and ':' branch, which ends the step for a word such as
        // "name:login".
        if (is_login_word(word)) login = true;
        // "name=value", "name: value", "--password=X", "\"token\": \"X\"".
        if (const auto cut = word.find_first_of("=:"); cut != std::string_view::npos && cut > 0) {
            // "token=X" carries its value in the same word; "name: value" leaves nothing after the
            // cut, so the next word is taken.
            const auto value = word.substr(cut + 1);
            if (says_secret(word.substr(0, cut)) && value_fails(value.empty() ? next : value)) return true;
            continue;
        }
        if (says_secret(word) && value_fails(next)) return true;
        // These short flags mean a secret only after a login word of the same command; "mkdir -p
        // build2" is not caught here.
        if (login && (word == "-p" || word == "-P" || word == "-w") && value_fails(next)) return true;
        if (!program) continue;
        for (const auto& option : program->options) {
            // An empty flag would be a prefix of every word, so it is skipped.
            if (option.flag.empty() || !word.starts_with(option.flag)) continue;
            // An exact match takes its value from the next word, a longer word from what follows
            // the flag: "-phunter2" yields "hunter2". The option's separate and attached fields
            // say which forms count.
            if (word.size() == option.flag.size() ? option.separate && value_fails(next)
                                                  : option.attached && value_fails(word.substr(option.flag.size())))
                return true;
        }
    }
    return false;
}

}  // namespace orvik::sanitize
