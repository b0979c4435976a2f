// Relevance search: tokens, the hit rule, weights, the 0.1 boundary, ordering and the grep test.
#include "memory/relevance.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvik::memory {
namespace {

using Entries = std::map<std::string, MemoryEntry, std::less<>>;

// Leaves status and uses at their defaults. The expected scores below count on these meaning full
// status weight and no usage bonus.
MemoryEntry make(std::string name, std::string description = "", std::vector<std::string> tags = {},
                 std::string body = "") {
    MemoryEntry e;
    e.name = std::move(name);
    e.description = std::move(description);
    e.tags = std::move(tags);
    e.body = std::move(body);
    return e;
}

Entries entries_of(std::vector<MemoryEntry> list) {
    Entries out;
    for (auto& e : list) out.emplace(e.name, std::move(e));
    return out;
}

std::vector<std::string> names(const std::vector<MemoryEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
}

// Copies the views into strings so that the results can be compared with a plain list.
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    for (auto t : tokenize_words(text)) out.emplace_back(t);
    return out;
}

TEST(Relevance, Tokens) {
    // "x" and "y" are one byte long and fall away, while the single non-ASCII letters have two and
    // three bytes and stay. Underscore and hyphen hold a token together; comma, space and slash
    // cut it.
    EXPECT_EQ(tokens("deploy_build-fast, x y 12 \xC3\xA9 \xE4\xB8\xAD/ok"),
              (std::vector<std::string>{"deploy_build-fast", "12", "\xC3\xA9", "\xE4\xB8\xAD", "ok"}));
    EXPECT_TRUE(tokens("a b . c ! 1").empty());
}

TEST(Relevance, Scores) {
    auto q = [](std::string_view text) { return tokenize_words(text); };
    // One of two query tokens hits the name through the prefix rule.
    EXPECT_EQ(score_memory_entry(q("deploy build"), make("deploy_build-fast")), 1.0 / 2.0 * 0.35);
    // A prefix counts only when `_` or `-` follows it. "builds" goes on with a letter, and in the
    // next case the query word is not at the start of the token.
    EXPECT_EQ(score_memory_entry(q("build"), make("builds")), 0.0);
    EXPECT_EQ(score_memory_entry(q("deploy"), make("build_deploy")), 0.0);
    EXPECT_EQ(score_memory_entry(q("deploy"), make("deploybuild")), 0.0);
    // Each query token counts, repeated ones too; each field has its weight.
    EXPECT_EQ(score_memory_entry(q("go go stop"), make("x", "", {"go"})), 2.0 / 3.0 * 0.25);
    // The fields add up, to 0.95 at most. The sum is written in the order the code adds it, so the
    // doubles can be compared exactly.
    EXPECT_EQ(score_memory_entry(q("go"), make("go", "go", {"go"}, "go")), 0.35 + 0.30 + 0.25 + 0.05);
    // Status halves the relevance but not the usage bonus.
    auto fix = make("go");
    fix.status = MemoryStatus::NeedsFix;
    fix.times_used = 1;
    // About 0.069 for one use plus 0.175 for the halved name weight.
    EXPECT_EQ(score_memory_entry(q("go"), fix), std::log(2.0) / 10.0 + 0.35 * 0.5);
}

TEST(Relevance, MinimumScoreBoundary) {
    auto just_below = make("one", "alpha");  // 1/3 * 0.30 is just below 0.1 in doubles
    auto used_twice = make("two");
    // log(3) / 10 is about 0.110 and is capped at 0.1, which passes because the limit is
    // inclusive. One use gives only about 0.069, and "four" scores 0.
    used_twice.times_used = 2;  // the capped bonus alone reaches 0.1
    auto used_once = make("three");
    used_once.times_used = 1;
    const auto entries = entries_of({just_below, used_twice, used_once, make("four")});
    // Checks the rounding the test rests on: if this product reached 0.1, "one" would belong in
    // the result too.
    EXPECT_LT(1.0 / 3.0 * 0.30, 0.1);
    EXPECT_EQ(names(search_relevant(entries, "alpha beta gamma", 5, 0.1)), (std::vector<std::string>{"two"}));
}

TEST(Relevance, OrderLimitAndStatus) {
    auto dep = make("build-deprecated", "build");
    dep.status = MemoryStatus::Deprecated;
    auto fix = make("build-fix", "build");
    fix.status = MemoryStatus::NeedsFix;
    // The deprecated entry would score as high as "build" if its status did not keep it out.
    // "other" has no hit and no uses, so it scores 0 and misses the minimum of 0.1.
    const auto entries = entries_of({make("build", "build"), make("Build"), make("a-build"), make("build-b"), dep, fix,
                                     make("other", "unrelated")});
    // "build" (0.35 + 0.30), then "Build" and "build-b" tied at 0.35 in byte order, then needs_fix at 0.325;
    // "a-build" has no hit.
    EXPECT_EQ(names(search_relevant(entries, "BUILD", 10, 0.1)),
              (std::vector<std::string>{"build", "Build", "build-b", "build-fix"}));
    // The limit cuts through the tie at 0.35: "Build" comes before "build-b" because upper-case
    // letters sort first in byte order.
    EXPECT_EQ(names(search_relevant(entries, "build", 2, 0.1)), (std::vector<std::string>{"build", "Build"}));
    EXPECT_TRUE(search_relevant(entries, "build", 0, 0.1).empty());
    // Both pieces are one byte long, so the query has no tokens and finds nothing, though a
    // minimum of 0.0 would let every score pass.
    EXPECT_TRUE(search_relevant(entries, "a . b", 5, 0.0).empty());
    EXPECT_TRUE(search_relevant({}, "build", 5, 0.0).empty());
}

TEST(Relevance, CaseFoldsOutsideAscii) {
    // The literals are split after the hex escapes because the next letter, B or E, is itself a
    // hex digit and would be read as part of the escape.
    const auto entries = entries_of({make("\xC3\x9C"
                                          "BERSICHT"),
                                     make("stra\xC3\x9F"
                                          "e")});
    EXPECT_EQ(names(search_relevant(entries,
                                    "\xC3\xBC"
                                    "bersicht",
                                    5, 0.1)),
              (std::vector<std::string>{"\xC3\x9C"
                                        "BERSICHT"}));
    // The query's ASCII letters are lowered while the sharp s stays as it is, so it meets the
    // entry's name.
    EXPECT_EQ(names(search_relevant(entries,
                                    "STRA\xC3\x9F"
                                    "E",
                                    5, 0.1)),
              (std::vector<std::string>{"stra\xC3\x9F"
                                        "e"}));
}

// The kept tokens must give every search the answer of scoring each entry afresh.
TEST(Relevance, KeptTokensGiveTheSameAnswers) {
    // The entries mix uses, a halved status, tokens with `_` and `-`, text outside ASCII and one
    // entry that no query hits, so a difference between the two ways of scoring would show in the
    // names or their order.
    auto used = make("deploy_build-fast", "Deploy the BUILD", {"go", "ci-cache"}, "run go build then deploy");
    used.times_used = 3;
    auto fix = make("go", "go", {"go"}, "go");
    fix.status = MemoryStatus::NeedsFix;
    auto entries = entries_of({used, fix, make("builds"), make("build_deploy", "", {"deploy-go"}),
                               make("\xC3\x9C"
                                    "BERSICHT",
                                    "stra\xC3\x9F"
                                    "e"),
                               make("empty")});
    std::string many;
    // 140 tokens but only two distinct ones, so the query stays within the cache's limit of 64 and
    // is not handed to the plain way.
    for (int i = 0; i < 70; ++i) many += "go build ";
    const std::string queries[] = {"deploy build",
                                   "go go stop",
                                   "build",
                                   "DEPLOY",
                                   "\xC3\xBC"
                                   "bersicht",
                                   "zz",
                                   many};
    SearchTokenCache cache;
    // The first round fills the cache, and the second one answers from kept tokens after the
    // entries have changed.
    for (int round = 0; round < 2; ++round) {
        for (const auto& query : queries) {
            // At 0.0 even entries without a hit are listed, so "zz" compares the order by usage
            // bonus and name alone.
            for (double min_score : {0.0, 0.1, 0.3}) {
                EXPECT_EQ(names(search_relevant(entries, query, 10, min_score, &cache)),
                          names(search_relevant(entries, query, 10, min_score)))
                    << query << " " << min_score << " round " << round;
            }
        }
        // A changed entry is forgotten and read again.
        entries["builds"].description = "build and deploy";
        // Without this the second round would still use the empty description and miss the new
        // hits for "build" and "deploy". The entry added next needs no such call, since the cache
        // makes tokens for names it does not know.
        cache.forget("builds");
        entries.emplace("new-build", make("new-build", "build"));
    }
}

// A long query is looked up by its distinct tokens, but each repeat still counts as a token.
TEST(Relevance, RepeatedQueryTokensCountEachTime) {
    // The capital also checks that tokens are counted after lower-casing.
    std::string query;
    for (int i = 0; i < 70; ++i) query += "Go ";
    query += "stop go-on";
    const SearchQuery search(query);
    EXPECT_EQ(search.size, 72u);
    // "go-on" is a token of its own and adds nothing to the count of "go".
    EXPECT_EQ(search.tokens, (std::vector<QueryToken>{{"go", 70}, {"stop", 1}, {"go-on", 1}}));
    const auto entries = entries_of({make("x", "", {"go"}), make("stop"), make("go-on", "stop"), make("none")});
    SearchTokenCache cache;
    const auto scored = cache.score_all(entries, search);
    ASSERT_TRUE(scored);
    // score_all drops only deprecated entries and applies no minimum, so "none" is in the list
    // with score 0.
    ASSERT_EQ(scored->size(), entries.size());
    // Takes in a field that answers two query tokens: the name "go-on" answers "go" 70 times and
    // "go-on" once, 71 of 72, and its description adds 1 of 72 for "stop".
    for (const auto& [score, entry] : *scored)
        EXPECT_EQ(score, score_memory_entry(tokenize_words(search.lower), *entry)) << entry->name;
    // The tag "go" does not answer the longer query token "go-on", so 70 of the 72 tokens count
    // and not 71.
    EXPECT_EQ(score_memory_entry(tokenize_words(search.lower), entries.at("x")), 70.0 / 72.0 * 0.25);
    EXPECT_EQ(names(search_relevant(entries, query, 10, 0.0)), names(search_relevant(entries, query, 10, 0.0, &cache)));
}

TEST(Relevance, GrepTest) {
    const auto e = make("Name", "Desc", {"build-cache", "win"}, "Some Build notes");
    EXPECT_TRUE(memory_matches_query(e, "build"));
    EXPECT_TRUE(memory_matches_query(e, "name"));
    // An empty text is contained in every text, so it matches any entry.
    EXPECT_TRUE(memory_matches_query(e, ""));
    EXPECT_TRUE(memory_matches_query(e, "notes"));
    // This text would appear only if the tags "build-cache" and "win" were joined. Both checks
    // make sure that each tag is searched by itself.
    EXPECT_FALSE(memory_matches_query(e, "cachewin"));
    EXPECT_FALSE(memory_matches_query(e, "build-cachewin"));
}

}  // namespace
}  // namespace orvik::memory
