/*
 * Checks that stops flow from parent to linked source and never back, for parents requested
 * before, after or across a move of the LinkedStop.
 */
#include "async/linked_stop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "async/cancellation_token.hpp"

namespace orvik::async {
namespace {

TEST(LinkedStop, AnyParentStopsItButItNeverStopsAParent) {
    // A fresh pair each round, so each parent is shown to suffice alone.
    for (int which = 0; which < 2; ++which) {
        std::stop_source turn;
        CancellationToken session;
        LinkedStop linked{turn.get_token(), session.token()};
        EXPECT_FALSE(linked.stop_requested());
        if (which == 0)
            turn.request_stop();
        else
            session.cancel();
        EXPECT_TRUE(linked.token().stop_requested()) << which;
    }
    std::stop_source parent;
    LinkedStop own{parent.get_token()};
    own.request_stop();
    EXPECT_TRUE(own.stop_requested());
    EXPECT_FALSE(parent.stop_requested());
}

TEST(LinkedStop, AlreadyStoppedParentAndMovedSourceStillWork) {
    std::stop_source done;
    done.request_stop();
    // The empty token is skipped; the requested one fires while being linked.
    LinkedStop linked{std::stop_token{}, done.get_token()};
    EXPECT_TRUE(linked.stop_requested());

    std::stop_source later;
    LinkedStop original{later.get_token()};
    // The callback holds its own handle to the shared stop state, so it still reaches the moved
    // object.
    LinkedStop moved = std::move(original);
    std::jthread stopper([&] { later.request_stop(); });
    stopper.join();
    EXPECT_TRUE(moved.stop_requested());
}

}  // namespace
}  // namespace orvik::async
