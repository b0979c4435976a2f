// Shared values: one buffer among copies, handed back without a copy once it is the last.
#include "runtime/shared.hpp"

#include <gtest/gtest.h>

namespace orvik::runtime {
namespace {

TEST(SharedText, TakeMovesTheLastCopyAndCopiesAShared) {
    const std::string text(1000, 'x');
    SharedText alone(std::string{text});
    const char* buffer = alone.str().data();
    std::string taken = std::move(alone).take();
    EXPECT_EQ(taken.data(), buffer);  // moved, not copied

    SharedText first(std::string{text});
    const SharedText second = first;
    taken = std::move(first).take();
    EXPECT_NE(taken.data(), second.str().data());
    EXPECT_EQ(taken, text);
    EXPECT_EQ(second, text);  // the other copy still reads the text
}

TEST(SharedText, ReadsAsItsText) {
    const SharedText text("a\nb");
    EXPECT_EQ(text, "a\nb");
    EXPECT_EQ(text, std::string("a\nb"));
    EXPECT_EQ(std::string_view(text).size(), 3u);
    EXPECT_EQ(fmt::format("[{}]", text), "[a\nb]");
    EXPECT_TRUE(SharedText().empty());
    EXPECT_EQ(SharedText(), SharedText(""));
    EXPECT_EQ(std::move(SharedMessage()).take(), Message{});
}

}  // namespace
}  // namespace orvik::runtime
