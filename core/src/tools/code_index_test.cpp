// Tests of the CodeSearch, CodeContext and CodeIndexRefresh tools.
#include "tools/code_index.hpp"

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"

namespace orvik::tools {
namespace {

using test::error_text;
namespace fs = std::filesystem;

// Drives the three tools through execute against a small project on disk, set up anew for each
// test. The tools are linked only by the index file under the project root, so tests write files
// between calls to show when the stored index is served, rebuilt or left unwritten. Most expected
// counts rest on the two files of SetUp, and changing their text shifts them.
class CodeIndexTools : public ::testing::Test {
protected:
    void SetUp() override {
        // Three lines hold "foo" when case is ignored: `FOO`, `let Foo = 1;` and `foo();`. Only
        // the last holds it in lower case.
        p.write("src/main.rs", "fn main() {\n    let Foo = 1;\n    foo();\n}\n");
        p.write("lib/src/b.rs", "FOO\n");
    }
    std::string index_path() const { return (p.root / ".orvik/index/code_index.json").string(); }
    test::TestProject p;
    CodeSearchTool search;
    CodeContextTool context;
    CodeIndexRefreshTool refresh;
};

TEST_F(CodeIndexTools, FirstSearchBuildsTheIndex) {
    auto r = search.execute({{"query", "foo"}}, p.context);
    ASSERT_TRUE(r) << error_text(r);
    // Object keys are sorted by nlohmann::json, so their order here does not matter, but the order
    // of the matches does: lib/ comes before src/ although it was written second.
    EXPECT_EQ(r->dump(), nlohmann::json({{"count", 3},
                                         {"index_path", index_path()},
                                         {"matches",
                                          {{{"line", 1}, {"path", "lib/src/b.rs"}, {"text", "FOO"}},
                                           {{"line", 2}, {"path", "src/main.rs"}, {"text", "    let Foo = 1;"}},
                                           {{"line", 3}, {"path", "src/main.rs"}, {"text", "    foo();"}}}}})
                             .dump());
    EXPECT_TRUE(fs::exists(index_path()));
    // Later calls serve the stored index until a refresh.
    p.write("src/new.rs", "foo\n");
    // The new file is on disk but not in the index, so the count stays at 3; the refresh below
    // brings it to 3 + 1 = 4.
    EXPECT_EQ((*search.execute({{"query", "foo"}}, p.context))["count"], 3);
    auto refreshed = refresh.execute({{"ignored", true}}, p.context);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(*refreshed, (nlohmann::json{{"files", 3}, {"index_path", index_path()}}));
    EXPECT_EQ((*search.execute({{"query", "foo"}}, p.context))["count"], 4);
}

TEST_F(CodeIndexTools, DamagedIndexIsRebuiltBeforeAnswering) {
    ASSERT_TRUE(refresh.execute({}, p.context));
    std::string text = orvik::test::read_file(index_path());
    // A write cut off midway: the hits before the cut must not be served.
    p.write(".orvik/index/code_index.json", text.substr(0, text.size() / 2));
    // Written after the refresh, so a count of 4 can only come from a rebuild; whatever was left
    // of the cut index could not know this file.
    p.write("src/late.rs", "foo\n");
    EXPECT_EQ((*search.execute({{"query", "foo"}}, p.context))["count"], 4);
    // Valid JSON that holds no index must also lead to a rebuild, this time started by the context
    // tool.
    p.write(".orvik/index/code_index.json", "{}");
    auto r = context.execute({{"path", "src/late.rs"}, {"line", 1}}, p.context);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ((*r)["lines"][0]["text"], "foo");
}

TEST_F(CodeIndexTools, SearchArguments) {
    struct Case {
        nlohmann::json args;
        std::string result;  // count, or the error text
    };
    // " foo" keeps its space and so misses `FOO` at the start of a line, which leaves 2; " foo("
    // fits only the call. Optional fields of the wrong type fall back to their defaults and give
    // the full 3.
    const Case cases[] = {
        {{{"query", "   "}}, "validation error: missing `query`"},
        {{{"query", 5}}, "validation error: missing `query`"},
        {nlohmann::json::object(), "validation error: missing `query`"},
        {{{"query", " foo"}}, "2"},
        {{{"query", " foo("}}, "1"},
        {{{"query", "foo"}, {"case_sensitive", "true"}}, "3"},
        {{{"query", "foo"}, {"case_sensitive", true}}, "1"},
        {{{"query", "foo"}, {"path_prefix", 3}}, "3"},
        {{{"query", "foo"}, {"path_prefix", "lib/"}}, "1"},
        {{{"query", "foo"}, {"max_results", 1}}, "1"},
        {{{"query", "foo"}, {"max_results", -1}}, "3"},
        {{{"query", "foo"}, {"max_results", 2.5}}, "3"},
    };
    for (const auto& c : cases) {
        auto r = search.execute(c.args, p.context);
        // The count is turned into text so that one column can hold either a number or an error;
        // the arguments are printed to identify a failing row.
        EXPECT_EQ(r ? (*r)["count"].dump() : r.error().display(), c.result) << c.args;
    }
}

TEST_F(CodeIndexTools, MaxResultsIsCappedAt500) {
    std::string many;
    // 600 matching lines exceed both the cap and the default, so the limit and not the supply sets
    // each count.
    for (int i = 0; i < 600; ++i) many += "hit\n";
    p.write("many.txt", many);
    EXPECT_EQ((*search.execute({{"query", "hit"}, {"max_results", 1000}}, p.context))["count"], 500);
    EXPECT_EQ((*search.execute({{"query", "hit"}}, p.context))["count"], 50);
}

TEST_F(CodeIndexTools, ContextLines) {
    auto r = context.execute({{"path", "src/main.rs"}, {"line", 2}, {"before", 1000}, {"after", 0}}, p.context);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, (nlohmann::json{{"path", "src/main.rs"},
                                  {"line", 2},
                                  {"lines", {{{"line", 1}, {"text", "fn main() {"}}, {{"line", 2}, {"text", "    let Foo = 1;"}}}}}));
    auto no_line = context.execute({{"path", "src/main.rs"}}, p.context);
    EXPECT_EQ(*no_line, (nlohmann::json{{"path", "src/main.rs"}, {"line", 0}, {"lines", nlohmann::json::array()}}));
    // Paths are matched as the index spells them, so a leading "./" is enough to miss the entry.
    EXPECT_EQ(error_text(context.execute({{"path", "./src/main.rs"}, {"line", 1}}, p.context)),
              "tool `CodeContext` failed: path not found in code index: ./src/main.rs");
    EXPECT_EQ(error_text(context.execute({{"path", ""}, {"line", 1}}, p.context)), "validation error: missing `path`");
}

TEST_F(CodeIndexTools, AStoppedCallIsCancelledAndWritesNoIndex) {
    std::stop_source stop;
    stop.request_stop();
    // A copy carries the stop, which leaves p.context usable for building a real index further
    // down.
    tool::ToolContext stopped = p.context;
    stopped.stop = stop.get_token();
    const auto cancelled = [](const Result<nlohmann::json>& r) {
        return !r && std::holds_alternative<AgentError::Cancelled>(r.error().kind);
    };
    // Without a stored index each of them would build one first.
    EXPECT_TRUE(cancelled(refresh.execute({}, stopped)));
    EXPECT_TRUE(cancelled(search.execute({{"query", "foo"}}, stopped)));
    EXPECT_TRUE(cancelled(context.execute({{"path", "src/main.rs"}, {"line", 2}}, stopped)));
    // Not even the directory may be left behind, so the check is on `.orvik` and not on the index
    // file.
    EXPECT_FALSE(fs::exists(p.root / ".orvik"));
    // With one, reading it stops too.
    ASSERT_TRUE(refresh.execute({}, p.context));
    EXPECT_TRUE(cancelled(search.execute({{"query", "foo"}}, stopped)));
    EXPECT_TRUE(cancelled(context.execute({{"path", "src/main.rs"}, {"line", 2}}, stopped)));
}

TEST_F(CodeIndexTools, IndexErrorsNameTheTool) {
    // With no directory to index, both calls fail for the same reason, and only the tool name in
    // the message differs.
    p.context.cwd = p.root / "missing";
    EXPECT_EQ(error_text(refresh.execute({}, p.context)), "tool `CodeIndexRefresh` failed: No such file or directory");
    EXPECT_EQ(error_text(search.execute({{"query", "x"}}, p.context)), "tool `CodeSearch` failed: No such file or directory");
}

}  // namespace
}  // namespace orvik::tools
