// Slugs, titles and the byte-exact Markdown issue text.
#include "diagnostics/issue_text.hpp"

#include <gtest/gtest.h>

namespace {

using orvik::diagnostics::FailureGroup;
using orvik::diagnostics::issue_slug;
using orvik::executor::FailureKind;

TEST(IssueText, Slugs) {
    const struct {
        std::string text;
        std::string slug;
    } cases[] = {
        {"Bash:execution_error:exit=127:make:command not found",
         "bash-execution-error-exit-127-make-command-not-found"},
        {"__Grep__", "grep"},
        {"::", ""},
        {"R\u00e9ad\u2014x", "r-ad-x"},
        {std::string(79, 'a') + "-b", std::string(79, 'a') + "-"},
        {std::string(100, 'z'), std::string(80, 'z')},
    };
    for (const auto& c : cases) EXPECT_EQ(issue_slug(c.text), c.slug) << c.text;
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
    EXPECT_EQ(issue_title(g), "Tool failure: Bash execution_error (bash-execution-error-exit-1-make-boom)");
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
