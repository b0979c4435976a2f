// serve once its client is gone: no turn runs for nobody, and no question waits for an answer nobody can give.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/e2e_support.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::e2e::contains;
using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;

constexpr std::string_view kRun = R"({"cmd":"run","prompt":"go"})"
                                  "\n";

// Mended: a client that closed stdin and stdout with runs queued had each of
// them run for nobody, a model request each. The running turn is the last: no
// queued run starts, and the daemon ends (status 0 after EPIPE).
TEST(ServeClientGone, NoQueuedRunStartsOnceStdoutIsGone) {
    LoopbackServer server;
    orvik::e2e::Gate closed;
    server.set_handler([&](const auto&) {
        closed.wait();
        return orvik::e2e::reply_text("answer");
    });
    Project project;
    project.use_server(server);
    Daemon daemon(project);
    daemon.send(kRun);
    ASSERT_TRUE(server.wait_for_requests(1, 30s));
    daemon.send(std::string(kRun) + std::string(kRun) + std::string(kRun));
    daemon.close_input();
    daemon.close_output();
    closed.open();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(server.request_count(), 1u);
}

// Mended: a daemon whose stdout alone was gone waited at an approval it could
// not show. The call is denied as after quit, the turn ends and so does the daemon.
TEST(ServeClientGone, AnApprovalIsDeniedOnceStdoutIsGone) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_tool_call("call_w", "Write", R"({"file_path":"out.txt","content":"x"})"));
    server.enqueue(orvik::e2e::reply_text("Not written."));
    Daemon daemon(project);
    daemon.send(kRun);
    daemon.lines_until("_approval_required");
    daemon.close_output();
    ASSERT_TRUE(server.wait_for_requests(2, 30s));
    EXPECT_TRUE(contains(server.requests()[1].body, "approval timeout / channel closed"));
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "out.txt"));
}

// A client that fed a file (stdin closed, stdout kept) still reads every queued run's `_done`.
TEST(ServeClientGone, EveryQueuedRunAnswersWhenOnlyStdinIsClosed) {
    LoopbackServer server;
    server.set_handler([](const auto&) { return orvik::e2e::reply_text("answer"); });
    Project project;
    project.use_server(server);
    Daemon daemon(project);
    daemon.send(std::string(kRun) + std::string(kRun) + std::string(kRun));
    daemon.close_input();
    for (int i = 0; i < 3; ++i) daemon.lines_until(R"("type":"_done")", 30s);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(server.request_count(), 3u);
}

}  // namespace
