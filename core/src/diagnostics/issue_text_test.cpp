// Titles, draft names and the byte-exact Markdown issue text.
#include "diagnostics/issue_text.hpp"

#include <gtest/gtest.h>

#include "diagnostics/failure_event.hpp"
#include "util/sha256.hpp"

namespace {

using orvik::diagnostics::FailureGroup;
using orvik::diagnostics::issue_draft_name;
using orvik::executor::FailureKind;

// Titles and draft names hold the tool, the kind and the signature's hash only:
// whatever the arguments held stays out of them.
TEST(IssueText, TitlesAndDraftNamesHoldNoArgumentText) {
    FailureGroup g;
    // The arguments part carries a key-like word, so the exact comparisons below fail if any of it
    // gets into a title or a name. The failure kind keeps its default, ExecutionError, which
    // prints as "execution_error".
    g.signature = "Bash:execution_error:exit=1:tailscale up --authkey tskey-auth-k9ujQ:boom";
    g.tool_name = "Bash";
    g.argument_summary = "tailscale up --authkey tskey-auth-k9ujQ";
    // Hashed here directly instead of through signature_hash8, so the expected digits do not
    // depend on the function under test.
    orvik::util::Sha256 hash;
    hash.update(g.signature);
    const std::string hex = hash.finish_hex().substr(0, 8);
    EXPECT_EQ(issue_title(g), "Tool failure: Bash execution_error (" + hex + ")");
    EXPECT_EQ(issue_draft_name(g), "Bash-execution_error-" + hex + ".md");
    // A tool name the model made up cannot reach out of the folder.
    g.tool_name = "../x y";
    // The two dots, the slash and the space each become one '-', giving "---x-y". The hash digits
    // stay the same because only tool_name was changed, not the signature.
    EXPECT_EQ(issue_draft_name(g), "---x-y-execution_error-" + hex + ".md");
    // With no characters to keep, the name falls back to "tool", so it does not start with a bare
    // '-'.
    g.tool_name.clear();
    EXPECT_EQ(issue_draft_name(g), "tool-execution_error-" + hex + ".md");
}

TEST(IssueText, TitleAndMarkdown) {
    // The values follow the member order of FailureGroup: after the texts come exit code -1, 4
    // occurrences, first seen 100 and last seen 250. The error has two lines and backticks, to
    // show that it goes into the fenced block unescaped.
    FailureGroup g{"Bash:execution_error:exit=-1:make:boom",
                   "Bash",
                   "make",
                   "boom\nsecond `line`",
                   -1,
                   4,
                   100,
                   250,
                   FailureKind::ExecutionError};
    // Only the fixed start is compared; the hash digits are covered by the test above.
    EXPECT_TRUE(issue_title(g).starts_with("Tool failure: Bash execution_error (")) << issue_title(g);
    EXPECT_EQ(format_issue_markdown(g),
              "# Tool failure: Bash execution_error\n"
              "\n"
              "This is a locally generated, privacy-sanitized tool failure summary.\n"
              "\n"
              "- Signature: `Bash:execution_error:exit=-1:make:boom`\n"
              "- Tool: `Bash`\n"
              "- Failure kind: `execution_error`\n"
              "- Occurrences: 4\n"
              "- First seen: 100\n"
              "- Last seen: 250\n"
              "- Exit code: -1\n"
              "- Argument summary: `make`\n"
              "\n"
              "## Sanitized Error Summary\n"
              "\n"
              "```\n"
              "boom\nsecond `line`\n"
              "```\n");
    // An absent exit code must print as "n/a", not as 0, which would read as a success.
    g.exit_code.reset();
    EXPECT_NE(format_issue_markdown(g).find("- Exit code: n/a\n"), std::string::npos);
}

// Builds a group whose signature really comes from its own texts. posted_issue makes the signature
// again after gating, so a hand-written one would differ in the body even when no word was
// withheld.
FailureGroup recorded(std::string tool, std::string arguments, std::string error) {
    FailureGroup g;
    g.tool_name = std::move(tool);
    g.argument_summary = std::move(arguments);
    g.error_summary = std::move(error);
    g.exit_code = 1;
    g.occurrences = 3;
    g.signature = orvik::diagnostics::failure_signature(g.tool_name, g.failure_kind, g.exit_code, g.argument_summary,
                                                        g.error_summary);
    return g;
}

// A plain failure is posted as its draft says it, with no "Withheld" line.
TEST(PostedIssue, PlainErrorsArePostedWhole) {
    const FailureGroup groups[] = {
        recorded("Bash", "cat missing.txt", "cat: missing.txt: No such file or directory"),
        recorded("Bash", "g++ -c src/calc.cpp", "<PROJECT>/src/calc.cpp:3:9: error: 'add' was not declared in this scope"),
        recorded("Bash", "python -m calc_add", "ModuleNotFoundError: No module named calc_add"),
        recorded("Bash", "cargo build", "error[E0425]: cannot find value `x` in this scope"),
    };
    for (const auto& g : groups) {
        const auto posted = orvik::diagnostics::posted_issue(g);
        // Full equality also proves that no "Withheld" line was added and that the rebuilt
        // signature equals the recorded one.
        EXPECT_EQ(posted.body, format_issue_markdown(g));
        EXPECT_EQ(posted.title, issue_title(g));
    }
}

// Only words the gate lets pass are posted; the title keeps the hash of the
// signature the draft and the recorded state know.
TEST(PostedIssue, WordsOutsideTheGateAreWithheld) {
    // One word in each gated text should be held back: "Bash9x" (6 characters), "Zk29vQpTe4" (10)
    // and "hunter2" (7). The ordinary words around them should stay.
    const auto g = recorded("Bash9x", "oc login -u developer -p Zk29vQpTe4", "Passwort lautet: hunter2");
    const auto posted = orvik::diagnostics::posted_issue(g);
    for (const char* leak : {"Zk29vQpTe4", "hunter2", "Bash9x"}) {
        EXPECT_EQ(posted.body.find(leak), std::string::npos) << leak;
        EXPECT_EQ(posted.title.find(leak), std::string::npos) << leak;
    }
    // The tool name is the gated one, but the hash is taken from the ungated `g`.
    EXPECT_EQ(posted.title, "Tool failure: <text of 6 characters> execution_error (" +
                                orvik::diagnostics::signature_hash8(g) + ")");
    EXPECT_NE(posted.body.find("- Signature: `<text of 6 characters>:execution_error:exit=1:oc login -u developer -p "
                               "<text of 10 characters>:Passwort lautet: <text of 7 characters>`\n"),
              std::string::npos)
        << posted.body;
    // The count is 3, one for each text, although the signature line shows the same three
    // placeholders again. The expected text also fixes the place of the line: right after the
    // argument summary and before the blank line.
    EXPECT_NE(posted.body.find("- Argument summary: `oc login -u developer -p <text of 10 characters>`\n"
                               "- Withheld: 3 words that could hold a secret (the local draft keeps them)\n\n"
                               "## Sanitized Error Summary\n"),
              std::string::npos)
        << posted.body;
    // The draft keeps the sanitised text.
    EXPECT_NE(format_issue_markdown(g).find("Zk29vQpTe4"), std::string::npos);
}

}  // namespace
