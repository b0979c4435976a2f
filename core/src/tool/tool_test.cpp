// The tool contract's defaults and the progress helpers.
#include "tool/tool.hpp"

#include <gtest/gtest.h>

namespace orvik::tool {
namespace {

using nlohmann::json;

// A tool with only the two mandatory operations, so the first test sees the base class defaults
// and nothing else. The second test follows progress reports from contexts to a recording sink,
// including a missing sender and a sink that throws.
class MinimalTool final : public Tool {
public:
    ToolDefinition definition() const override { return {"Minimal", "", {{"type", "object"}}}; }
    Result<json> execute(json arguments, ToolContext) const override { return arguments; }
};

TEST(ToolContract, DefaultsAcceptAllowAndRunAlone) {
    MinimalTool tool;
    ToolContext context;
    // Includes a number, a string and null: the defaults ignore the arguments, so even non-objects
    // are accepted.
    for (const json& arguments : {json::object(), json(5), json("text"), json()}) {
        EXPECT_TRUE(tool.validate(arguments, context));
        EXPECT_EQ(tool.check_permission(arguments, context).value(), PermissionDecision::allow());
        EXPECT_FALSE(tool.is_concurrency_safe(arguments));
    }
    EXPECT_FALSE(tool.is_plugin_command());
    // "Minimal" has no built-in guidance or alias, so both lookups come back empty.
    EXPECT_FALSE(tool.prompt_guidance());
    EXPECT_TRUE(tool.aliases().empty());
}

TEST(ProgressSender, CopiesShareTheChannelAndFailuresStayWithTheSink) {
    std::vector<ToolProgressUpdate> seen;
    ToolContext context;
    report_browser_progress(context, "no sender", 1);  // dropped quietly

    context.progress = ProgressSender([&](ToolProgressUpdate u) {
        if (u.message == "explode") throw std::runtime_error("receiver gone");
        seen.push_back(std::move(u));
    });
    // Copying the context copies the sender, which still leads to the same sink and the same
    // `seen`.
    ToolContext copy = context;
    report_browser_progress(copy, "navigated", {{"url", "http://127.0.0.1/"}});
    context.progress->send({"step", "call-1", nullptr});
    // The sink throws before recording, so two updates remain and the test carries on.
    copy.progress->send({"explode", std::nullopt, nullptr});

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "navigated");
    EXPECT_EQ(seen[0].tool_call_id, std::nullopt);
    EXPECT_EQ(seen[0].data, (json{{"url", "http://127.0.0.1/"}}));
    EXPECT_EQ(seen[1].tool_call_id, "call-1");
}

}  // namespace
}  // namespace orvik::tool
