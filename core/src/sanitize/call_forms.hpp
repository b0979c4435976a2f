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
};
inline constexpr std::array<CredentialCall, 13> kCredentialCalls = {{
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
}};

// A method that stores what it is given ("setPassword", "changeUserPassword", "withToken").
bool is_setter(std::string_view called);

// A conversion or constructor that holds the literal it is given ("String::from", "Secret::new", "SecretStr").
bool wraps_literal(std::string_view callee);

}  // namespace orvik::sanitize::detail
