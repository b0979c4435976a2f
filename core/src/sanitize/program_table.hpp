// The programs that take a secret in a short option or an operand, with those options and operands.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvik::sanitize::detail {

// One option of a program that takes a secret there.
struct Option {
    std::string_view flag;  // "-p", "/p:", "--user", or a word such as "password"
    bool attached;          // the value may be glued to it ("-pX", "/p:X", "--user=X")
    bool separate;          // the value may be the next word
    char after = '\0';      // only the part after this character is secret ("u:X")
    bool stdin = false;     // the secret comes on standard input: the word an echo piped in ("sudo -S")
};

// What a program's operands hold besides its options.
enum class Operands {
    None,
    Htpasswd,      // htpasswd -b FILE USER PASSWORD, htpasswd -nb USER PASSWORD
    UserPassAt,    // sqlplus user/password@db
    FirstOperand,  // ConvertTo-SecureString "X" -AsPlainText
    Nth,           // the nth operand after the subcommand ("rabbitmqctl add_user USER PASSWORD")
    Last,          // the last of one or two operands (Redis "AUTH [USER] PASSWORD")
    AfterShare,    // the word after a share's path ("net use Z: \\\\host\\share PASSWORD")
};

// A program whose options or operands take a secret. Short options count
// only here, so "mkdir -p", "ssh -p 22" and "patch -p1" stay; long options
// ("--password", "--client-secret") are found by their names for any program.
struct Program {
    std::string_view name;  // the command's base name, or its start when `prefix`
    bool prefix;
    std::array<Option, 3> options;
    std::string_view needs = {};  // only after this subcommand ("login", "nuget")
    Operands operands = Operands::None;
    std::uint8_t nth = 0;  // for Operands::Nth
    // Named arguments that hold a secret whatever their name says ("@new" of
    // sp_password); once arguments are named, none counts by position.
    std::array<std::string_view, 2> named = {};
    // Windows' commands and T-SQL's procedures are one name in any case ("NET USE", "SP_PASSWORD").
    bool any_case = false;
};

// The program a command's name (command_name) is, or null.
const Program* program_named(std::string_view command);
// The row of the same program for the subcommand `sub` ("net user", "net use"), or null.
const Program* program_for_subcommand(const Program& program, std::string_view sub);
// Whether rows of the same program hold subcommands ("openssl passwd" beside "openssl -k").
bool has_subcommands(const Program& program);

// The options of a login, auth or connect subcommand of a program outside the
// table (`word` is the subcommand): "-p", "-P" and "-w" take the next word; or null.
const Program* login_subcommand(std::string_view word);

// The command a word names: without the quotes and the text glued before it
// ("(zip", "\"msg\":\"zip" of a JSON line, "cmd=zip") and without its folder.
std::string_view command_name(std::string_view word);

}  // namespace orvik::sanitize::detail
