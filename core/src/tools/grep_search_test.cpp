// Tests of Grep's search ahead: the same bytes as a one-by-one search, whatever the limit, and a prompt stop.
#include "tools/grep_search.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/tools/test_project.hpp"
#include "tools/grep.hpp"
#include "tools/sensitive_reads.hpp"
#include "util/syscalls.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxFileBytes = 4000;

// Files of many sizes over a few folders; hits in some, none in others, and
// files every search must leave out (too large, not UTF-8, a link out).
void make_tree(const test::TestProject& p) {
    for (int d = 0; d < 4; ++d) {
        for (int f = 0; f < 12; ++f) {
            std::string text;
            const int lines = (d * 12 + f) * 7 % 90;
            for (int i = 0; i < lines; ++i) {
                text += (i * (f + 1) + d) % 5 == 0 ? fmt::format("line {} has the needle\n", i)
                                                  : fmt::format("line {} has none\n", i);
            }
            p.write(fmt::format("d{}/f{:02}.txt", d, f), text);
        }
    }
    p.write("d1/big.txt", std::string(kMaxFileBytes + 1, 'n') + "\nneedle\n");
    p.write("d2/latin1.txt", "needle caf\xE9\n");
    p.write("d3/empty.txt", "");
    p.outside.write("out.txt", "needle outside\n");
    fs::create_symlink(p.outside.path() / "out.txt", p.root / "d0/link.txt");
}

nlohmann::json search(const test::TestProject& p, std::uint64_t limit, const SearchAhead& ahead,
                      std::stop_token stop = {}) {
    auto walk = start_confined_walk(p.root, "**/*");
    EXPECT_TRUE(walk);
    auto found = search_walk(*walk, p.root, GrepQuery{"needle", limit, kMaxFileBytes}, stop, ahead);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : nlohmann::json();
}

TEST(GrepSearch, AheadGivesTheBytesOfAOneByOneSearchForEveryLimit) {
    test::TestProject p;
    make_tree(p);
    const SearchAhead one_by_one{.threads = 0, .files = 1};
    const auto all = search(p, 1000000, one_by_one);
    ASSERT_GT(all.size(), 100u);
    EXPECT_EQ(all.dump().find("outside"), std::string::npos);
    EXPECT_EQ(all.dump().find("caf"), std::string::npos);
    const SearchAhead aheads[] = {
        {.threads = 8, .solo_files = 0},                             // threads from the first file
        {.threads = 4, .solo_files = 10},                            // threads once ten files are done
        {.threads = 3, .files = 4, .bytes = 600, .solo_files = 0},   // a window and budget that make threads wait
        {.threads = 2, .files = 64, .bytes = 1, .solo_files = 0},    // only the front file may read
        {.threads = 0, .files = 16},                                 // the caller alone, walking ahead
    };
    // Limits inside a file, at each side of a file's end, across files, at
    // the last file and past the total.
    std::set<std::uint64_t> limits{0, 1, all.size() / 2, all.size() - 1, all.size(), all.size() + 1};
    for (std::size_t i = 1, files = 0; i < all.size(); ++i) {
        if (all[i]["path"] != all[i - 1]["path"] && ++files % 4 == 1) limits.insert({i - 1, i, i + 1});
    }
    for (const std::uint64_t limit : limits) {
        const auto expected = search(p, limit, one_by_one).dump();
        ASSERT_EQ(expected, nlohmann::json(std::vector(all.begin(), all.begin() + std::min(limit, all.size()))).dump());
        for (const auto& ahead : aheads)
            ASSERT_EQ(search(p, limit, ahead).dump(), expected) << "limit " << limit << ", threads " << ahead.threads;
    }
}

// Files are admitted on the search threads and folders listed ahead on the
// walk's: the hits stay those of one thread for every limit, and each walked
// file is admitted once, so a search that ends early counts what it walked
// past, never more than the whole walk's ten ticket caches.
TEST(GrepSearch, AdmittingOnThreadsLeavesOutTheSameFiles) {
    test::TestProject p;
    for (int d = 0; d < 30; ++d) {
        for (int f = 0; f < 4; ++f) p.write(fmt::format("m{:02}/s{}/f{}.txt", d, f % 2, f), fmt::format("needle {}\n", f));
        if (d % 3 == 0) p.write(fmt::format("m{:02}/krb5cc_{}", d, d), "needle in a ticket cache\n");
    }
    struct Found {
        std::string hits;
        std::uint64_t left_out = 0;
    };
    auto run = [&](std::uint64_t limit, const SearchAhead& ahead, unsigned walk_threads) {
        auto walk = start_confined_walk(p.root, "**/*", walk_threads);
        EXPECT_TRUE(walk);
        walk->sensitive.emplace(call_site(p.context));
        auto found = search_walk(*walk, p.root, GrepQuery{"needle", limit, kMaxFileBytes}, {}, ahead);
        EXPECT_TRUE(found) << found.error().display();
        return Found{found ? found->dump() : "", walk->left_out};
    };
    for (const std::uint64_t limit : {1u, 7u, 60u, 119u, 120u, 1000u}) {
        const Found expected = run(limit, SearchAhead{.threads = 0, .files = 1}, 0);
        ASSERT_EQ(expected.hits.find("ticket"), std::string::npos);
        for (const unsigned walk_threads : {0u, 3u}) {
            for (const auto& ahead : {SearchAhead{.threads = 4, .solo_files = 0}, SearchAhead{.threads = 0, .files = 16}}) {
                const Found found = run(limit, ahead, walk_threads);
                EXPECT_EQ(found.hits, expected.hits) << "limit " << limit << ", walk threads " << walk_threads;
                EXPECT_GE(found.left_out, expected.left_out) << limit;
                EXPECT_LE(found.left_out, 10u) << limit;
                if (limit == 1000) {
                    EXPECT_EQ(found.left_out, 10u);
                }
            }
        }
    }
}

// Greps side by side share the search threads: one that finds none left
// still searches, on its own thread, with the same hits.
TEST(GrepSearch, TheToolSearchesAheadWithTheSameResult) {
    const unsigned all = default_search_threads();
    test::TestProject p;
    make_tree(p);
    p.context.max_file_read_bytes = kMaxFileBytes;
    const auto expected = search(p, 77, SearchAhead{.threads = 0, .files = 1}).dump();
    for (const unsigned held : {0u, all}) {
        const SearchThreadLease beside(held);
        EXPECT_EQ(beside.count(), held);
        EXPECT_EQ(SearchThreadLease(all).count(), all - held);
        auto found = GrepTool().execute({{"pattern", "needle"}, {"max_results", 77}}, p.context);
        ASSERT_TRUE(found) << test::error_text(found);
        EXPECT_EQ((*found)["matches"].dump(), expected) << held;
    }
    EXPECT_EQ(SearchThreadLease(all).count(), all) << "every lease gave its threads back";
}

TEST(GrepSearch, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
    test::TestProject p;
    make_tree(p);
    const auto expected = search(p, 1000, SearchAhead{.threads = 0, .files = 1}).dump();
    for (const int failing : {1, 3}) {
        util::sys::FailNext fail(util::sys::Call::ThreadStart, EAGAIN, failing);
        EXPECT_EQ(search(p, 1000, SearchAhead{.threads = 3, .solo_files = 0}).dump(), expected) << failing;
    }
}

// Files above a megabyte are scanned in pieces of 256 KiB before they are
// read whole: a hit across a piece's end, at the file's last byte, or none.
TEST(GrepSearch, LargeFilesGiveTheSameHitsWhereverTheyFall) {
    test::TestProject p;
    const std::size_t piece = 256u << 10;
    const std::string needle = "needle";
    std::string filler(5 * piece, 'x');
    for (std::size_t i = 100; i < filler.size(); i += 100) filler[i] = '\n';
    auto with_needle_at = [&](std::size_t at) {
        std::string text = filler;
        text.replace(at, needle.size(), needle);
        return text;
    };
    p.write("a_across.txt", with_needle_at(piece - 3));
    p.write("b_last.txt", with_needle_at(filler.size() - needle.size()));
    p.write("c_none.txt", filler + "needl");
    p.write("d_first.txt", with_needle_at(0));
    std::vector<std::string> found;
    for (const auto& ahead : {SearchAhead{.threads = 0, .files = 1}, SearchAhead{.threads = 2, .solo_files = 0}}) {
        auto walk = start_confined_walk(p.root, "**/*");
        ASSERT_TRUE(walk);
        auto hits = search_walk(*walk, p.root, GrepQuery{needle, 100, 10u << 20}, {}, ahead);
        ASSERT_TRUE(hits) << hits.error().display();
        found.clear();
        for (const auto& h : *hits) found.push_back(fmt::format("{}:{}", h["path"].get<std::string>(), h["line"].get<int>()));
        EXPECT_EQ(found, (std::vector<std::string>{"a_across.txt:2622", "b_last.txt:13108", "d_first.txt:1"}));
    }
}

TEST(GrepSearch, AStopRequestEndsTheSearch) {
    test::TestProject p;
    make_tree(p);
    std::stop_source stop;
    stop.request_stop();
    for (const auto& ahead : {SearchAhead{.threads = 4, .solo_files = 0}, SearchAhead{.threads = 0, .files = 1}}) {
        auto walk = start_confined_walk(p.root, "**/*");
        ASSERT_TRUE(walk);
        auto found = search_walk(*walk, p.root, GrepQuery{"needle", 1000, kMaxFileBytes}, stop.get_token(), ahead);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().display(), "cancelled");
    }
}

}  // namespace
}  // namespace orvik::tools
