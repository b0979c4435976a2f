// Redirect extraction and the redirect rule: no redirect to or from a file runs without review.
#include "bash_security/redirect.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace orvik::bash_security {

namespace {

bool is_duplication(RedirectKind kind) {
    return kind == RedirectKind::DuplicateOutput || kind == RedirectKind::DuplicateInput;
}

// Chooses the wording of the refusal; it does not decide whether a redirect may stay.
bool is_output(RedirectKind kind) {
    return kind == RedirectKind::Output || kind == RedirectKind::Append || kind == RedirectKind::Clobber ||
           kind == RedirectKind::OutputAndError || kind == RedirectKind::AppendOutputAndError;
}

// Digits only, within 32 bits. Bash reads any other word after ">&", "+2" too,
// as a file name and writes there.
bool is_descriptor_number(std::string_view text) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `value` is at most 4294967295 before the next step and the
        // 64-bit product cannot overflow. Leading zeros add nothing: `007` is 7.
        if (value > UINT32_MAX) return false;
    }
    return true;
}

// Other nodes, such as expansions, give no target text, so the redirect is still recorded but with
// an empty target.
bool is_target_kind(std::string_view kind) {
    return kind == "word" || kind == "string" || kind == "raw_string" || kind == "number";
}

}  // namespace

std::optional<RedirectKind> redirect_operator_kind(std::string_view token) {
    if (token == ">") return RedirectKind::Output;
    if (token == ">>") return RedirectKind::Append;
    if (token == "<") return RedirectKind::Input;
    if (token == "<<") return RedirectKind::Heredoc;
    if (token == "<<<") return RedirectKind::Herestring;
    if (token == ">&" || token == ">&-") return RedirectKind::DuplicateOutput;
    if (token == "<&" || token == "<&-") return RedirectKind::DuplicateInput;
    if (token == ">|") return RedirectKind::Clobber;
    if (token == "&>") return RedirectKind::OutputAndError;
    if (token == "&>>") return RedirectKind::AppendOutputAndError;
    return std::nullopt;
}

std::optional<Redirect> extract_redirect(const SyntaxNode& node) {
    std::optional<RedirectKind> kind;
    std::string target;
    // The operator has to come before its target: in `2>&1` the `2` is passed over because no kind
    // is set yet, then `>&` sets the kind and `1` becomes the target.
    for (const auto& child : node.children) {
        if (auto op = redirect_operator_kind(child.kind)) {
            kind = op;
            // `>&-` and `<&-` carry the `-` inside the operator token, so the target is taken from
            // there.
            if (child.kind.ends_with('-')) target.assign(1, '-');
        } else if (kind && is_target_kind(child.kind)) {
            target = std::string(strip_matching_quotes(child.text));
        }
    }
    if (!kind) return std::nullopt;
    return Redirect{std::move(target), *kind};
}

std::optional<std::string> check_redirects(std::span<const Redirect> redirects) {
    for (const auto& redirect : redirects) {
        // The kind alone is not enough, since `>& log` is a duplication by its token yet names a
        // file; the target has to be a number or `-`. An empty target fails both tests and is
        // refused.
        if (is_duplication(redirect.kind) && (redirect.target == "-" || is_descriptor_number(redirect.target)))
            continue;
        if (is_output(redirect.kind)) return fmt::format("output redirect to `{}`", redirect.target);
        return fmt::format("redirect to `{}`", redirect.target);
    }
    return std::nullopt;
}

}  // namespace orvik::bash_security
