// The daemon's output lines and its approval exchange, read back from a pipe.
#include "serve/serve_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "sanitize/sanitize.hpp"
#include "serve/serve_approval.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::cli::PendingApproval;
using orvik::cli::ServeApprovalHandler;
using orvik::cli::ServeOutput;
using orvik::executor::ApprovalRequest;

struct Lines {
    int fds[2];
    std::string seen;
    Lines() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Lines() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Waits until `count` lines have arrived in all, and gives all of them.
    std::string read(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::count(seen.begin(), seen.end(), '\n') < std::ptrdiff_t(count) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            ::poll(&p, 1, 20);
            char chunk[4096];
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n > 0) seen.append(chunk, std::size_t(n));
        }
        return seen;
    }
    // Everything that has arrived by now.
    const std::string& drain() {
        char chunk[4096];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, std::size_t(n));
        return seen;
    }
};

TEST(ServeOutput, LineFormats) {
    Lines lines;
    ServeOutput out(lines.fds[1]);
    out.write_event("AssistantDelta", {{"text", "a\"b\\c\n\x01\x7f\u00e9"}});
    out.write_event("TurnFinished", {{"stop_reason", "EndTurn"}, {"final_text", "Done."}});
    out.write_error("unknown command: \"x\"");
    out.write_done();
    out.write_named("_session_new");
    EXPECT_EQ(lines.read(5),
              "{\"AssistantDelta\":{\"text\":\"a\\\"b\\\\c\\n\\u0001\x7f\u00e9\"},\"type\":\"AssistantDelta\"}\n"
              "{\"TurnFinished\":{\"final_text\":\"Done.\",\"stop_reason\":\"EndTurn\"},\"type\":\"TurnFinished\"}\n"
              "{\"type\":\"_error\",\"message\":\"unknown command: \\\"x\\\"\"}\n"
              "{\"type\":\"_done\"}\n"
              "{\"type\":\"_session_new\"}\n");
}

// A provider's error body can echo the key the process uses: the line never shows it.
TEST(ServeOutput, ErrorLinesHideTheKeysAndCredentials) {
    orvik::sanitize::add_process_secret("serve-key-Hq7Zp2");
    Lines lines;
    ServeOutput out(lines.fds[1]);
    out.write_error("provider said 401: bad key serve-key-Hq7Zp2 (Authorization: Bearer tok-Vn3x9)");
    const std::string line = lines.read(1);
    EXPECT_EQ(line.find("Hq7Zp2"), std::string::npos) << line;
    EXPECT_EQ(line.find("Vn3x9"), std::string::npos) << line;
    EXPECT_NE(line.find("provider said 401"), std::string::npos) << line;
}

ApprovalRequest approval_request(std::string reason = "needs approval", std::string id = "call_1") {
    return ApprovalRequest{"Bash",  {"Bash"}, "/tmp", std::move(reason), {{"zeta", 1}, {"command", "ls"}},
                           nullptr, std::move(id)};
}

// The first failed write (the reader closed its end) tells the callback once; nothing more is written.
TEST(ServeOutput, AGoneReaderIsToldOnce) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ServeOutput output(fds[1]);
    int told = 0;
    output.on_gone([&] { ++told; });
    output.write_done();
    EXPECT_FALSE(output.gone());
    ::close(fds[0]);
    output.write_done();
    output.write_error("after");
    output.mark_gone();
    EXPECT_TRUE(output.gone());
    EXPECT_EQ(told, 1);
    ::close(fds[1]);
}

TEST(ServeApproval, RequestLineAndAnswers) {
    const struct {
        std::optional<std::string> decision;
        std::string result;
    } cases[] = {
        {"allow", "Allow"},
        {"yes", "Allow"},
        {"y", "Allow"},
        {"Y", "Deny { reason: \"denied by user\" }"},
        {" y", "Deny { reason: \"denied by user\" }"},
        {"", "Deny { reason: \"denied by user\" }"},
        {"no", "Deny { reason: \"denied by user\" }"},
        {std::nullopt, "Deny { reason: \"denied by user\" }"},
    };
    for (const auto& c : cases) {
        Lines lines;
        ServeOutput out(lines.fds[1]);
        auto pending = std::make_shared<PendingApproval>();
        ServeApprovalHandler handler(pending, out);
        std::string result;
        std::jthread call([&] { result = handler.request_approval(approval_request(""), {}).debug_text(); });
        EXPECT_EQ(
            lines.read(1),
            "{\"arguments\":{\"command\":\"ls\",\"zeta\":1},\"name\":\"Bash\",\"reason\":\"\",\"tool_call_id\":"
            "\"call_1\",\"type\":\"_approval_required\"}\n");
        orvik::cli::resolve_serve_approval(*pending, c.decision);
        call.join();
        EXPECT_EQ(result, c.result);
        // A second answer finds nothing pending and changes nothing.
        orvik::cli::resolve_serve_approval(*pending, "y");
        EXPECT_EQ(pending->debug_text(), "Mutex { data: None, poisoned: false, .. }");
    }
}

// A handler over its own slot, writing to a pipe the test reads.
struct Exchange {
    Lines lines;
    ServeOutput out{lines.fds[1]};
    std::shared_ptr<PendingApproval> pending = std::make_shared<PendingApproval>();
    ServeApprovalHandler handler{pending, out};
};

// Until `count` requests wait for the slot; the bound only keeps a broken slot from hanging the test.
bool queued(const PendingApproval& pending, std::size_t count) {
    for (int i = 0; i < 5000 && pending.waiting() != count; ++i) std::this_thread::sleep_for(1ms);
    return pending.waiting() == count;
}

// Mended: a second request of a concurrent batch used to replace the first, so the
// client's answer reached whichever call asked last. Now it waits its turn.
TEST(ServeApproval, ASecondRequestWaitsUntilTheFirstIsAnswered) {
    Exchange x;
    auto& [lines, out, pending, handler] = x;
    orvik::cli::resolve_serve_approval(*pending, "y");  // nothing pending: no effect on later requests
    std::string first, second;
    std::jthread a([&] { first = handler.request_approval(approval_request("first"), {}).debug_text(); });
    lines.read(1);
    std::jthread b([&] { second = handler.request_approval(approval_request("second"), {}).debug_text(); });
    EXPECT_TRUE(queued(*pending, 1));
    EXPECT_EQ(lines.drain().find("second"), std::string::npos) << "the second is not shown yet";
    orvik::cli::resolve_serve_approval(*pending, "yes");
    a.join();
    EXPECT_EQ(first, "Allow");
    EXPECT_NE(lines.read(2).find("\"reason\":\"second\""), std::string::npos) << lines.seen;
    orvik::cli::resolve_serve_approval(*pending, "no");
    b.join();
    EXPECT_EQ(second, "Deny { reason: \"denied by user\" }");
}

// An answer naming a call seen before, not the waiting one, is a late, repeated or
// early answer: it must not approve the waiting call. One naming no call, or a
// call never seen, answers the waiting request.
TEST(ServeApproval, AnAnswerNamingAnotherSeenCallIsDropped) {
    Exchange x;
    auto& [lines, out, pending, handler] = x;
    std::string first, second;
    std::jthread a([&] { first = handler.request_approval(approval_request("first", "c1"), {}).debug_text(); });
    lines.read(1);
    std::jthread b([&] { second = handler.request_approval(approval_request("second", "c2"), {}).debug_text(); });
    orvik::cli::resolve_serve_approval(*pending, "allow", "c1");
    a.join();
    EXPECT_EQ(first, "Allow");
    EXPECT_NE(lines.read(2).find("\"tool_call_id\":\"c2\""), std::string::npos) << lines.seen;
    orvik::cli::resolve_serve_approval(*pending, "allow", "c1");  // the duplicate
    pending->note_call("c4");                                     // of the same reply, not asked yet
    orvik::cli::resolve_serve_approval(*pending, "allow", "c4");
    EXPECT_EQ(pending->debug_text(), "Mutex { data: Some(Sender { .. }), poisoned: false, .. }");
    orvik::cli::resolve_serve_approval(*pending, "no", "c2");
    b.join();
    EXPECT_EQ(second, "Deny { reason: \"denied by user\" }");

    std::size_t shown = 2;
    for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("c9")}) {
        std::string third;
        std::jthread c([&] { third = handler.request_approval(approval_request("third", "c3"), {}).debug_text(); });
        lines.read(++shown);
        orvik::cli::resolve_serve_approval(*pending, "y", id);
        c.join();
        EXPECT_EQ(third, "Allow") << id.value_or("no id");
    }
}

// A request that is abandoned while it waits (its call was stopped) gives the slot
// back; one stopped while waiting for the slot never shows its line.
TEST(ServeApproval, AStoppedRequestFreesTheSlot) {
    Exchange x;
    auto& [lines, out, pending, handler] = x;
    std::string first, stopped;
    std::stop_source stop_first, stop_queued;
    std::jthread a([&] { first = handler.request_approval(approval_request("first"), stop_first.get_token()).debug_text(); });
    lines.read(1);
    std::jthread b([&] { stopped = handler.request_approval(approval_request("queued"), stop_queued.get_token()).debug_text(); });
    EXPECT_TRUE(queued(*pending, 1));
    stop_queued.request_stop();
    b.join();
    EXPECT_EQ(stopped, "Deny { reason: \"approval timeout / channel closed\" }");
    stop_first.request_stop();
    a.join();
    EXPECT_EQ(first, "Deny { reason: \"approval timeout / channel closed\" }");
    std::string third;
    std::jthread c([&] { third = handler.request_approval(approval_request("third"), {}).debug_text(); });
    EXPECT_NE(lines.read(2).find("\"reason\":\"third\""), std::string::npos) << lines.seen;
    EXPECT_EQ(lines.seen.find("queued"), std::string::npos);
    orvik::cli::resolve_serve_approval(*pending, "y");
    c.join();
    EXPECT_EQ(third, "Allow");
}

// Mended: with the input at its end no answer can come; a waiting request
// (and any later one) is denied instead of hanging the daemon.
TEST(ServeApproval, ClosingDeniesTheWaitingAndLaterRequests) {
    Exchange x;
    auto& [lines, out, pending, handler] = x;
    std::string result;
    std::jthread call([&] { result = handler.request_approval(approval_request(), {}).debug_text(); });
    lines.read(1);
    pending->close();
    call.join();
    EXPECT_EQ(result, "Deny { reason: \"approval timeout / channel closed\" }");
    EXPECT_EQ(handler.request_approval(approval_request(), {}).debug_text(),
              "Deny { reason: \"approval timeout / channel closed\" }");
}

}  // namespace
