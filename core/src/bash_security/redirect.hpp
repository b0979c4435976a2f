// Bash redirects: the records taken from "file_redirect" nodes and the rule on which of them may stay.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bash_security/syntax_node.hpp"

namespace orvik::bash_security {

enum class RedirectKind {
    Output,                // >
    Append,                // >>
    Input,                 // <
    Heredoc,               // <<
    Herestring,            // <<<
    DuplicateOutput,       // >& and >&-
    DuplicateInput,        // <& and <&-
    Clobber,               // >|
    OutputAndError,        // &>
    AppendOutputAndError,  // &>>
};

// One redirect applying to a simple command. `target` is written as in the
// command with one pair of surrounding quotes removed, "-" for a closing
// duplication, empty when it is not a plain word, string or number.
struct Redirect {
    std::string target;
    RedirectKind kind = RedirectKind::Output;
    bool operator==(const Redirect&) const = default;
};

// The kind of an operator token (exact text), or nothing for other tokens.
std::optional<RedirectKind> redirect_operator_kind(std::string_view token);

// The redirect of one "file_redirect" node; nothing when no child is an operator.
std::optional<Redirect> extract_redirect(const SyntaxNode& node);

// Nothing when every redirect may stay (only duplications onto a descriptor
// number or "-"), else the reason for the first that may not.
std::optional<std::string> check_redirects(std::span<const Redirect> redirects);

}  // namespace orvik::bash_security
