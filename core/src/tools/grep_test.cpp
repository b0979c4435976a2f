// Tests of the Grep tool: literal line matching, skips and confinement.
#include "tools/grep.hpp"

#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"

namespace orvik::tools {
namespace {

using test::error_text;
namespace fs = std::filesystem;

// The callback returns true each time so that find_lines goes on through the whole text, and
// copies each line, so the list does not hang on the view it was handed.
std::vector<std::pair<std::uint64_t, std::string>> lines_of(std::string_view text, std::string_view pattern) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    find_lines(text, pattern, [&](std::uint64_t n, std::string_view line) {
        out.emplace_back(n, std::string(line));
        return true;
    });
    return out;
}

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(GrepLines, MatchesLiteralTextPerLine) {
    EXPECT_EQ(lines_of("foo\nbar foo foo\nbaz\n", "foo"), (Lines{{1, "foo"}, {2, "bar foo foo"}}));
    // The '\r' of a "\r\n" end is no part of the line: it is cut from what is reported, and the
    // next check shows that a pattern cannot match it either.
    EXPECT_EQ(lines_of("a\r\nxa\r\n", "a"), (Lines{{1, "a"}, {2, "xa"}}));
    EXPECT_TRUE(lines_of("a\r\nb", "a\r").empty());
    // A '\r' with no '\n' after it is ordinary text, neither cut nor treated as a line end.
    EXPECT_EQ(lines_of("a\rb\n", "a\rb"), (Lines{{1, "a\rb"}}));
    // A pattern holding '\n' matches nothing, since no line contains one.
    EXPECT_TRUE(lines_of("a\nb", "a\nb").empty());
    EXPECT_TRUE(lines_of("Foo", "foo").empty());
    // An empty pattern matches every line, so these count the lines: "\n" is one empty line, ""
    // has none.
    EXPECT_EQ(lines_of("\n", ""), (Lines{{1, ""}}));
    EXPECT_TRUE(lines_of("", "").empty());
    EXPECT_EQ(lines_of("x\n\ny", ""), (Lines{{1, "x"}, {2, ""}, {3, "y"}}));
    EXPECT_EQ(lines_of("1\n2\n3 needle", "needle"), (Lines{{3, "3 needle"}}));
}

// Lines as a reader splits them, searched one by one: what find_lines must agree with.
Lines plain_lines_of(std::string_view text, std::string_view pattern) {
    Lines out;
    std::uint64_t n = 1;
    // A '\n' at the very end opens no further line, as start then equals text.size(); empty text
    // never enters the loop.
    for (std::size_t start = 0; start < text.size(); ++n) {
        std::size_t end = text.find('\n', start);
        const bool ended = end != std::string_view::npos;
        if (!ended) end = text.size();
        std::size_t stop = end;
        // Only a '\r' before a real '\n' goes: "a\r\n" gives end 2 and stop 1, so "a", while an
        // unended "a\r" keeps both bytes.
        if (ended && stop > start && text[stop - 1] == '\r') --stop;
        const auto line = text.substr(start, stop - start);
        if (line.find(pattern) != std::string_view::npos) out.emplace_back(n, std::string(line));
        start = end + 1;
    }
    return out;
}

// Small alphabets make hits, near misses and line ends frequent, at every
// place of the 16-byte blocks and in the tail after the last one.
TEST(GrepLines, AgreesWithALineByLineSearch) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(11);
    const std::string alphabets[] = {"ab", "ab\n", "abc\r\n", "xyzKQ\n "};
    for (int round = 0; round < 3000; ++round) {
        const std::string& alphabet = alphabets[round % 4];
        std::string text(random() % 300, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        std::string pattern;
        // Even rounds, those of "ab" and "abc\r\n", cut the pattern from the text, so a hit is
        // likely unless the cut takes in a line end. Texts of two bytes or fewer get a random
        // pattern instead.
        if (round % 2 == 0 && text.size() > 2) {
            const std::size_t at = random() % (text.size() - 1);
            // The length stays inside the text: with 10 bytes and at 7, min(20, 3) allows 1 to 3
            // bytes.
            pattern = text.substr(at, 1 + random() % std::min<std::size_t>(20, text.size() - at));
        } else {
            pattern.resize(1 + random() % 6);
            for (char& c : pattern) c = alphabet[random() % alphabet.size()];
        }
        ASSERT_EQ(lines_of(text, pattern), plain_lines_of(text, pattern)) << "text " << text << " pattern " << pattern;
    }
}

class GrepToolTest : public ::testing::Test {
protected:
    Result<nlohmann::json> grep(nlohmann::json args) { return tool.execute(std::move(args), p.context); }
    // Flattens each match to "path:line:text". A failed call is recorded by EXPECT_TRUE and gives
    // an empty list, because ASSERT_TRUE cannot be used in a function that returns a value.
    std::vector<std::string> hits(nlohmann::json args) {
        auto r = grep(std::move(args));
        EXPECT_TRUE(r) << error_text(r);
        std::vector<std::string> out;
        if (r)
            for (const auto& m : (*r)["matches"])
                out.push_back(fmt::format("{}:{}:{}", m["path"].get<std::string>(), m["line"].get<int>(),
                                          m["text"].get<std::string>()));
        return out;
    }
    test::TestProject p;
    GrepTool tool;
};

TEST_F(GrepToolTest, SearchesFilesInWalkOrder) {
    p.write("b.txt", "needle\r\nno\r\nneedle needle\r\n");
    p.write("a/x.rs", "let needle = 1;\n");
    p.write(".git/HEAD", "needle\n");
    auto r = grep({{"pattern", "needle"}});
    ASSERT_TRUE(r);
    // Compares the whole row, so an extra member in a match would fail here. It also shows that
    // hidden folders are searched.
    EXPECT_EQ((*r)["matches"][0], (nlohmann::json{{"line", 1}, {"path", ".git/HEAD"}, {"text", "needle"}}));
    EXPECT_EQ(hits({{"pattern", "needle"}}),
              (std::vector<std::string>{".git/HEAD:1:needle", "a/x.rs:1:let needle = 1;", "b.txt:1:needle",
                                        "b.txt:3:needle needle"}));
    EXPECT_EQ(hits({{"pattern", "needle"}, {"glob", "*.txt"}}),
              (std::vector<std::string>{"b.txt:1:needle", "b.txt:3:needle needle"}));
    EXPECT_EQ(hits({{"pattern", "needle"}, {"max_results", 1}}), std::vector<std::string>{".git/HEAD:1:needle"});
    // A limit of 0 means no hits, not unlimited ones.
    EXPECT_TRUE(hits({{"pattern", "needle"}, {"max_results", 0}}).empty());
    // The glob names the folder itself, not the files in it, so nothing is searched.
    EXPECT_TRUE(hits({{"pattern", "needle"}, {"glob", "a"}}).empty());
    // A glob that is not a string counts as not given: all four hits come back.
    EXPECT_EQ(hits({{"pattern", "needle"}, {"glob", 7}}).size(), 4u);
    EXPECT_EQ(hits({{"pattern", "needle"}, {"glob", (p.root / "a/*").string()}}),
              std::vector<std::string>{"a/x.rs:1:let needle = 1;"});
}

TEST_F(GrepToolTest, SkipsFilesItCannotSearch) {
    // The limit is inclusive: "needle 123" is exactly 10 bytes and is searched, "needle 1234" is
    // 11 and left out.
    p.context.max_file_read_bytes = 10;
    p.write("exact.txt", "needle 123");
    p.write("big.txt", "needle 1234");
    p.write("latin1.txt", "needle caf\xE9");
    // The explicit length keeps the NUL and the 'x' after it, where a plain literal would end at
    // "needle". A NUL does not keep a file from being searched.
    p.write("nul.txt", std::string("needle\0x", 8));
    // Opening a FIFO for reading can block until a writer comes, so the search has to pass it by.
    ASSERT_EQ(::mkfifo((p.root / "fifo").c_str(), 0600), 0);
    p.outside.write("secret.txt", "needle");
    fs::create_symlink(p.outside.path() / "secret.txt", p.root / "leak.txt");
    // A link whose target stays under the root is searched and reported under the link's own name.
    fs::create_symlink(p.root / "exact.txt", p.root / "alias.txt");
    EXPECT_EQ(hits({{"pattern", "needle"}}),
              (std::vector<std::string>{"alias.txt:1:needle 123", "exact.txt:1:needle 123",
                                        std::string("nul.txt:1:needle\0x", 18)}));
    // A relative pattern that climbs out of the root finds nothing, while an absolute one outside
    // it is an error.
    EXPECT_TRUE(hits({{"pattern", "needle"}, {"glob", "../*"}}).empty());
    const std::string outside = p.outside.path().string() + "/*";
    EXPECT_EQ(error_text(grep({{"pattern", "x"}, {"glob", outside}})),
              "permission denied: absolute glob pattern must stay under cwd: " + outside);
    // Only the first 47 characters are compared, which leaves the position and the rest of the
    // message open.
    EXPECT_EQ(error_text(grep({{"pattern", "x"}, {"glob", "***"}})).substr(0, 47),
              "validation error: Pattern syntax error near pos");
}

}  // namespace
}  // namespace orvik::tools
