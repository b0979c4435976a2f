// Tests of the Glob tool over temp projects: limits, confinement and errors.
#include "tools/glob.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"

namespace orvik::tools {
namespace {

using test::error_text;
namespace fs = std::filesystem;

// Cases fill the temp project `p`, run the tool with its context, and check the result. Calls
// meant to succeed go through `matches`, those meant to fail through `glob` and `error_text`.
// gtest builds a new fixture object for each test, so files written by one case are not in
// another's project. Comparing whole vectors checks the order of hits as well as their content.
class GlobToolTest : public ::testing::Test {
protected:
    Result<nlohmann::json> glob(nlohmann::json args) { return tool.execute(std::move(args), p.context); }
    // A failed call is recorded with its error text but does not end the test; the empty vector
    // returned then cannot let an `empty()` check pass unnoticed.
    std::vector<std::string> matches(nlohmann::json args) {
        auto r = glob(std::move(args));
        EXPECT_TRUE(r) << error_text(r);
        return r ? (*r)["matches"].get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    test::TestProject p;
    GlobTool tool;
};

TEST_F(GlobToolTest, ListsFilesAndFoldersRelativeToCwd) {
    p.write("src/a.h", "");
    p.write("src/.hidden.h", "");
    p.write("b.txt", "");
    // Hits come sorted by path, so `src` precedes its contents and `.hidden.h` precedes `a.h`; dot
    // files match wildcards too.
    EXPECT_EQ(matches({{"pattern", "**/*"}}),
              (std::vector<std::string>{"b.txt", "src", "src/.hidden.h", "src/a.h"}));
    EXPECT_EQ(matches({{"pattern", "src/a.h"}}), std::vector<std::string>{"src/a.h"});
    EXPECT_TRUE(matches({{"pattern", "src/none.h"}}).empty());
    // An absolute pattern under the root still yields relative paths.
    EXPECT_EQ(matches({{"pattern", (p.root / "src/*.h").string()}}),
              (std::vector<std::string>{"src/.hidden.h", "src/a.h"}));
}

TEST_F(GlobToolTest, ATrailingSlashListsFoldersOnly) {
    p.write("src/a.h", "");
    p.write("a.txt", "");
    // Must be an ASSERT: without the FIFO, the `pipe/` check below would pass merely because
    // nothing is there.
    ASSERT_EQ(::mkfifo((p.root / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(matches({{"pattern", "*/"}}), std::vector<std::string>{"src"});
    EXPECT_TRUE(matches({{"pattern", "a.txt/"}}).empty());
    EXPECT_TRUE(matches({{"pattern", "pipe/"}}).empty());
    EXPECT_EQ(matches({{"pattern", (p.root / "*/").string()}}), std::vector<std::string>{"src"});
}

TEST_F(GlobToolTest, LimitsHits) {
    // Zero padding makes name order equal number order, so the first 200 of f000 to f249 end at
    // f199.
    for (int i = 0; i < 250; ++i) p.write(fmt::format("f{:03}.txt", i), "");
    auto all = matches({{"pattern", "*.txt"}});
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front(), "f000.txt");
    EXPECT_EQ(all.back(), "f199.txt");
    // A negative, fractional or string limit falls back to the default of 200 instead of failing,
    // while 0 is honoured as a real limit.
    EXPECT_EQ(matches({{"pattern", "*.txt"}, {"max_results", -1}}).size(), 200u);
    EXPECT_EQ(matches({{"pattern", "*.txt"}, {"max_results", 2.5}}).size(), 200u);
    EXPECT_EQ(matches({{"pattern", "*.txt"}, {"max_results", "5"}}).size(), 200u);
    EXPECT_TRUE(matches({{"pattern", "*.txt"}, {"max_results", 0}}).empty());
    EXPECT_EQ(matches({{"pattern", "*.txt"}, {"max_results", 100000}}).size(), 250u);
}

TEST_F(GlobToolTest, KeepsHitsInsideTheWorkingDirectory) {
    p.outside.write("secret.txt", "");
    // Neither the links themselves nor what lies behind them may be listed.
    fs::create_directory_symlink(p.outside.path(), p.root / "out");
    fs::create_symlink(p.outside.path() / "secret.txt", p.root / "leak.txt");
    p.write("in.txt", "");
    EXPECT_EQ(matches({{"pattern", "**/*"}}), std::vector<std::string>{"in.txt"});
    // `..` then a wildcard: only the working directory itself resolves inside it.
    EXPECT_EQ(matches({{"pattern", "../*"}}), std::vector<std::string>{"../" + p.root.filename().string()});

    const std::string outside = p.outside.path().string() + "/*";
    EXPECT_EQ(error_text(glob({{"pattern", outside}})),
              "permission denied: absolute glob pattern must stay under cwd: " + outside);
    // This begins with the root's own text, so a plain prefix comparison would wrongly accept it.
    const std::string climbing = p.root.string() + "/../*";
    EXPECT_EQ(error_text(glob({{"pattern", climbing}})),
              "permission denied: absolute glob pattern must stay under cwd: " + climbing);
    // A missing folder under the root gives no hits, not an error.
    EXPECT_TRUE(matches({{"pattern", (p.root / "not/yet/*").string()}}).empty());
}

TEST_F(GlobToolTest, ReportsSyntaxErrorsAtFullPatternPositions) {
    // Positions count in the pattern joined to the root, hence one more for the slash; in
    // `src/[ab` the bracket adds 4, in `a**` the first star adds 1.
    const auto offset = p.root.string().size() + 1;
    EXPECT_EQ(error_text(glob({{"pattern", "src/[ab"}})),
              fmt::format("validation error: Pattern syntax error near position {}: invalid range pattern", offset + 4));
    EXPECT_EQ(error_text(glob({{"pattern", "a**"}})),
              fmt::format("validation error: Pattern syntax error near position {}: recursive wildcards must form a "
                          "single path component",
                          offset + 1));
    EXPECT_EQ(error_text(tool.validate({{"pattern", 1}}, p.context)), "validation error: missing string `pattern`");
}

}  // namespace
}  // namespace orvik::tools
