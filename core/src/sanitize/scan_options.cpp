// The scan's words of commands: long options that say secret, the secret-taking options and operands of the
// programs of the table, settings commands' "NAME VALUE" forms and the few line forms told by their words.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sanitize/char_class.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/secret_scanner.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {
namespace {

using namespace std::string_view_literals;

// The commands whose "NAME VALUE" operands set a setting, so a plain secret
// name there takes the next word ("npm config set _authToken X", "setenv PASSWORD X").
bool is_settings_command(std::string_view word) {
    if (word.size() < 3) return false;
    switch (word[0]) {
        case 'g': return same(word, "git");
        case 'n': return same(word, "npm");
        case 'y': return same(word, "yarn");
        case 'p': return same(word, "pnpm") || same(word, "poetry") || same(word, "pulumi");
        case 'r': return same(word, "rclone");
        case 'c': return same(word, "consul") || same(word, "composer");
        case 'a': return same(word, "aws");
        case 's': return same(word, "set") || same(word, "setx") || same(word, "setenv");
        case 'l': return same(word, "launchctl");
        case 'E': return same(word, "ENV");
        case 'C': return same(word, "CONFIG");  // Redis' "CONFIG SET requirepass X"
        case 'd': return same(word, "dotnet");
        case 'u': return same(word, "user-secrets");
        case 'e': return same(word, "etcdctl");
        default: return false;
    }
}

// A name in the form of an identifier: name characters only, holding '_',
// '.', '-' or a change of case ("github.token", "aws_secret_access_key", "npmAuthToken").
// `plain`: set when the name is all name characters but in none of those forms.
bool is_identifier_form(std::string_view name, bool* plain) {
    bool form = false, after_lower = false;
    for (std::size_t k = 0; k < name.size(); ++k) {
        // One look-up a byte: '_', '.' and '-' are the name characters that are no letter or digit.
        const std::uint16_t bits = kCharBits[static_cast<unsigned char>(name[k])];
        if (!(bits & kNameChar)) return false;
        if (k > 0 && (!(bits & (kAlpha | kDigit)) || (after_lower && (bits & kUpper)))) form = true;
        after_lower = bits & kLower;
    }
    *plain = !form;
    return form;
}

// Whether plain_word may read `word` after the word `previous` when no form
// is under way: only a "user:password" after a port ("]:587"), and a word
// after the few words that start a form, which end in one of "ofdtr". Most
// words are neither and skip the call.
bool may_lead(std::string_view t, Range previous, std::string_view word) {
    if (previous.end <= previous.begin) return false;
    const char last = t[previous.end - 1];
    if (is_digit(last)) return std::memchr(word.data(), ':', word.size()) != nullptr;
    return last == 'o' || last == 'f' || last == 'd' || last == 't' || last == 'r';
}

// The punctuation that may end an item of an argument list: one table load, as every word is asked.
constexpr std::array<bool, 256> kItemEnd = [] {
    std::array<bool, 256> ends{};
    for (char c : std::string_view("\"',])}")) ends[static_cast<unsigned char>(c)] = true;
    return ends;
}();
bool ends_item(char c) { return kItemEnd[static_cast<unsigned char>(c)]; }

// A help text's placeholder for an option's value ("--password TEXT", "--token string", "--api-key API_KEY").
bool is_metavar(std::string_view word) {
    while (!word.empty() && (word.back() == ']' || word.back() == ',')) word.remove_suffix(1);
    if (word.empty()) return false;
    if (is_harmless_word(word)) return true;
    if (!std::all_of(word.begin(), word.end(), [](char c) { return is_upper(c) || c == '_' || c == '-'; })) return false;
    for (auto known : {"TEXT"sv, "VALUE"sv, "STRING"sv, "STR"sv, "ARG"sv, "VAL"sv})
        if (same(word, known)) return true;
    return classify_name(word) != NameKind::None;
}

// A command line's subcommand that acts on a secret ("store-secret", "get-secret-value"): its operands name it.
bool is_subcommand_name(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return false;
    for (auto verb : {"get"sv, "list"sv, "describe"sv, "delete"sv, "remove"sv, "show"sv, "rotate"sv, "store"sv,
                      "create"sv})
        if (name.substr(0, dash) == verb) return true;
    return false;
}

}  // namespace

// "NAME VALUE": a name in identifier form, or any secret name in a
// settings command, followed by its value as the next word.
void SecretScan::space_form(Range previous, std::size_t i, std::size_t end) {
    if (previous.end == 0 || previous.end >= i) return;
    std::string_view name(t_.data() + previous.begin, previous.end - previous.begin);
    while (!name.empty() && is_quote(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_quote(name.back())) name.remove_suffix(1);
    if (name.empty() || name.size() > kNameLimit || name.front() == '-') return;
    bool plain = false;
    bool identifier = is_identifier_form(name, &plain);
    if (!identifier && !plain) {
        // npm's "//registry/:_authToken": the name after the last "/:"; in
        // a settings command also "db:password" and "/app/db/password".
        std::size_t k = name.size();
        if (settings_command_) {
            while (k > 1 && name[k - 1] != ':' && name[k - 1] != '/') --k;
        } else {
            // The last "/:", found by its colon: most names hold none.
            while (k > 1) {
                const void* colon = ::memrchr(name.data() + 1, ':', k - 1);
                if (!colon) {
                    k = 1;
                    break;
                }
                k = static_cast<std::size_t>(static_cast<const char*>(colon) - name.data()) + 1;
                if (name[k - 2] == '/') break;
                --k;
            }
        }
        if (k <= 1) return;
        name.remove_prefix(k);
        if (name.empty() || (!is_identifier_form(name, &plain) && !plain)) return;
        identifier = true;
    }
    if (!identifier && !(settings_command_ && plain)) return;
    // A name that bounds or counts ("'max_token_length' [-Wunused]") is followed by no secret.
    bool qualified = false;
    if (classify_name(name, &qualified) == NameKind::None || qualified || is_subcommand_name(name)) return;
    // A program whose table row places its secret by position: its other words are no "NAME VALUE"
    // ("rabbitmqctl change_password USER X", "ipmitool user set password ID X").
    if (active_ && active_->operands == Operands::Nth) return;
    const std::string_view word = t_.substr(i, end - i);
    const std::size_t first = !word.empty() && is_quote(word[0]) ? 1 : 0;
    if (first >= word.size() || !(is_alnum(word[first]) || word[first] == '_') || placeholder_at(t_, i)) return;
    const Range r = is_quote(word[0]) ? quoted(i, false, kUnconsumedLimit) : Range{i, value_end(i)};
    const std::string_view value = t_.substr(r.begin, r.end - r.begin);
    // A declaration of a variable of a type that says secret ("PasswordEncoder encoder = …", "TokenRepository repo;").
    if (is_upper(name[0]) && std::any_of(name.begin(), name.end(), is_lower) && is_lower(value[0])) {
        std::size_t k = r.end;
        while (k < n_ && is_blank(t_[k])) ++k;
        if (k < n_ && (t_[k] == ';' || (t_[k] == '=' && !(k + 1 < n_ && t_[k + 1] == '=')))) return;
    }
    // A quoted phrase after a directive's name is a label ('auth_basic "Restricted Area"').
    if (value.empty() || is_prose_word(value) || is_setting(value, NameKind::Value, false) ||
        (!is_quote(word[0]) && reads_as_prose(t_.substr(r.end, kLookAhead))) ||
        value.find('=') != std::string_view::npos || (is_quote(word[0]) && value.find(' ') != std::string_view::npos))
        return;
    add(r.begin, r.end);
}

// Options, the words of settings commands, and the programs that take a secret.
void SecretScan::word_start(std::size_t i) {
    std::size_t end = word_end(t_, i);
    std::string_view word(t_.data() + i, end - i);
    // An item of an argument list ("[\"mysql\", \"-p\", \"X\"]", "run([\"sshpass\","): the text inside its quotes.
    if (word.size() > 2 && ends_item(word.back()) && (is_quote(word.back()) || ends_item(word[word.size() - 2]))) {
        // The first quote of the punctuation that ends the word closes the item ("\"-pX\"]\"}" of a JSON line).
        std::size_t close = word.size();
        while (close > 0 && ends_item(word[close - 1])) --close;
        while (close < word.size() && word[close] != '"' && word[close] != '\'') ++close;
        // A list's punctuation follows the item's closing quote ("\"-u\",", "\"X\"]").
        const bool listed = close + 1 < word.size() && (word[close + 1] == ',' || word[close + 1] == ']' || word[close + 1] == ')');
        const std::size_t open = listed && close > 0 ? word.rfind(word[close], close - 1) : std::string_view::npos;
        if (open != std::string_view::npos && open + 1 < close &&
            (open == 0 || word[open - 1] == '[' || word[open - 1] == '(' ||
             (word[close] == '"' && (word[open - 1] == '"' || word[open - 1] == ':')))) {
            i += open + 1;
            end = i + (close - open - 1);
            word = t_.substr(i, end - i);
        }
    }
    const Range previous = prev_word_;
    prev_word_ = {i, end};
    if (word.size() <= 2 && !word.empty() && (word[0] == '|' || word[0] == '&' || word[0] == ';') &&
        (same(word, "|") || same(word, "||") || same(word, "&&") || same(word, ";") || same(word, "&"))) {
        end_command();
        prev_word_ = {};
        return;
    }
    if (word.size() >= 9 && std::memchr(word.data(), ':', word.size()) &&
        std::count(word.begin(), word.end(), ':') >= 4)
        pgpass_line(i, end);
    if (previous.end > 0 && (is_alnum(word[0]) || word[0] == '_' || is_quote(word[0])))
        space_form(previous, i, end);
    if (awaiting_sub_) {
        if (const Program* sub = program_for_subcommand(*program_, word)) {
            awaiting_sub_ = false;
            active_ = program_ = sub;
            return;
        }
    }
    if (active_ && program_option(i, word)) return;
    if (word.size() > 2 && (word[0] == '<' || word[0] == '"')) {
        // A here-string into a command that names a secret ("vercel env add API_KEY production <<< X").
        if (same(word, "<<<") && names_a_secret_before(i)) {
            next_word_value(end, nullptr);
            return;
        }
        // A long option that opens a JSON string ("\"--token X\""); after a name's colon, pair() finds it.
        if (word.size() > 3 && word[1] == '-' && word[2] == '-') return long_option(i + 1, end, word.substr(1));
    }
    if (word.size() < 2 || word[0] != '-') {
        const std::string_view command = command_name(word);
        // git sets settings only with "config"; its other commands' words are messages and names.
        if (is_settings_command(command) && (!same(command, "git") || next_word_is(end, "config")))
            settings_command_ = true;
        // Programs that read a secret on standard input: what an echo piped in
        // ("echo X | kinit u@R", "… | gh secret set N", "… | wrangler secret put N").
        if (echo_arg_.end > echo_arg_.begin &&
            ((same(command, "kinit") && piped_into(i)) ||
             ((same(word, "set") || same(word, "put")) && previous.end > previous.begin &&
              same(t_.substr(previous.begin, previous.end - previous.begin), "secret"))))
            piped_secret();
        if (const Program* program = program_named(command)) {
            program_ = program;
            active_ = program->needs.empty() ? program : nullptr;
            awaiting_sub_ = !program->needs.empty() || has_subcommands(*program);
            operands_ = 0;
            batch_ = no_file_ = false;
        } else if (!program_ && previous.end > 0 && login_subcommand(word)) {
            program_ = active_ = login_subcommand(word);
        } else if ((same(word, "password") || same(word, "passwd")) && netrc_line(i)) {
            // Before a program's operands: "expdp machine h login u password X" is a netrc line still.
            next_word_value(end, nullptr);
        } else if (active_ && active_->operands != Operands::None) {
            operand(i, word, previous);
        } else if (basic_words_ > 0 || settings_command_ || echo_arg_.end > echo_arg_.begin ||
                   may_lead(t_, previous, word)) {
            plain_word(previous, i, word);
        }
        if (word.ends_with(';')) end_command();
        return;
    }
    if (active_ && active_->operands == Operands::Htpasswd && word[1] != '-' &&
        word.find('b') != std::string_view::npos) {
        batch_ = true;
        no_file_ = word.find('n') != std::string_view::npos;
        return;
    }
    long_option(i, end, word);
}

// An option outside the programs' table: its value when its name says secret.
void SecretScan::long_option(std::size_t i, std::size_t end, std::string_view word) {
    // The end of a JSON line's string ("--with-token\"}").
    while (word.size() > 2 && (ends_item(word.back()) || word.back() == '\\')) word.remove_suffix(1);
    std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    // "--body X" and "--value X" of a command that named a secret ("gh secret set N", "--name DbPassword").
    if (word[1] == '-' && (name.starts_with("body") || name.starts_with("value") || name.starts_with("secret-value")) &&
        names_a_secret_before(i)) {
        const std::size_t eq = name.find('=');
        const std::string_view base = name.substr(0, eq);
        if (same(base, "body") || same(base, "value") || same(base, "secret-value")) {
            if (eq == std::string_view::npos)
                next_word_value(end, nullptr);
            else
                secret_word(i + 2 + eq + 1, kPlainOption);
            return;
        }
    }
    if (name.starts_with("no-")) return;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
        // "--password-file=<(echo X)": the file is the secret's text.
        if (t_.substr(i + (word[1] == '-' ? 2 : 1) + eq + 1, 2) == "<(" && names_a_secret_source(name.substr(0, eq)))
            fed_secret(i + (word[1] == '-' ? 2 : 1) + eq + 1);
        return;
    }
    if (!std::all_of(name.begin(), name.end(), is_name_char)) return;
    // Read from standard input ("--password-stdin"): the secret is what an echo of the line piped in.
    for (auto source : {"-stdin"sv, "_stdin"sv})
        if (name.ends_with(source) && classify_name(name.substr(0, name.size() - source.size())) != NameKind::None) {
            piped_secret();
            return;
        }
    if (names_a_secret_source(name)) {
        std::size_t v = end;
        while (v < n_ && is_blank(t_[v])) ++v;
        if (t_.substr(v, 2) == "<(" || t_.substr(v, 4) == "<<< ") fed_secret(v);
        return;
    }
    if (classify_name(name) == NameKind::None) return;
    option_value(end);
}

// An option that names where the secret comes from, not the secret ("--password-file").
bool SecretScan::names_a_secret_source(std::string_view name) {
    for (auto source : {"-stdin"sv, "-file"sv, "-prompt"sv, "_file"sv, "_stdin"sv})
        if (name.ends_with(source) && classify_name(name.substr(0, name.size() - source.size())) != NameKind::None)
            return true;
    return false;
}

// What a process substitution or a here-string at `v` feeds a command: the
// last word an echo or a printf in "<(…)" writes, or the here-string's word.
void SecretScan::fed_secret(std::size_t v) {
    if (t_.substr(v, 3) == "<<<") {
        v += 3;
        while (v < n_ && is_blank(t_[v])) ++v;
        if (v < n_ && !is_line_break(t_[v])) secret_word(v, kPlainOption);
        return;
    }
    std::size_t k = v + 2;
    while (k < n_ && is_blank(t_[k])) ++k;
    std::size_t e = k;
    while (e < n_ && is_name_char(t_[e])) ++e;
    const std::string_view command = t_.substr(k, e - k);
    if (!same(command, "echo") && !same(command, "printf")) return;
    std::size_t last = std::string_view::npos;
    for (std::size_t w = e; w < n_ && t_[w] != ')' && !is_line_break(t_[w]);) {
        if (is_blank(t_[w])) {
            ++w;
            continue;
        }
        const std::size_t stop = is_quote(t_[w]) ? quoted(w, false, kUnconsumedLimit).end + 1 : value_end(w);
        if (t_[w] != '-') last = w;
        w = std::max(stop, w + 1);
    }
    if (last != std::string_view::npos) secret_word(last, kPlainOption);
}

// The value of an option that says secret at `v`: the next word, or what was
// piped in when none follows ("echo X | gh auth login --with-token"); a help
// text's placeholder is none.
void SecretScan::option_value(std::size_t v) {
    v = past_list_item(v);
    std::size_t k = v;
    while (k < n_ && is_blank(t_[k])) ++k;
    std::size_t e = k;
    while (e < n_ && !is_space(t_[e])) ++e;
    const std::string_view next = t_.substr(k, e - k);
    if (next.empty() || same(next, "|") || same(next, "&&") || same(next, ";")) {
        piped_secret();
        return;
    }
    // A subexpression computes the value ("-Password (ConvertTo-SecureString 'X' …)"): what it
    // runs is read as a command of its own.
    if (next[0] == '(' || next.starts_with("$(")) return;
    std::string_view bare = next;
    while (!bare.empty() && (is_quote(bare.back()) || bare.back() == ',')) bare.remove_suffix(1);
    while (!bare.empty() && is_quote(bare.front())) bare.remove_prefix(1);
    if (is_metavar(next) || (!bare.empty() && bare != next && is_reference_or_placeholder(bare)) ||
        (bare.find("://") != std::string_view::npos && is_reference_or_placeholder(bare)))
        return;
    next_word_value(v, nullptr);
}

void SecretScan::piped_secret() {
    if (echo_arg_.end <= echo_arg_.begin) return;
    const std::size_t b = echo_arg_.begin;
    const Range r = is_quote(t_[b]) ? quoted(b, false, kUnconsumedLimit) : Range{b, value_end(b)};
    if (!is_reference_or_placeholder(t_.substr(r.begin, r.end - r.begin))) secret_word(b, kPlainOption);
}

// A long option glued to a colon: a JSON member's string ("\"msg\":\"--token X") or grep's "file:--token X".
void SecretScan::glued_option(std::size_t colon) {
    std::size_t o = colon + 1;
    if (o < n_ && t_[o] == '"') ++o;
    if (o + 2 >= n_ || t_[o] != '-' || t_[o + 1] != '-' || !is_alpha(t_[o + 2])) return;
    std::size_t end = o;
    while (end < n_ && !is_space(t_[end])) ++end;
    long_option(o, end, t_.substr(o, end - o));
}

// Whether the command at `i` reads a pipe: a '|' stands before it, after blanks.
bool SecretScan::piped_into(std::size_t i) const {
    while (i > 0 && is_blank(t_[i - 1])) --i;
    return i > 0 && t_[i - 1] == '|';
}

// Whether the word after `v` on its line is `word`.
bool SecretScan::next_word_is(std::size_t v, std::string_view word) const {
    while (v < n_ && is_blank(t_[v])) ++v;
    return t_.substr(v, word.size()) == word && (v + word.size() >= n_ || is_space(t_[v + word.size()]));
}

// An option of the active program that takes a secret; true when `word` is one.
bool SecretScan::program_option(std::size_t i, std::string_view word) {
    for (const auto& option : active_->options) {
        if (option.flag.empty() || !word.starts_with(option.flag)) continue;
        if (word.size() == option.flag.size()) {
            if (option.stdin) {
                piped_secret();
                return true;
            }
            if (!option.separate) return false;
            next_word_value(i + word.size(), &option);
            return true;
        }
        if (!option.attached) continue;
        // "--user=X" for a long option; "-pX" and "/p:X" glued.
        std::size_t v = i + option.flag.size();
        if (option.flag.starts_with("--")) {
            if (t_[v] != '=') continue;
            ++v;
        }
        secret_word(v, option);
        return true;
    }
    return false;
}

// An operand of the active program.
void SecretScan::operand(std::size_t i, std::string_view word, Range previous) {
    // A message or a usage line, not a command's operands ("AUTH failed: …", "AUTH <password> called …").
    if (active_->operands == Operands::Last && (word.ends_with(':') || word.starts_with('<'))) {
        active_ = nullptr;
        return;
    }
    switch (active_->operands) {
        case Operands::Htpasswd:
            if (batch_ && ++operands_ == (no_file_ ? 2u : 3u) && !placeholder_at(t_, i)) add(i, value_end(i));
            break;
        case Operands::UserPassAt:
            user_pass_at(is_quote(word[0]) ? i + 1 : i);
            break;
        case Operands::FirstOperand:
            if (++operands_ == 1) secret_word(i, kPlainOption);
            break;
        case Operands::Nth:
            if (word.starts_with('@')) {
                named_argument(i, word);
                break;
            }
            // "vault login -method=userpass username=bob": an assignment is no operand,
            // nor the value of an option that takes a file or a salt ("openssl passwd -in f", "-salt s").
            if (word.find('=') != std::string_view::npos || option_takes_value(previous)) break;
            if (++operands_ == active_->nth) secret_word(i, kPlainOption);
            break;
        case Operands::Last:
            if (++operands_ == 1) last_operand_ = {i, value_end(i)};
            if (operands_ == 2) secret_word(i, kPlainOption);
            break;
        case Operands::AfterShare:
            if (word.starts_with("\\\\")) operands_ = 1;
            else if (operands_ == 1 && word[0] != '/' && word != "*") {
                operands_ = 2;
                secret_word(i, kPlainOption);
            }
            break;
        case Operands::None:
            break;
    }
}

bool SecretScan::option_takes_value(Range previous) const {
    const std::string_view option = t_.substr(previous.begin, previous.end - previous.begin);
    return option.size() > 2 && option[0] == '-' && (same(option, "-in") || same(option, "-salt"));
}

// A procedure's named argument ("@new = 'X'"); the ones that name a secret are
// found by their names, the procedure's own by its table row.
void SecretScan::named_argument(std::size_t i, std::string_view word) {
    operands_ = kNamedArguments;
    const std::string_view name = word.substr(0, word.find('='));
    if (std::none_of(active_->named.begin(), active_->named.end(),
                     [&](std::string_view known) { return !known.empty() && util::ascii_iequal(known, name); }))
        return;
    std::size_t v = i + name.size();
    while (v < n_ && is_blank(t_[v])) ++v;
    if (v >= n_ || t_[v] != '=') return;
    ++v;
    while (v < n_ && is_blank(t_[v])) ++v;
    if (util::ascii_iequal(t_.substr(v, 4), "null")) return;
    secret_word(v, kPlainOption);
}

// The "password X" of .netrc files: the line, or the few before it, name
// a machine or a login, or the line holds just the two words.
bool SecretScan::netrc_line(std::size_t i) {
    const std::size_t start = line_start(i);
    const std::size_t from = i > kLookAhead ? i - kLookAhead : 0;
    // The text before `i` is searched once: only what came since the last call.
    constexpr std::size_t kLongest = 8;  // "machine "
    const std::size_t search = std::max(from, netrc_searched_to_ > kLongest ? netrc_searched_to_ - kLongest : 0);
    const std::string_view near = t_.substr(search, i > search ? i - search : 0);
    for (auto keyword : {"machine "sv, "login "sv, "default "sv, "poll "sv})
        for (std::size_t at = near.find(keyword); at != std::string_view::npos; at = near.find(keyword, at + 1))
            netrc_keyword_end_ = std::max(netrc_keyword_end_, search + at + keyword.size());
    netrc_searched_to_ = std::max(netrc_searched_to_, i);
    if (netrc_keyword_end_ > from && netrc_keyword_end_ <= i) return true;
    // Two words: this one starts the line's text and one more ends it.
    if (!util::trim_ascii_space(t_.substr(start, i - start)).empty()) return false;
    std::size_t k = i;
    while (k < n_ && !is_space(t_[k])) ++k;
    while (k < n_ && is_blank(t_[k])) ++k;
    if (k >= n_ || is_line_break(t_[k])) return false;
    while (k < n_ && !is_space(t_[k])) ++k;
    while (k < n_ && is_blank(t_[k])) ++k;
    return k >= n_ || is_line_break(t_[k]);
}

void SecretScan::secret_word(std::size_t v, const Option& option) {
    if (v >= n_ || placeholder_at(t_, v)) return;
    Range r = is_quote(t_[v]) ? quoted(v, false, kUnconsumedLimit) : Range{v, value_end(v)};
    if (option.after != '\0' && !is_quote(t_[v])) {
        // "bob,password" and "bob:pa;ss": the word to its white space.
        while (r.end < n_ && !is_space(t_[r.end]) && !is_quote(t_[r.end]) && t_[r.end] != '\\') ++r.end;
    }
    if (option.after != '\0') {
        const std::size_t sep = t_.substr(r.begin, r.end - r.begin).find(option.after);
        if (sep == std::string_view::npos) return;
        r.begin += sep + 1;
        // The part after the separator quoted on its own ("-U bob%'X'").
        if (r.begin == r.end && r.begin < n_ && is_quote(t_[r.begin])) r = quoted(r.begin, false, kUnconsumedLimit);
    }
    // A shell variable's value is only known when it runs ("-p $CI_REGISTRY_PASSWORD", "--body \"$TOKEN\"").
    const std::string_view word = t_.substr(r.begin, r.end - r.begin);
    if (word.size() > 1 && word[0] == '$' && is_reference_or_placeholder(word)) return;
    if (!placeholder_at(t_, r.begin)) add(r.begin, r.end);
}

// Past the rest of an argument list's item ("\"-p\", " before the next item).
std::size_t SecretScan::past_list_item(std::size_t v) const {
    while (v < n_ && (is_quote(t_[v]) || t_[v] == ',')) ++v;
    return v;
}

void SecretScan::next_word_value(std::size_t v, const Option* option) {
    v = past_list_item(v);
    while (v < n_ && is_blank(t_[v])) ++v;
    v = past_continuation(v);
    // A here-string gives the value on standard input ("--with-token <<< X").
    if (v + 4 < n_ && t_[v] == '<' && t_[v + 1] == '<' && t_[v + 2] == '<' && t_[v + 3] == ' ') {
        v += 4;
        while (v < n_ && is_blank(t_[v])) ++v;
    }
    if (v >= n_ || is_line_break(t_[v]) || t_[v] == '-') return;
    secret_word(v, option ? *option : kPlainOption);
}

// Whether a word of this command before `i` names a secret ("gh secret
// set N", "--name DbPassword", "/app/db/password"): read back only when an
// option that may take its value comes, within the line and kLookAhead bytes.
bool SecretScan::names_a_secret_before(std::size_t i) {
    const std::size_t start = std::max(line_start(i), i > kLookAhead ? i - kLookAhead : 0);
    for (std::size_t k = start; k < i;) {
        while (k < i && is_space(t_[k])) ++k;
        std::size_t e = k;
        while (e < i && !is_space(t_[e])) ++e;
        std::string_view named = t_.substr(k, e - k);
        k = e;
        if (named.empty() || named[0] == '-') continue;
        if (same(named, "secret") || same(named, "secrets") || same(named, "user-secrets")) return true;
        while (!named.empty() && (is_quote(named.back()) || named.back() == ',')) named.remove_suffix(1);
        while (!named.empty() && is_quote(named.front())) named.remove_prefix(1);
        if (const std::size_t cut = named.find_last_of("/:"); cut != std::string_view::npos) named.remove_prefix(cut + 1);
        bool qualified = false;
        if (!named.empty() && classify_name(named, &qualified) != NameKind::None && !qualified) return true;
    }
    return false;
}

// Words outside any program's options: what says the command names a
// secret, the argument of an echo that chpasswd reads, postfix's
// sasl_passwd lines and the router forms ("password 0 X", "snmp-server community X").
void SecretScan::plain_word(Range previous, std::size_t i, std::string_view word) {
    std::string_view before(t_.data() + previous.begin, previous.end - previous.begin);
    while (!before.empty() && is_quote(before.front())) before.remove_prefix(1);
    // poetry's "config http-basic.REPO USER PASSWORD".
    if (basic_words_ > 0 && --basic_words_ == 0) {
        secret_word(i, kPlainOption);
        return;
    }
    if (settings_command_ && word.starts_with("http-basic.")) basic_words_ = 2;
    if (const std::size_t at = echo_arg_.end > echo_arg_.begin ? word.find("chpasswd") : std::string_view::npos;
        at != std::string_view::npos && (at == 0 || !is_name_char(word[at - 1]))) {
        secret_word(echo_arg_.begin, Option{"", false, true, ':'});
        return;
    }
    if (before.empty()) return;
    // "[smtp.example.com]:587 user:password"
    if (is_digit(before.back()) && word.find(':') != std::string_view::npos &&
        word.find("://") == std::string_view::npos)
        if (const std::size_t port = before.rfind("]:"); port != std::string_view::npos) {
            const std::size_t open = before.rfind('[', port);
            const bool opens = open != std::string_view::npos &&
                               (open == 0 || std::string_view("\"':=").find(before[open - 1]) != std::string_view::npos);
            if (opens && std::all_of(before.begin() + static_cast<std::ptrdiff_t>(port + 2), before.end(), is_digit))
                secret_word(i, Option{"", false, true, ':'});
        }
    // Only words after "echo", "printf", "password", "secret" and "snmp-server" are read on.
    if (std::string_view("ofdtr").find(before.back()) == std::string_view::npos) return;
    // The word before, without what a log line glues to it ("\"msg\":\"echo").
    const std::string_view lead = command_name(before);
    if (lead.empty()) return;
    // Most words follow none of the few words these forms start with.
    switch (lead[0]) {
        case 'e':
        case 'p':
            if (same(lead, "echo") || same(lead, "printf")) echo_arg_ = {i, i + word.size()};
            // printf's format: what it prints is the next word.
            if (same(lead, "printf") && word.find('%') != std::string_view::npos) {
                std::size_t k = i + word.size();
                while (k < n_ && is_blank(t_[k])) ++k;
                std::size_t e = k;
                while (e < n_ && !is_space(t_[e])) ++e;
                if (e > k) echo_arg_ = {k, e};
            }
            [[fallthrough]];
        case 's':
            if (word.size() == 1 && std::string_view("0578").find(word[0]) != std::string_view::npos &&
                (same(lead, "password") || same(lead, "secret")))
                next_word_value(i + 1, nullptr);
            if (same(word, "community") && same(lead, "snmp-server")) next_word_value(i + word.size(), nullptr);
            break;
        default:
            break;
    }
}

}  // namespace orvik::sanitize::detail
