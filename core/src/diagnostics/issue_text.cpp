// The title, draft name and Markdown text of a failure group.
#include "diagnostics/issue_text.hpp"

#include <fmt/format.h>

#include "diagnostics/failure_event.hpp"
#include "sanitize/word_gate.hpp"
#include "util/sha256.hpp"

namespace orvik::diagnostics {

// Turns one failure group into an issue title, a draft file name and a Markdown text, in two
// forms: the recorded text for a local draft, and a word-gated text for posting. The short hash of
// the recorded signature goes into the title and the draft name, and links the two forms. The
// posting path gates a copy of the group, rebuilds the copy's signature and renders it through the
// same Markdown function the drafts use. The functions only build strings; the group passed in
// stays unchanged.
std::string signature_hash8(const FailureGroup& group) {
    util::Sha256 hash;
    hash.update(group.signature);
    return hash.finish_hex().substr(0, 8);
}

std::string issue_title(const FailureGroup& group) {
    return fmt::format("Tool failure: {} {} ({})", group.tool_name, executor::failure_kind_name(group.failure_kind),
                       signature_hash8(group));
}

std::string issue_draft_name(const FailureGroup& group) {
    std::string tool;
    // The cut to 64 bytes comes before the mapping, which swaps byte for byte, so the tool part is
    // never longer than 64 characters. A two-byte UTF-8 letter becomes "--".
    for (char c : group.tool_name.substr(0, 64)) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        tool += kept ? c : '-';
    }
    if (tool.empty()) tool = "tool";
    return fmt::format("{}-{}-{}.md", tool, executor::failure_kind_name(group.failure_kind), signature_hash8(group));
}

std::string format_issue_markdown(const FailureGroup& g) {
    const std::string_view kind = executor::failure_kind_name(g.failure_kind);
    const std::string exit = g.exit_code ? std::to_string(*g.exit_code) : std::string("n/a");
    return fmt::format(
        "# Tool failure: {} {}\n"
        "\n"
        "This is a locally generated, privacy-sanitized tool failure summary.\n"
        "\n"
        "- Signature: `{}`\n"
        "- Tool: `{}`\n"
        "- Failure kind: `{}`\n"
        "- Occurrences: {}\n"
        "- First seen: {}\n"
        "- Last seen: {}\n"
        "- Exit code: {}\n"
        "- Argument summary: `{}`\n"
        "\n"
        "## Sanitized Error Summary\n"
        "\n"
        "```\n"
        "{}\n"
        "```\n",
        g.tool_name, kind, g.signature, g.tool_name, kind, g.occurrences, g.first_seen, g.last_seen, exit,
        g.argument_summary, g.error_summary);
}

PostedIssue posted_issue(const FailureGroup& group) {
    FailureGroup gated = group;
    std::size_t withheld = 0;
    // The signature is not gated here: it repeats these texts, so gating it as well would count
    // the same words twice.
    for (std::string* text : {&gated.tool_name, &gated.argument_summary, &gated.error_summary}) {
        auto passed = sanitize::gate_words(*text);
        *text = std::move(passed.text);
        withheld += passed.withheld;
    }
    gated.signature = failure_signature(gated.tool_name, gated.failure_kind, gated.exit_code, gated.argument_summary,
                                        gated.error_summary);
    PostedIssue out;
    // The hash is the ungated signature's, so a filing matches its draft and its recorded state.
    out.title = fmt::format("Tool failure: {} {} ({})", gated.tool_name, executor::failure_kind_name(gated.failure_kind),
                            signature_hash8(group));
    out.body = format_issue_markdown(gated);
    if (withheld > 0) {
        // After the argument summary, line 12: the texts before it are one line each.
        std::size_t at = 0;
        for (int line = 0; line < 12 && at != std::string::npos; ++line) {
            at = out.body.find('\n', at);
            if (at != std::string::npos) ++at;
        }
        if (at != std::string::npos)
            out.body.insert(at, fmt::format("- Withheld: {} words that could hold a secret (the local draft keeps them)\n",
                                            withheld));
    }
    return out;
}

}  // namespace orvik::diagnostics
