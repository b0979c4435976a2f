// WebFetch through the real daemon: a local page is read only after the client approves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;

// What one run leaves for the tests to check: the daemon's output lines up to the approval
// request, followed by those up to "_done".
struct Run {
    std::vector<std::string> lines;
    std::string tool_result;  // the WebFetch result content the model got back
};

// Plays one whole session with `decision` as the answer to the approval request. Both model
// replies are queued before the daemon starts: the first asks for the fetch, the second ends the
// turn once the tool result is back. `decision` is pasted into the JSON unescaped, so it must be a
// plain word such as "yes".
Run fetch_local_page(std::string_view decision, LoopbackServer& model, LoopbackServer& site) {
    Project project;
    project.use_server(model);
    const std::string arguments = nlohmann::json{{"url", site.url("/docs")}}.dump();
    model.enqueue(orvik::e2e::reply_tool_call("call_f", "WebFetch", arguments));
    model.enqueue(orvik::e2e::reply_text("Read it."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"read the local docs"})"
                "\n");
    Run run;
    run.lines = daemon.lines_until("_approval_required");
    // Compared as text; nlohmann::json sorts object keys, so the order written here does not
    // matter.
    EXPECT_EQ(run.lines.back(), nlohmann::json({{"type", "_approval_required"},
                                                {"name", "WebFetch"},
                                                {"arguments", {{"url", site.url("/docs")}}},
                                                {"reason", fmt::format("fetch {}: a local address", site.url("/docs"))},
                                                {"tool_call_id", "call_f"}})
                                    .dump());
    // Must come before the answer is sent, since an approved fetch would raise the count.
    EXPECT_EQ(site.request_count(), 0u) << "nothing is fetched before the answer";
    daemon.send(fmt::format(R"({{"cmd":"_approve","decision":"{}"}})"
                            "\n",
                            decision));
    auto rest = daemon.lines_until(R"("type":"_done")");
    run.lines.insert(run.lines.end(), rest.begin(), rest.end());
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    const auto requests = model.requests();
    EXPECT_EQ(requests.size(), 2u);
    // EXPECT_EQ does not stop the function, so this guards the index. The second request carries
    // the conversation with the tool's answer; without it `tool_result` stays empty.
    if (requests.size() == 2) {
        const auto body = nlohmann::json::parse(requests[1].body);
        for (const auto& message : body["messages"])
            if (message.value("role", "") == "tool") run.tool_result = message.value("content", "");
    }
    return run;
}

TEST(WebE2e, ApprovedFetchOfALocalPageReachesTheModelAsText) {
    LoopbackServer model, site;
    site.enqueue(ScriptedResponse::text(200,
                                        "<html><title>Docs</title><body><p>Install with <b>make</b>.</p>"
                                        "<script>track()</script></body></html>",
                                        "text/html"));
    const auto run = fetch_local_page("yes", model, site);
    // The title becomes the first line, the tags go and the script's text is dropped.
    EXPECT_EQ(run.tool_result, R"({"text":"Docs\nInstall with make."})");
    ASSERT_EQ(site.request_count(), 1u);
    EXPECT_EQ(site.requests()[0].header("User-Agent"), "orvik-agent/0.1");
    // "_done" is the last line collected, so size() - 2 is the line just before it.
    EXPECT_NE(run.lines[run.lines.size() - 2].find(R"("final_text":"Read it.")"), std::string::npos);
}

TEST(WebE2e, DeniedFetchSendsNothing) {
    LoopbackServer model, site;
    // The site has no response queued, as no request should reach it.
    const auto run = fetch_local_page("no", model, site);
    EXPECT_EQ(site.request_count(), 0u);
    EXPECT_NE(run.tool_result.find("permission_denied"), std::string::npos) << run.tool_result;
}

}  // namespace
