// The programs that take a secret in a short option or an operand.
#include "sanitize/program_table.hpp"

#include <algorithm>

#include "sanitize/char_class.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {
namespace {

constexpr Option kAttached(std::string_view flag) { return {flag, true, false}; }
constexpr Option kEither(std::string_view flag, char after = '\0') { return {flag, true, true, after}; }
constexpr Option kNextWord(std::string_view flag) { return {flag, false, true}; }
constexpr Option kStdin(std::string_view flag) { return {flag, false, false, '\0', true}; }
constexpr std::array<Program, 87> kPrograms = {{
    {"mysql", true, {kAttached("-p"), kNextWord("password")}},
    {"mariadb", true, {kAttached("-p")}},
    {"mongo", true, {kEither("-p")}},
    {"sshpass", false, {kEither("-p")}},
    {"redis-cli", false, {kEither("-a")}},
    {"sqlcmd", false, {kEither("-P")}},
    {"ldapsearch", false, {kEither("-w")}},
    {"ldapmodify", false, {kEither("-w")}},
    {"ldapadd", false, {kEither("-w")}},
    {"ldapdelete", false, {kEither("-w")}},
    {"ldapwhoami", false, {kEither("-w")}},
    {"curl", false, {kEither("-u", ':'), kEither("--user", ':'), kEither("-b", '=')}},
    {"smbclient", false, {kEither("-U", '%')}},
    {"docker", false, {kEither("-p")}, "login"},
    {"podman", false, {kEither("-p")}, "login"},
    {"helm", false, {kEither("-p")}, "login"},
    {"az", false, {kEither("-p")}, "login"},
    {"htpasswd", false, {}, {}, Operands::Htpasswd},
    {"mosquitto_passwd", false, {}, {}, Operands::Htpasswd},
    {"zip", false, {kEither("-P")}},
    {"7z", false, {kAttached("-p")}},
    {"7za", false, {kAttached("-p")}},
    {"7zz", false, {kAttached("-p")}},
    {"7zr", false, {kAttached("-p")}},
    {"ssh-keygen", false, {kEither("-N"), kEither("-P")}},
    {"openssl", false, {kNextWord("-k")}},
    {"twine", false, {kEither("-p")}},
    {"dotnet", false, {kEither("-p")}, "nuget"},
    {"http", false, {kEither("-a", ':')}},
    {"https", false, {kEither("-a", ':')}},
    {"lftp", false, {kEither("-u", ',')}},
    {"xfreerdp", false, {kAttached("/p:")}},
    {"wlfreerdp", false, {kAttached("/p:")}},
    {"sdl-freerdp", false, {kAttached("/p:")}},
    {"cmdkey", false, {kAttached("/pass:")}, {}, Operands::None, 0, {}, true},
    {"nmcli", false, {kNextWord("password")}},
    {"ngrok", false, {kNextWord("add-authtoken"), kNextWord("authtoken")}},
    {"sqlplus", false, {}, {}, Operands::UserPassAt},
    {"rman", false, {}, {}, Operands::UserPassAt},
    {"expdp", false, {}, {}, Operands::UserPassAt},
    {"impdp", false, {}, {}, Operands::UserPassAt},
    {"unzip", false, {kEither("-P")}},
    {"unrar", false, {kAttached("-p")}},
    {"snmpwalk", false, {kEither("-c"), kEither("-A"), kEither("-X")}},
    {"snmpget", false, {kEither("-c"), kEither("-A"), kEither("-X")}},
    {"snmpset", false, {kEither("-c"), kEither("-A"), kEither("-X")}},
    {"snmpbulkwalk", false, {kEither("-c"), kEither("-A"), kEither("-X")}},
    {"snmpbulkget", false, {kEither("-c"), kEither("-A"), kEither("-X")}},
    {"snmptrap", false, {kEither("-c"), kEither("-A"), kEither("-X")}},
    {"mosquitto_", true, {kEither("-P")}},
    {"ldappasswd", false, {kEither("-w"), kEither("-s")}},
    {"ipmitool", false, {kEither("-P")}},
    {"cqlsh", false, {kEither("-p")}},
    {"security", false, {kEither("-w")}},
    {"gh", false, {kEither("-b"), kEither("--body")}, "secret"},
    {"rabbitmqctl", false, {}, "add_user", Operands::Nth, 2},
    {"rabbitmqctl", false, {}, "change_password", Operands::Nth, 2},
    {"net", false, {}, "user", Operands::Nth, 2, {}, true},
    {"net", false, {}, "use", Operands::AfterShare, 0, {}, true},
    {"mc", false, {}, "alias", Operands::Nth, 5},
    {"AUTH", false, {}, {}, Operands::Last},
    {"sp_addlogin", false, {}, {}, Operands::Nth, 2, {}, true},
    {"sp_password", false, {}, {}, Operands::Nth, 2, {"@new", "@old"}, true},
    {"sp_addlinkedsrvlogin", false, {}, {}, Operands::Nth, 5, {}, true},
    {"rclone", false, {}, "obscure", Operands::Nth, 1},
    {"vault", false, {}, "login", Operands::Nth, 1},
    {"cargo", false, {}, "login", Operands::Nth, 1},
    {"bcp", false, {kEither("-P")}},
    {"ncftp", true, {kEither("-p")}},
    {"rdesktop", false, {kEither("-p")}},
    {"sudo", false, {kStdin("-S")}},
    {"tsql", false, {kEither("-P")}},
    {"vsql", false, {kEither("-w")}},
    {"mycli", false, {kEither("-p")}},
    {"smbmap", false, {kEither("-p")}},
    {"psexec", true, {kEither("-p")}},
    {"racadm", false, {kEither("-p")}},
    {"rpcclient", false, {kEither("-U", '%')}},
    {"schtasks", false, {kNextWord("/rp")}, {}, Operands::None, 0, {}, true},
    {"keytool", false, {kNextWord("-storepass"), kNextWord("-keypass"), kNextWord("-new")}},
    {"passwd", false, {kStdin("--stdin")}},
    {"openssl", false, {}, "passwd", Operands::Nth, 1},
    {"ipmitool", false, {}, "user", Operands::Nth, 4},
    {"isql", false, {}, {}, Operands::Nth, 3},
    {"iusql", false, {}, {}, Operands::Nth, 3},
    {"db2", false, {kNextWord("using")}},
    {"ansible-vault", false, {}, "encrypt_string", Operands::Nth, 1},
}};

// The programs by the first byte of their names, so a word is compared only
// with the few that start like it: kByFirst.order[kByFirst.start[b] ..
// kByFirst.start[b + 1]) are the indices of the names starting with b.
// kByFirst.lengths[b] has bit n set when a name starting with b may match a
// word of n bytes (63 for any longer), so most words are compared with none.
struct ProgramIndex {
    std::array<std::uint8_t, 257> start{};
    std::array<std::uint8_t, kPrograms.size()> order{};
    std::array<std::uint64_t, 256> lengths{};
};
constexpr ProgramIndex kByFirst = [] {
    ProgramIndex index;
    for (const auto& program : kPrograms) {
        std::uint64_t& lengths = index.lengths[static_cast<unsigned char>(program.name[0])];
        const std::size_t size = std::min<std::size_t>(program.name.size(), 63);
        lengths |= program.prefix ? ~std::uint64_t{0} << size : std::uint64_t{1} << size;
    }
    for (const auto& program : kPrograms) ++index.start[static_cast<unsigned char>(program.name[0]) + 1];
    for (std::size_t b = 1; b < index.start.size(); ++b) index.start[b] += index.start[b - 1];
    std::array<std::uint8_t, 256> next{};
    for (std::size_t b = 0; b < 256; ++b) next[b] = index.start[b];
    for (std::size_t k = 0; k < kPrograms.size(); ++k)
        index.order[next[static_cast<unsigned char>(kPrograms[k].name[0])]++] = static_cast<std::uint8_t>(k);
    return index;
}();

// The bytes a command's name starts after: a quote, '(', '=', ':' and '/'.
// One table look-up a byte, as this runs on every word of the text.
constexpr std::array<bool, 256> kNameCuts = [] {
    std::array<bool, 256> cuts{};
    for (unsigned char c : std::string_view("\"'`(=:/")) cuts[c] = true;
    return cuts;
}();

}  // namespace

// The command a word names: without the quotes and the text glued before it
// ("(zip", "\"msg\":\"zip" of a JSON line, "cmd=zip") and without its folder.
std::string_view command_name(std::string_view word) {
    // No name of a program or command is longer: a longer tail names none.
    constexpr std::size_t kLongest = 24;
    while (!word.empty() && (is_quote(word.back()) || word.back() == ')')) word.remove_suffix(1);
    const std::size_t stop = word.size() > kLongest + 1 ? word.size() - kLongest - 1 : 0;
    for (std::size_t k = word.size(); k > stop; --k)
        if (kNameCuts[static_cast<unsigned char>(word[k - 1])]) return word.substr(k);
    return word.size() <= kLongest ? word : std::string_view();
}

const Program* program_for_subcommand(const Program& program, std::string_view sub) {
    for (const Program& row : kPrograms)
        if (row.name == program.name && !row.needs.empty() && util::ascii_iequal(row.needs, sub)) return &row;
    return nullptr;
}

bool has_subcommands(const Program& program) {
    for (const Program& row : kPrograms)
        if (row.name == program.name && !row.needs.empty()) return true;
    return false;
}

const Program* login_subcommand(std::string_view word) {
    // Any program's login: its short password options take the next word ("oc login -u u -p X").
    static constexpr Program kLogin{"", false, {kNextWord("-p"), kNextWord("-P"), kNextWord("-w")}};
    if (word.size() < 4 || word.size() > 7) return nullptr;
    // Told by its first letter in either case, without a call: most words are no login.
    const char first = static_cast<char>(word[0] | 0x20);
    if (first != 'l' && first != 'a' && first != 'c') return nullptr;
    return util::ascii_iequal(word, "login") || util::ascii_iequal(word, "auth") || util::ascii_iequal(word, "connect")
               ? &kLogin
               : nullptr;
}

const Program* program_named(std::string_view word) {
    if (word.size() < 2) return nullptr;
    const auto first = static_cast<unsigned char>(word[0]);
    if (kByFirst.lengths[first] >> std::min<std::size_t>(word.size(), 63) & 1)
        for (std::size_t k = kByFirst.start[first]; k < kByFirst.start[first + 1]; ++k) {
            const Program& program = kPrograms[kByFirst.order[k]];
            if (program.prefix ? word.starts_with(program.name) : same(word, program.name)) return &program;
        }
    // A name in capitals: only the rows that are one name in any case, by their lower-case first letter.
    if (first >= 'A' && first <= 'Z') {
        const auto lower = static_cast<unsigned char>(first | 0x20);
        if (kByFirst.lengths[lower] >> std::min<std::size_t>(word.size(), 63) & 1)
            for (std::size_t k = kByFirst.start[lower]; k < kByFirst.start[lower + 1]; ++k) {
                const Program& program = kPrograms[kByFirst.order[k]];
                if (program.any_case && util::ascii_iequal(word, program.name)) return &program;
            }
    }
    static constexpr Program kSecureString{"ConvertTo-SecureString", false, {kNextWord("-String")}, {},
                                           Operands::FirstOperand};
    if ((first | 0x20) == 'c' && word.size() == kSecureString.name.size() &&
        util::ascii_iequal(word, kSecureString.name))
        return &kSecureString;
    return nullptr;
}


}  // namespace orvik::sanitize::detail
