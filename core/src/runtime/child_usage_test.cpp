// The child usage ledger: summed per model, kept apart where a sum would price differently.
#include "runtime/child_usage.hpp"

#include <gtest/gtest.h>

namespace orvik::runtime {
namespace {

TEST(ChildUsage, SumsPerModelAndCacheCountsAlike) {
    ChildUsage ledger;
    ledger.add("flash", TokenUsage{100, 10});
    ledger.add("flash", TokenUsage{200, 20, 220});
    ledger.add("pro", TokenUsage{5, 1});
    ledger.add("flash", TokenUsage{50, 5, std::nullopt, 40});  // with a hit count: priced apart
    ledger.add(std::nullopt, TokenUsage{7, 7});
    const auto spent = ledger.take();
    ASSERT_EQ(spent.size(), 4u);
    EXPECT_EQ(spent[0].model, "flash");
    EXPECT_EQ(spent[0].usage, (TokenUsage{300, 30, 220}));
    EXPECT_EQ(spent[1].model, "pro");
    EXPECT_EQ(spent[2].usage, (TokenUsage{50, 5, std::nullopt, 40}));
    EXPECT_EQ(spent[3].model, std::nullopt);
    EXPECT_TRUE(ledger.take().empty());
}

}  // namespace
}  // namespace orvik::runtime
