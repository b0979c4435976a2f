// Model servers that send bytes which are not data, and a process stopped while it waits: every request ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/loopback_server.hpp"
#include "support/sse_script.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::e2e::contains;
using orvik::e2e::Daemon;
using orvik::e2e::Gate;
using orvik::e2e::Project;
using orvik::test::BodyPiece;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;
namespace sse = orvik::test::sse;

// Short limits: a second of stall, two of waiting for data.
constexpr auto kStall = 1000ms;
constexpr auto kWait = 2s;

void shorten_limits(Project& project) {
    project.env["ORVIK_TEST_STALL_TIMEOUT_MS"] = std::to_string(kStall.count());
    project.env["ORVIK_TEST_WAIT_LIMIT_MS"] = std::to_string(std::chrono::milliseconds(kWait).count());
}

std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string answer(std::string_view text) {
    return sse::Body().text(text).finish("stop").usage(10, 2).done().str();
}

// `count` pieces of `bytes`, each `pause` after the last.
std::vector<BodyPiece> drip(std::string_view bytes, std::chrono::milliseconds pause, int count = 200) {
    return std::vector<BodyPiece>(std::size_t(count), BodyPiece{std::string(bytes), pause});
}

// Chunks whose size line carries an extension dripped a byte every 100 ms, each
// holding a blank line: framing that never amounts to data.
std::vector<BodyPiece> extension_drip() {
    std::vector<BodyPiece> pieces;
    for (int c = 0; c < 20; ++c) {
        pieces.push_back({"1;ext="});
        for (int i = 0; i < 10; ++i) pieces.push_back({"x", 100ms});
        pieces.push_back({"\r\n\n\r\n"});
    }
    return pieces;
}

std::vector<BodyPiece> join(std::vector<BodyPiece> a, const std::vector<BodyPiece>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Row {
    const char* name;
    std::vector<BodyPiece> script;
    const char* answer;  // the answer printed; null: the run fails with a time-out after four attempts
    std::chrono::milliseconds attempt_at_least{0};  // each failed attempt lasted this long at least
    bool through_curl = false;
};

std::vector<Row> fault_rows() {
    const std::vector<BodyPiece> head{{kStreamHead}};
    const std::string data = sse::Body().text("Hel").str();
    const std::string trailers = chunk(answer("hello")) + "0\r\n";
    const std::string error_head =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::vector<Row> rows = {
        {"header drip", join({{"HTTP/1.1 200 OK\r\n"}}, drip("X-Drip: 1\r\n", 300ms)), nullptr, kWait},
        {"102 drip", drip("HTTP/1.1 102 Processing\r\n\r\n", 300ms), nullptr, kWait},
        {"extension drip before data", join(head, extension_drip()), nullptr, kWait},
        {"extension drip after data", join({{kStreamHead + chunk(data)}}, extension_drip()), nullptr, kStall},
        {"trailer drip", join({{kStreamHead + trailers}}, drip("X-Trailer: 1\r\n", 300ms)), "hello"},
        {"500 dripping its body", join({{error_head}}, extension_drip()), nullptr},
        {"keep-alives", join(head, drip(chunk(": keep-alive\n\n"), 300ms)), nullptr, kWait},
        {"normal reply", {{kStreamHead + chunk(answer("hello")) + "0\r\n\r\n"}}, "hello"},
    };
    std::vector<Row> curl_rows;
    for (const Row& row : rows) {
        if (std::string_view(row.name) != "header drip" && std::string_view(row.name) != "trailer drip") continue;
        curl_rows.push_back(row);
        curl_rows.back().through_curl = true;
    }
    rows.insert(rows.end(), curl_rows.begin(), curl_rows.end());
    return rows;
}

// Against a loopback model server that sends status lines, headers, interim
// responses, chunk framing or trailers without data, each attempt ends at the
// wait limit (or, once data came, at the stall limit) and the run ends with
// its retries exhausted; a reply whose trailers drip gives its answer with one
// request. The header and trailer rows go through libcurl too (the server as
// the proxy).
TEST(ModelFaults, EveryRequestEndsWhateverBytesOtherThanDataArrive) {
    const auto rows = fault_rows();
    std::vector<std::future<void>> runs;
    for (const Row& row : rows) {
        runs.push_back(std::async(std::launch::async, [&row] {
            const std::string name = fmt::format("{}{}", row.name, row.through_curl ? " (libcurl)" : "");
            LoopbackServer server;
            std::mutex mutex;
            std::vector<std::chrono::steady_clock::time_point> sent;
            server.set_handler([&](const orvik::test::RecordedRequest&) {
                std::lock_guard lock(mutex);
                sent.push_back(std::chrono::steady_clock::now());
                return ScriptedResponse::raw(row.script);
            });
            Project project;
            project.use_server(server);
            shorten_limits(project);
            if (row.through_curl) {
                project.env["http_proxy"] = server.base_url();
                project.env["NO_PROXY"] = "";
                project.env["no_proxy"] = "";
            }
            const auto run = orvik::e2e::run_orvik(project, {"-q", "go"});
            const auto count = server.request_count();
            if (row.answer) {
                EXPECT_EQ(run.status, 0) << name << ": " << run.err;
                EXPECT_TRUE(contains(run.out, row.answer)) << name << ": " << run.out;
                EXPECT_EQ(count, 1u) << name;
            } else {
                EXPECT_EQ(run.status, 1) << name << ": " << run.err;
                EXPECT_TRUE(contains(run.err, "provider retries exhausted after 4 attempts")) << name << ": " << run.err;
                EXPECT_EQ(count, 4u) << name;
                // A run the wait limit ends says which setting chose it.
                if (row.attempt_at_least == kWait && !row.through_curl) {
                    EXPECT_TRUE(contains(run.err, "timeout (no data for 2 s: ORVIK_TEST_WAIT_LIMIT_MS)"))
                        << name << ": " << run.err;
                }
            }
            if (row.through_curl) {
                const auto requests = server.requests();
                ASSERT_FALSE(requests.empty()) << name;
                EXPECT_TRUE(requests[0].target.starts_with("http://")) << name << ": not through the proxy";
            }
            // Filler before data holds an attempt to the wait limit, not the stall limit (lower bounds only).
            std::lock_guard lock(mutex);
            for (std::size_t i = 1; i < sent.size(); ++i)
                EXPECT_GE(sent[i] - sent[i - 1], row.attempt_at_least) << name << " attempt " << i;
        }));
    }
    for (auto& run : runs) run.get();
}

// Mended: in serve, `quit` did not end a request whose server dripped chunk
// framing. The client leaving, the attempt that times out is not sent again.
TEST(ModelFaults, QuitEndsARequestThatDripsFraming) {
    LoopbackServer server;
    server.set_handler([](const auto&) { return ScriptedResponse::raw(join({{kStreamHead}}, extension_drip())); });
    Project project;
    project.use_server(server);
    shorten_limits(project);
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"go"})"
                "\n");
    ASSERT_TRUE(server.wait_for_requests(1, 30s));
    std::this_thread::sleep_for(500ms);
    daemon.send(R"({"cmd":"quit"})"
                "\n");
    const auto lines = daemon.lines_until(R"("type":"_done")", 30s);
    EXPECT_TRUE(contains(orvik::e2e::from_end(lines, 1), "timeout")) << orvik::e2e::from_end(lines, 1);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(server.request_count(), 1u);
}


// Mended: a process stopped (SIGSTOP) for longer than the stall limit while it
// waited for the headers timed out on resume and sent its request again. Time
// while stopped is told by the continue, not by the gap: the whole answer
// comes from one request, before the headers and after the first delta alike,
// in one-shot and in serve (no terminal).
TEST(ModelFaults, AStopLongerThanTheStallLimitIsNotCounted) {
    for (const bool serve : {false, true}) {
        for (const bool after_data : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, stopped {}", serve ? "serve" : "one-shot",
                                     after_data ? "after the first delta" : "before the headers"));
            Gate resumed;
            LoopbackServer server;
            server.set_handler([&](const auto&) {
                std::vector<BodyPiece> script;
                if (after_data) script.push_back({kStreamHead + chunk(sse::Body().text("Hel").str())});
                BodyPiece rest{(after_data ? "" : kStreamHead) + chunk(answer("lo there")) + "0\r\n\r\n"};
                rest.gate = [&] { resumed.wait(); };
                script.push_back(std::move(rest));
                return ScriptedResponse::raw(std::move(script));
            });
            Project project;
            project.use_server(server);
            shorten_limits(project);
            Daemon daemon(project, serve ? std::vector<std::string>{"serve"} : std::vector<std::string>{"-q", "go"});
            if (serve)
                daemon.send(R"({"cmd":"run","prompt":"go"})"
                            "\n");
            else
                daemon.close_input();
            ASSERT_TRUE(server.wait_for_requests(1, 30s));
            std::this_thread::sleep_for(200ms);
            daemon.signal(SIGSTOP);
            std::this_thread::sleep_for(3 * kStall);
            daemon.signal(SIGCONT);
            resumed.open();
            if (serve) {
                const auto lines = daemon.lines_until(R"("type":"_done")", 30s);
                EXPECT_TRUE(contains(orvik::e2e::from_end(lines, 1), "Hello there") ||
                            contains(orvik::e2e::from_end(lines, 1), "lo there"))
                    << orvik::e2e::from_end(lines, 1);
                daemon.close_input();
            } else {
                EXPECT_TRUE(contains(daemon.line(30s), "lo there"));
            }
            EXPECT_EQ(daemon.wait_exit(), 0);
            EXPECT_EQ(server.request_count(), 1u);
        }
    }
}

}  // namespace
