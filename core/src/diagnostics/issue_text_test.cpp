// Titles, draft names and the byte-exact Markdown issue text.
#include "diagnostics/issue_text.hpp"

#include <gtest/gtest.h>

#include "util/sha256.hpp"

namespace {

using orvik::diagnostics::FailureGroup;
using orvik::diagnostics::issue_draft_name;
using orvik::executor::FailureKind;

// Titles and draft names hold the tool, the kind and the signature's hash only:
// whatever the arguments held stays out of them.
TEST(IssueText, TitlesAndDraftNamesHoldNoArgumentText) {
    FailureGroup g;
    g.signature = "Bash:execution_error:exit=1:tailscale up --authkey tskey-auth-k9ujQ:boom";
    g.tool_name = "Bash";
    g.argument_summary = "tailscale up --authkey tskey-auth-k9ujQ";
    orvik::util::Sha256 hash;
    hash.update(g.signature);
    const std::string hex = hash.finish_hex().substr(0, 8);
    EXPECT_EQ(issue_title(g), "Tool failure: Bash execution_error (" + hex + ")");
    EXPECT_EQ(issue_draft_name(g), "Bash-execution_error-" + hex + ".md");
    // A tool name the model made up cannot reach out of the folder.
    g.tool_name = "../x y";
    EXPECT_EQ(issue_draft_name(g), "---x-y-execution_error-" + hex + ".md");
    g.tool_name.clear();
    EXPECT_EQ(issue_draft_name(g), "tool-execution_error-" + hex + ".md");
}

TEST(IssueText, TitleAndMarkdown) {
    FailureGroup g{"Bash:execution_error:exit=-1:make:boom",
                   "Bash",
                   "make",
                   "boom\nsecond `line`",
                   -1,
                   4,
                   100,
                   250,
                   FailureKind::ExecutionError};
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
    g.exit_code.reset();
    EXPECT_NE(format_issue_markdown(g).find("- Exit code: n/a\n"), std::string::npos);
}

}  // namespace
