// The calls whose arguments hold a secret: credential calls by argument position, setters, and wrappers of a literal.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace orvik::sanitize::detail {

// A call whose argument at `position` (from 1) is a password.
struct CredentialCall {
    std::string_view callee;  // the end of the callee's name ("login" of "server.login")
    bool dotted;              // the callee is a method: a '.' or "->" must come before it
    std::size_t position;
    bool user_colon = false;  // only a literal "user:password" counts (btoa("u:X"))
};
inline constexpr std::array<CredentialCall, 22> kCredentialCalls = {{
    {"login", true, 2},
    {"mysqli_connect", false, 3},
    {"mysqli_real_connect", false, 4},
    {"mysql_connect", false, 3},
    {"PDO", false, 3},
    {"__construct", true, 3},
    {"NetworkCredential", false, 2},
    {"getConnection", true, 3},
    {"auth=", false, 2},
    {"mysqli", false, 3},
    {"PlainAuth", true, 3},
    {"Sequelize", false, 3},
    {"HTTPBasicAuth", false, 2},
    // Signing and HMAC keys, basic authentication, FTP logins and symmetric keys.
    {"jwt.sign", false, 2},
    {"jwt.encode", false, 2},
    {"hmac.new", false, 1},
    {"createHmac", true, 2},
    {"basic_auth", false, 2},
    {"UsernamePasswordCredentials", false, 2},
    {"FTP", false, 3},
    {"Fernet", false, 1},
    {"btoa", false, 1, true},
}};

// A method that stores what it is given ("setPassword", "changeUserPassword", "withToken").
bool is_setter(std::string_view called);

// A conversion or constructor that holds the literal it is given ("String::from", "Secret::new", "SecretStr").
bool wraps_literal(std::string_view callee);

}  // namespace orvik::sanitize::detail
