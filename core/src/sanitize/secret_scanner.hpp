// The scanner behind scan_secret_spans: its state and its steps, whose definitions are split by what they
// read: the scan itself (secret_scan.cpp), values (scan_values.cpp) and program options (scan_options.cpp).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "sanitize/program_table.hpp"
#include "sanitize/rule_set.hpp"
#include "sanitize/secret_names.hpp"

namespace orvik::sanitize::detail {

// How far a rule looks for a value after a line break.
constexpr std::size_t kLookAhead = 256;
// How far from an AWS key id its secret key is looked for.
constexpr std::size_t kAwsWindow = 256;
// How far after a "name: DB_PASSWORD" field its "value" sibling may come.
constexpr std::size_t kSiblingWindow = 512;
// How far a quoted value is read by a rule the scan does not jump past.
constexpr std::size_t kUnconsumedLimit = 4096;

using Range = SecretSpan;

// One left-to-right scan that collects the ranges of the text that are
// secrets; every rule that reads ahead consumes what it read, and what a rule
// needs of the current line (its end, its start, its words) is found once
// per line, so the scan stays linear in the text's length.
class SecretScan {
public:
    SecretScan(std::string_view text, std::vector<SecretSpan>& out) : t_(text), n_(text.size()), ranges_(out) {}
    void run();

private:
    // Defined beside run(), the one caller, into whose loop it is inlined.
    inline std::size_t step(std::size_t i);
    // A line break or a shell separator ends the command whose options are read.
    void end_command();
    void add(std::size_t begin, std::size_t end);
    // The end of the line holding `from`: found once per line, however often asked.
    std::size_t line_end(std::size_t from);
    // The start of the line holding `at`; the bytes before it are read back only once.
    std::size_t line_start(std::size_t at);
    // The end of an unquoted value: white space, quotes, the punctuation that
    // ends a pair in a list, or an escaped line break or quote of JSON text.
    std::size_t value_end(std::size_t v) const;
    // A quoted value from its opening quote at `q` (or "\"" of JSON inside a
    // string) to the closing one on the same line; unclosed, to the line's end.
    // `limit`: how far a caller that does not consume the value may read.
    Range quoted(std::size_t q, bool escaped, std::size_t limit = std::string_view::npos);
    // The value's text at `v` as a word or a quoted string, without judging it.
    Range peek_value(std::size_t v);
    // Past a line continuation ("\" at the end of a line) and the next line's indentation.
    std::size_t past_continuation(std::size_t v) const;
    // The end of a YAML block scalar's indicator at `v` ("|", ">-", "|+2", ">2-"), or 0.
    std::size_t block_indicator_end(std::size_t v);
    // The value that starts at `v` (after the separator and its blanks); an
    // empty range for none. Returns where the scan goes on. `qualified`: the
    // name bounds or counts something, so a plain number is no secret.
    std::size_t value(std::size_t v, NameKind kind, char opener, std::size_t fallback, char sep,
                      bool qualified = false);
    // Values that are plainly settings under a secret's name, or say where the secret is kept.
    static bool is_setting(std::string_view word, NameKind kind, bool qualified);
    // An unquoted number followed by its unit ("password:  16 bytes"), or a
    // secret's name followed by words ("passwd: password updated successfully").
    bool is_count_or_prose(Range r);
    // ODBC's braced value ("PWD={p;w}"): to the closing brace, "}}" standing for one.
    std::size_t braced(std::size_t v, std::size_t fallback);
    // TOML's and Python's triple-quoted strings, over as many lines as they take.
    std::size_t triple_quoted(std::size_t v, std::size_t fallback);
    // Past a leading scheme word ("Bearer ") of a header value in [v, end).
    std::size_t after_scheme(std::size_t v, std::size_t end) const;
    // The lines of a YAML block scalar under a secret's name: every following
    // line indented deeper than the name's own line.
    void block_scalar(std::size_t after);
    // "password:" at the end of a line: the value is the next word, unless
    // that word is itself a key ("user:").
    std::size_t next_line_value(std::size_t v, std::size_t fallback);
    // A password prompt's echo ("Password for 'https://bob@host': X"): the
    // prompt's words come before on the same line. Each byte of a line is
    // read once however many pairs ask.
    bool is_prompt_line(std::size_t p);
    // "name=value", "name: value", "name = value", "\"name\": \"value\"",
    // "headers['X-Api-Key'] = v", "'password' => v", and a "value" field after
    // a sibling that names a secret ("- name: DB_PASSWORD" / "value: X").
    std::size_t pair(std::size_t p);
    // A "name" or "key" field: when its value names a secret ("DB_PASSWORD",
    // "/prod/db/password", "db.password") or the field is Azure's "keyName",
    // the "value" field or element content that follows soon is the secret.
    void sibling(std::string_view field, std::size_t v);
    // "<password>value</password>", and "<entry key=\"db.password\">value</entry>".
    std::size_t tag(std::size_t p);
    // The user-info of a URL of any scheme ("postgres://user:pw@host"), also
    // when the password holds '/', '?' or '#'.
    std::size_t url(std::size_t p);
    void url_path_tokens(std::size_t authority, std::string_view word);
    std::size_t token(std::size_t i);
    // "jdbc:oracle:thin:user/password@host": the password between '/' and '@'.
    std::size_t oracle_url(std::size_t from);
    // "user/password@db" at `w`: the password is masked; returns where the scan goes on.
    std::size_t user_pass_at(std::size_t w);
    // The word after "Bearer", even on the next line.
    void bearer_value(std::size_t v);
    // A 40-character secret access key near its key id ("AKIA... wJalr...").
    void aws_secret_near(std::size_t begin, std::size_t end);
    // A webhook address: everything of its path after the first segment
    // ("hooks.slack.com/services/<SECRET>").
    std::size_t webhook(std::size_t path);
    // A .pgpass line: "host:port:database:user:password", also as the text of a quoted string.
    void pgpass_line(std::size_t i, std::size_t end);
    // "NAME VALUE": a name in identifier form, or any secret name in a
    // settings command, followed by its value as the next word.
    void space_form(Range previous, std::size_t i, std::size_t end);
    // Options, the words of settings commands, and the programs that take a secret.
    void word_start(std::size_t i);
    // An option of the active program that takes a secret; true when `word` is one.
    bool program_option(std::size_t i, std::string_view word);
    // An operand of the active program.
    void operand(std::size_t i, std::string_view word, Range previous);
    bool option_takes_value(Range previous) const;
    void named_argument(std::size_t i, std::string_view word);
    std::size_t nested_block_end(std::size_t v) const;
    bool names_a_secret_source(std::string_view name);
    void fed_secret(std::size_t v);
    // The "password X" of .netrc files: the line, or the few before it, name
    // a machine or a login, or the line holds just the two words.
    bool netrc_line(std::size_t i);
    void secret_word(std::size_t v, const Option& option);
    void next_word_value(std::size_t v, const Option* option);
    void option_value(std::size_t v);
    std::size_t past_list_item(std::size_t v) const;
    void long_option(std::size_t i, std::size_t end, std::string_view word);
    void glued_option(std::size_t colon);
    bool next_word_is(std::size_t v, std::string_view word) const;
    bool piped_into(std::size_t i) const;
    void piped_secret();
    // Whether a word of this command before `i` names a secret ("gh secret
    // set N", "--name DbPassword", "/app/db/password"): read back only when an
    // option that may take its value comes, within the line and kLookAhead bytes.
    bool names_a_secret_before(std::size_t i);
    // Words outside any program's options: what says the command names a
    // secret, the argument of an echo that chpasswd reads, postfix's
    // sasl_passwd lines and the router forms ("password 0 X", "snmp-server community X").
    void plain_word(Range previous, std::size_t i, std::string_view word);







































    static constexpr Option kPlainOption{"", false, true};

    std::string_view t_;
    std::size_t n_;
    std::vector<SecretSpan>& ranges_;
    const Program* program_ = nullptr;  // the command of this line that takes a secret option
    const Program* active_ = nullptr;   // ... once its subcommand came, where it needs one
    bool awaiting_sub_ = false;
    std::size_t operands_ = 0;       // operands of the active program so far
    static constexpr std::size_t kNamedArguments = 1000;  // operands_ once arguments are named
    bool batch_ = false;             // htpasswd -b: the password is an operand
    bool no_file_ = false;           // htpasswd -n: ... the second one
    Range last_operand_{};           // the one operand so far of a program whose last operand is secret
    Range echo_arg_{};               // the word an echo of this line printed
    int basic_words_ = 0;            // words to the password of poetry's http-basic
    bool settings_command_ = false;  // the line is a settings command (git config, setenv)
    Range prev_word_{};              // the word before the current one on this line
    std::string_view pair_name_;     // the name whose value is being read
    std::size_t sibling_until_ = 0;  // a "value" field before this offset is a secret
    std::size_t line_end_from_ = std::string_view::npos, line_end_ = 0;  // none known yet
    std::size_t line_start_ = 0, line_known_to_ = 0;
    std::size_t url_word_end_ = 0;
    std::size_t aws_searched_to_ = 0;
    std::size_t netrc_searched_to_ = 0, netrc_keyword_end_ = 0;
    std::size_t prompt_line_ = std::string_view::npos, prompt_read_to_ = 0;
    bool prompt_found_ = false;
};

}  // namespace orvik::sanitize::detail
