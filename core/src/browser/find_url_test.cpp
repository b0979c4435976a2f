// BrowserFindUrl over bookmark files in a test HOME.
#include "browser/find_url.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace orvik::browser {
namespace {

using nlohmann::json;

// Exercises BrowserFindUrlTool against bookmark files laid out in a temporary HOME. The fixture
// writes three browser profiles before each test: a small nested tree, a long flat list and a file
// that is not JSON. The tests then go through `run`, which executes the tool and unwraps the
// result, and `titles`, which reduces it to the ordered names. Since every query sees all three
// profiles, expected counts and orders depend on the whole set.
json bookmark(const std::string& name, const std::string& url) { return {{"name", name}, {"url", url}, {"type", "url"}}; }

class BrowserFindUrl : public testing::Test {
protected:
    void SetUp() override {
        const json chromium = {
            {"roots",
             {{"bookmark_bar",
               {{"name", "Bar"},
                {"children",
                 {bookmark("Rust docs", "https://doc.rust-lang.org/"),
                  {{"name", "Work folder"}, {"children", {bookmark("Tracker", "https://tracker.example/")}}},
                  bookmark("Ünïcode Page", "https://u.example/")}}}},
              {"other", {{"name", "Other"}, {"children", {bookmark("Recipes", "https://food.example/")}}}},
              {"synced", {{"name", "Synced"}, {"children", json::array()}}}}}};
        // Four bookmarks, one of them inside a nested folder; the expected orders show that this
        // profile is read before the Edge one.
        home_.write(".config/chromium/Default/Bookmarks", chromium.dump());
        json many = {{"roots", {{"bookmark_bar", {{"children", json::array()}}}}}};
        // Sixty entries plus the four above make 64 matches for an empty query, enough to show the
        // cap of 50.
        for (int i = 0; i < 60; ++i) many["roots"]["bookmark_bar"]["children"].push_back(bookmark("n" + std::to_string(i), "https://many.example/" + std::to_string(i)));
        home_.write(".config/microsoft-edge/Default/Bookmarks", many.dump());
        // Unparsable on purpose: each `run` must still succeed with this profile present.
        home_.write(".config/google-chrome/Default/Bookmarks", "{not json");
    }
    json run(json args) {
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; a
        // failure yields a null json.
        auto result = tool_.execute(std::move(args), {});
        EXPECT_TRUE(result) << result.error().display();
        return result ? *result : json();
    }
    std::vector<std::string> titles(const json& result) {
        std::vector<std::string> out;
        for (const auto& item : result["results"]) out.push_back(item["title"]);
        return out;
    }
    test::TempDir home_{"home"};
    // Must stay below `home_`, whose path it reads: members are initialised in declaration order.
    test::EnvGuard home_env_{"HOME", home_.path().string()};
    BrowserFindUrlTool tool_;
};

TEST_F(BrowserFindUrl, MatchesNameAndUrlInWalkOrder) {
    // The query spans the end of the name and the start of the URL, so it matches only if both are
    // searched as one lower-cased text joined by a space.
    const auto result = run({{"query", "DOCS https://doc"}});
    EXPECT_EQ(result, json({{"count", 1},
                            {"note", "Only bookmark metadata is read in v1; browser history databases are intentionally not opened yet."},
                            {"query", "DOCS https://doc"},
                            {"results", {{{"source", "bookmark"}, {"title", "Rust docs"}, {"url", "https://doc.rust-lang.org/"}}}}}));
    EXPECT_EQ(titles(run({{"query", "ÜNÏ"}})), std::vector<std::string>{"Ünïcode Page"});
    EXPECT_EQ(titles(run({{"query", "work folder"}})), std::vector<std::string>{}) << "folders are never results";
    // The many.example entries match too, so the limit of 3 is what ends the list after Recipes.
    EXPECT_EQ(titles(run({{"query", ".example/"}, {"limit", 3}})),
              (std::vector<std::string>{"Tracker", "Ünïcode Page", "Recipes"}));
}

TEST_F(BrowserFindUrl, Limits) {
    const struct {
        json limit;
        // 500 is cut to 50, while a negative, fractional or absent limit, or one of 2^32, falls
        // back to 10; 0 is honoured.
        std::size_t count;
    } cases[] = {{0, 0}, {500, 50}, {-3, 10}, {2.5, 10}, {json(), 10}, {4294967296ull, 10}, {7, 7}};
    for (const auto& c : cases) {
        json args = {{"query", ""}};
        if (!c.limit.is_null()) args["limit"] = c.limit;
        EXPECT_EQ(run(args)["count"], c.count) << c.limit;
    }
    EXPECT_EQ(titles(run({{"query", ""}, {"limit", 2}})), (std::vector<std::string>{"Rust docs", "Tracker"}));
}

TEST_F(BrowserFindUrl, AlwaysAsksAndNeedsAQuery) {
    EXPECT_EQ(tool_.check_permission(json::object(), {}).value(),
              tool::PermissionDecision::ask("reading local browser bookmarks/history metadata requires approval"));
    // A number counts as a missing query, and execute itself reports it.
    auto missing = tool_.execute({{"query", 3}}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "validation error: missing string `query`");
    // Without a HOME the search finds nothing but still succeeds.
    test::EnvGuard no_home("HOME", std::nullopt);
    EXPECT_EQ(run({{"query", ""}})["count"], 0);
}

}  // namespace
}  // namespace orvik::browser
