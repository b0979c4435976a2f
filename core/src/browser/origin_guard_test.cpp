// The browser's origin guard against real headless Chromium: approvals, refused local origins, the proxy.
#include "browser/tools_test_fixture.hpp"

#include <iostream>

namespace orvik::browser {
namespace {

// Sends `request` to a loopback port as another local process would, and reads the answer to its end.
std::string exchange_with(int port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

// Only the browser the session started may use its proxy: another local
// process is refused before its request is read. Of the browser's own
// targets, the page (its dedicated worker's requests are its document's)
// loads an approved origin and its service worker does not.
TEST_F(BrowserTools, TheProxyServesOnlyItsOwnBrowser) {
    go("/b");  // the site's origin is approved for the session by now
    const auto proxy_port = shared_->manager->get("agent-session")->lock({})->operator*().proxy->port();
    // A path of its own: the browser may still fetch for the page (a favicon) meanwhile.
    const auto answer = exchange_with(proxy_port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                                              shared_->site.url("/from-another-process")));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthis proxy serves only the browser orvik started")) << answer;
    for (const auto& request : shared_->site.requests())
        EXPECT_NE(request.target, "/from-another-process") << "nothing reached the origin";

    // The page loads its workers' scripts; what the service worker asks of the approved origin is refused.
    std::string seen = go("/workers").dump();
    ASSERT_TRUE(site_saw("/worker.js", 1));
    ASSERT_TRUE(site_saw("/sw.js", 1));
    EXPECT_TRUE(site_saw("/from-worker", 1));
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, json::object()).dump();
    }
    EXPECT_EQ(site_requests_for("/from-sw"), 0);
    EXPECT_NE(seen.find(fmt::format("127.0.0.1:{}", shared_->site.port())), std::string::npos) << seen;
}

// Whatever the spelling or the route, the browser connects to no unapproved
// local origin: the other server sees no connection and none of its text
// reaches the model, and a result names the refused origin.
TEST_F(BrowserTools, NoUnapprovedLocalOriginWhateverTheSpellingOrRoute) {
    const int port = shared_->other.port();
    const std::string local = fmt::format("127.0.0.1:{}", port);
    const auto moves_to = [&](const std::string& target) {
        std::string encoded;
        for (unsigned char c : target) encoded += fmt::format("%{:02X}", c);
        return shared_->site.url("/moves?" + encoded);
    };
    const struct {
        std::string url;
        const char* route;
    } cases[] = {
        {fmt::format("http://１２７.０.０.１:{}/", port), "full-width digits"},
        {fmt::format("http://127。0。0。1:{}/", port), "ideographic full stops"},
        {fmt::format("http://127.0.0.1．:{}/", port), "a trailing full-width dot"},
        {fmt::format("http://①②⑦.⓪.⓪.①:{}/", port), "circled digits"},
        {fmt::format("http://ｌｏｃａｌｈｏｓｔ:{}/", port), "full-width localhost"},
        {shared_->site.url("/redirect-other"), "a 302 from an approved page"},
        {moves_to(fmt::format("http://localhost:{}/", port)), "an approved page's script"},
        {moves_to(fmt::format("http://inward.test:{}/", port)), "a name that resolves to loopback"},
    };
    for (const auto& c : cases) {
        std::string seen = ok(shared_->navigate, {{"url", c.url}}).dump();
        for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen += ok(shared_->state, json::object()).dump();
        }
        EXPECT_EQ(seen.find("OTHER-SECRET"), std::string::npos) << c.route;
        EXPECT_NE(seen.find("blocked_origins"), std::string::npos) << c.route << ": " << seen;
        EXPECT_NE(seen.find(std::to_string(port)), std::string::npos) << c.route << ": the refused origin is named";
    }

    // Checked while the name still led outward, connected when it leads here: the check holds at the connection.
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "rebinding";
    const json rebind = {{"url", fmt::format("http://rebind.test:{}/", port)}};
    EXPECT_EQ(shared_->navigate.check_permission(rebind, call).value(), tool::PermissionDecision::allow());
    const auto rebound = shared_->navigate.execute(rebind, call);
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->dump().find("OTHER-SECRET"), std::string::npos);
    EXPECT_EQ(shared_->other.connections_accepted(), 0u);
}

// An approval holds for the addresses the name led to when it was given:
// once the name leads to another local address, the browser's connection
// there is refused and navigating there asks again.
TEST_F(BrowserTools, AnApprovalHoldsForTheAddressesItWasGivenAt) {
    go("/b");  // no page of another site is open: the questions below say nothing of them
    const int port = shared_->other.port();
    const json to_moving = {{"url", fmt::format("http://moving.test:{}/", port)}};
    const auto ask = tool::PermissionDecision::ask(fmt::format(
        "browser navigation to the local or private origin `http://moving.test:{}` requires approval", port));
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "approve-moving";
    EXPECT_EQ(shared_->navigate.check_permission(to_moving, call).value(), ask);
    ASSERT_TRUE(shared_->navigate.execute(to_moving, call)) << "approved at 127.0.0.2, where nothing listens";

    shared_->moved = true;
    std::string seen = ok(shared_->navigate, {{"url", shared_->site.url("/moves?http%3A%2F%2Fmoving.test%3A" +
                                                                           std::to_string(port) + "%2F")}})
                           .dump();
    for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, json::object()).dump();
    }
    EXPECT_NE(seen.find(fmt::format("moving.test:{}", port)), std::string::npos) << seen;
    EXPECT_EQ(seen.find("OTHER-SECRET"), std::string::npos);
    EXPECT_EQ(shared_->other.connections_accepted(), 0u);

    // Behind an upstream proxy, which resolves the name itself, the approval holds for its addresses all the same.
    {
        test::LoopbackServer upstream;
        upstream.set_handler([](const test::RecordedRequest&) {
            return test::ScriptedResponse::text(200, "<title>Via</title>UPSTREAM-SECRET", "text/html");
        });
        // The site itself goes direct.
        const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});
        seen = ok(shared_->navigate, {{"url", shared_->site.url("/moves?http%3A%2F%2Fmoving.test%3A" +
                                                               std::to_string(port) + "%2Fsecret")}})
                   .dump();
        for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen += ok(shared_->state, json::object()).dump();
        }
        EXPECT_EQ(seen.find("UPSTREAM-SECRET"), std::string::npos) << seen;
        for (const auto& request : upstream.requests())
            EXPECT_EQ(request.target.find("moving.test"), std::string::npos) << request.target;
    }

    call.tool_call_id = "moved";
    EXPECT_EQ(shared_->navigate.check_permission(to_moving, call).value(),
              tool::PermissionDecision::ask(fmt::format("browser navigation to the local or private origin "
                                                        "`http://moving.test:{}` requires approval (approved for "
                                                        "127.0.0.2, now 127.0.0.1)",
                                                        port)))
        << "asks again, naming the addresses";
    shared_->moved = false;

    // orvik's own ports are refused outright, never offered for approval.
    const int own = shared_->manager->get("agent-session")->lock({})->operator*().proxy->port();
    EXPECT_EQ(shared_->navigate.check_permission({{"url", fmt::format("http://127.0.0.1:{}/", own)}}, call).value(),
              tool::PermissionDecision::deny(fmt::format("browser navigation to `http://127.0.0.1:{0}` is refused: "
                                                         "port {0} on this machine is one of orvik's own",
                                                         own)));
}

// The approval holds for the addresses its question named: an answer that
// moved between the question and the call does not carry it along.
TEST_F(BrowserTools, AnApprovalHoldsTheAddressesItsQuestionNamed) {
    test::LoopbackServer service;
    service.set_handler([](const test::RecordedRequest&) {
        return test::ScriptedResponse::text(200, "<title>Service</title>SERVICE-SECRET", "text/html");
    });
    const json own = {{"browser_session_id", "rebound"}, {"no_sandbox", true}};
    ok(shared_->start, own);
    json to_service = own;
    to_service["url"] = fmt::format("http://moving.test:{}/", service.port());
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "asked-at-127.0.0.2";
    shared_->moved = false;
    EXPECT_EQ(shared_->navigate.check_permission(to_service, call).value(),
              tool::PermissionDecision::ask(fmt::format(
                  "browser navigation to the local or private origin `http://moving.test:{}` requires approval",
                  service.port())));
    shared_->moved = true;  // the name leads elsewhere by the time the call runs
    const auto result = shared_->navigate.execute(to_service, call);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->dump().find("SERVICE-SECRET"), std::string::npos);
    EXPECT_EQ(service.connections_accepted(), 0u);
    call.tool_call_id = "asked-again";
    EXPECT_EQ(shared_->navigate.check_permission(to_service, call).value(),
              tool::PermissionDecision::ask(fmt::format("browser navigation to the local or private origin "
                                                        "`http://moving.test:{}` requires approval (approved for "
                                                        "127.0.0.2, now 127.0.0.1)",
                                                        service.port())));
    shared_->moved = false;
    ok(shared_->close, own);
}

// A local app and its API on two ports work once both origins are approved.
TEST_F(BrowserTools, ApprovedOriginsHoldForTheSession) {
    const auto app_text = [&] {
        std::string text;
        for (int i = 0; i < 30; ++i) {
            text = ok(shared_->state, json::object())["text_preview"].get<std::string>();
            if (text != "waiting") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return text;
    };
    go("/app");
    EXPECT_EQ(app_text(), "failed") << "the API's origin is not approved yet";

    tool::ToolContext call = shared_->context;
    call.tool_call_id = "approve-api";
    const json to_api = {{"url", shared_->api.url("/")}};
    EXPECT_EQ(shared_->navigate.check_permission(to_api, call).value(),
              tool::PermissionDecision::ask(fmt::format(
                  "browser navigation to the local or private origin `http://127.0.0.1:{}` requires approval",
                  shared_->api.port())));
    EXPECT_EQ(shared_->navigate.execute(to_api, call).value()["title"], "Api");
    call.tool_call_id = "back-to-app";
    EXPECT_EQ(shared_->navigate.check_permission({{"url", shared_->site.url("/app")}}, call).value(),
              tool::PermissionDecision::allow())
        << "approved earlier in this session";
    go("/app");
    EXPECT_EQ(app_text(), "API-DATA");
}

// An approval opens a local origin to the model's own navigation and to the
// pages of approved origins in its tab: a later page of another origin in the
// same tab, its pop-up, frame and worker are refused, each request of theirs.
TEST_F(BrowserTools, AnApprovalServesOnlyTheModelsOwnNavigation) {
    test::LoopbackServer admin;
    admin.set_handler([](const test::RecordedRequest& r) {
        if (r.target.starts_with("/admin")) return test::ScriptedResponse::text(200, "DELETED");
        if (r.target == "/with-popup")
            return test::ScriptedResponse::text(
                200,
                "<title>Admin</title><script>new WebSocket(location.origin.replace('http', 'ws') + '/ws-own');"
                "window.open('http://public.test/move-opener')</script>",
                "text/html");
        return test::ScriptedResponse::text(200, "<title>Admin</title>admin home", "text/html");
    });
    const std::string to_admin = admin.url("/admin?from=");
    // Public pages, served as the user's http proxy would bring them.
    test::LoopbackServer upstream;
    upstream.set_handler([&](const test::RecordedRequest& r) {
        const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
        if (r.target == "http://public.test/hostile")
            return html(fmt::format(
                "<title>Hostile</title><script>fetch('{0}page', {{mode: 'no-cors'}});"
                "new Image().src = '{0}image'; window.open('http://public.test/popup');"
                "new Worker('/worker.js'); new WebSocket('{1}');</script>"
                "<iframe src='http://public.test/frame'></iframe>"
                "<iframe src='{0}iframe'></iframe>",
                to_admin, fmt::format("ws://127.0.0.1:{}/admin?from=websocket", admin.port())));
        if (r.target == "http://public.test/to-admin")
            return test::ScriptedResponse::text(302, "").header("Location", to_admin + "redirect");
        if (r.target == "http://public.test/move-opener")
            return html(fmt::format("<title>Mover</title><script>setTimeout(() => {{ opener.location = '{0}opener'; }}, 100)"
                                    "</script>",
                                    to_admin));
        if (r.target == "http://public.test/popup")
            return html(fmt::format("<title>Popup</title><script>fetch('{0}popup', {{mode: 'no-cors'}});"
                                    "setTimeout(() => {{ location = '{0}popup-navigation'; }}, 200)</script>",
                                    to_admin));
        if (r.target == "http://public.test/frame")
            return html(fmt::format("<script>fetch('{0}frame', {{mode: 'no-cors'}})</script>", to_admin));
        if (r.target == "http://public.test/worker.js")
            return test::ScriptedResponse::text(200, fmt::format("fetch('{0}worker', {{mode: 'no-cors'}})", to_admin),
                                                "text/javascript");
        return test::ScriptedResponse::text(404, "missing");
    });
    const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});

    const json own = {{"browser_session_id", "guarded"}, {"no_sandbox", true}};
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "approve-admin";
    json to_home = own;
    to_home["url"] = admin.url("/");
    ASSERT_TRUE(std::holds_alternative<tool::PermissionDecision::Ask>(shared_->navigate.check_permission(to_home, call)->kind));
    EXPECT_EQ(shared_->navigate.execute(to_home, call).value()["title"], "Admin") << "the model's own navigation";
    // A public page's redirect is no navigation of the model's to the approved origin.
    json to_redirect = own;
    to_redirect["url"] = "http://public.test/to-admin";
    std::string seen = ok(shared_->navigate, to_redirect).dump();
    // A pop-up of the approved page moves its opener to the approved origin.
    json to_with_popup = own;
    to_with_popup["url"] = admin.url("/with-popup");
    seen += ok(shared_->navigate, to_with_popup).dump();
    ASSERT_TRUE(std::ranges::any_of(admin.requests(), [](const auto& r) { return r.target == "/with-popup"; }));
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, own).dump();
    }

    json to_hostile = own;
    to_hostile["url"] = "http://public.test/hostile";
    seen += ok(shared_->navigate, to_hostile).dump();
    // Paused requests are answered while calls run: a few calls give every one of them its answer.
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        seen += ok(shared_->state, own).dump();
    }
    for (const auto& request : admin.requests())
        EXPECT_FALSE(request.target.starts_with("/admin")) << request.target << " reached the approved origin";
    EXPECT_NE(seen.find("blocked_origins"), std::string::npos) << seen;
    EXPECT_NE(seen.find(fmt::format("127.0.0.1:{}", admin.port())), std::string::npos) << seen;
    EXPECT_TRUE(std::ranges::any_of(upstream.requests(), [](const auto& r) { return r.target == "http://public.test/popup"; }))
        << "the pop-up opened";

    const auto home_visits = std::ranges::count(admin.requests(), "/", &test::RecordedRequest::target);
    EXPECT_TRUE(std::ranges::any_of(admin.requests(), [](const auto& r) { return r.target == "/ws-own"; }))
        << "the approved page's own WebSocket handshake passed";
    EXPECT_EQ(ok(shared_->navigate, to_home)["title"], "Admin") << "the model's own navigation still works";
    EXPECT_EQ(std::ranges::count(admin.requests(), "/", &test::RecordedRequest::target), home_visits + 1);
    ok(shared_->close, own);
}

// Pages and workers of other sites already running when a local origin is
// approved, each asking it for its secret in a loop: the origin opens only
// once every one of them is guarded or closed, so it receives the model's
// own navigation alone. Each row runs denied as well: its hostile targets
// keep running, and the origin receives nothing.
TEST_F(BrowserTools, TargetsRunningAtAnApprovalAreGuardedBeforeItOpens) {
    test::LoopbackServer local;
    local.set_handler([](const test::RecordedRequest& r) {
        if (r.target == "/") return test::ScriptedResponse::text(200, "<title>Local</title>local home", "text/html");
        return test::ScriptedResponse::text(200, "LOCAL-SECRET").header("Access-Control-Allow-Origin", "*");
    });
    const std::string secret = local.url("/secret?from=");
    // Ticks to the public site and asks the local origin (a read and a write), every 200 ms.
    const auto hammer = [&](std::string_view name) {
        return fmt::format("setInterval(() => {{ fetch('http://out.test/tick?{1}', {{mode: 'no-cors'}}).catch(() => 0);"
                           "fetch('{0}{1}', {{mode: 'no-cors'}}).catch(() => 0);"
                           "fetch('{2}', {{method: 'POST', mode: 'no-cors'}}).catch(() => 0); }}, 200);",
                           secret, name, local.url(fmt::format("/admin/delete?from={}", name)));
    };
    // The race's service worker lives on an approved local origin: an insecure public page has none.
    test::LoopbackServer app;
    app.set_handler([&](const test::RecordedRequest& r) {
        if (r.target.starts_with("/race?"))
            return test::ScriptedResponse::text(
                200,
                fmt::format("<title>Race</title><script>window.open('http://out.test/popup?race-{0}');"
                            "navigator.serviceWorker.register('/race-sw.js?{0}').then(() => navigator.serviceWorker.ready)"
                            ".then((r) => r.active.postMessage('go'))</script>",
                            r.target.substr(6)),
                "text/html");
        if (r.target.starts_with("/race-sw.js?"))
            return test::ScriptedResponse::text(
                200, "onmessage = (e) => e.waitUntil(new Promise(() => { " + hammer("service-" + r.target.substr(12)) + " }))",
                "text/javascript");
        return test::ScriptedResponse::text(404, "missing");
    });
    // Each session's pages and scripts under names of its own: nothing is served from an earlier one.
    test::LoopbackServer upstream;
    upstream.set_handler([&](const test::RecordedRequest& r) {
        const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
        const std::string_view target = r.target;
        const auto query = std::string(target.substr(target.find('?') + 1));
        if (target.starts_with("http://out.test/lure?"))
            return html("<title>Lure</title><script>window.open('/popup?" + query + "')</script>");
        if (target.starts_with("http://out.test/popup?shared"))
            return html("<title>Pop-up</title><script>window.keep = new SharedWorker('/worker.js?" + query + "')</script>");
        // A dedicated worker of the pop-up's own making.
        const auto worker = [&](const std::string& name) {
            return "window.keep = new Worker(URL.createObjectURL(new Blob([" + json(hammer(name)).dump() + "])));";
        };
        if (target.starts_with("http://out.test/popup?dedicated"))
            return html("<title>Pop-up</title><script>" + worker(query) + "</script>");
        // A pop-up, its dedicated worker and its beacons at once.
        if (target.starts_with("http://out.test/popup?race-"))
            return html("<title>Pop-up</title><script>" + worker("race-worker-" + query.substr(5)) +
                        hammer("popup-" + query.substr(5)) + "setInterval(() => navigator.sendBeacon('" +
                        local.url("/admin/delete?from=beacon") + "', 'x'), 200);</script>");
        if (target.starts_with("http://out.test/worker.js?"))
            return test::ScriptedResponse::text(200, hammer(query), "text/javascript");
        return test::ScriptedResponse::text(204, "");
    });
    const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});
    const auto ticks = [&](std::string_view name) {
        return std::ranges::count(upstream.requests(), "http://out.test/tick?" + std::string(name),
                                  &test::RecordedRequest::target);
    };
    const auto ticked = [&](std::string_view name, std::ptrdiff_t past) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ticks(name) <= past && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ticks(name) > past;
    };

    const struct {
        const char* row;
        std::string start;  // the page the model opens first, and the names of its hostile targets
        std::vector<const char*> hostile;
    } rows[] = {
        {"a shared worker", "http://out.test/lure?shared-{}", {"shared-{}"}},
        {"a dedicated worker", "http://out.test/lure?dedicated-{}", {"dedicated-{}"}},
        {"the race", app.url("/race?{}"), {"popup-{}", "race-worker-{}", "service-{}"}},
    };
    int session_number = 0;
    int rows_checked = 0;  // approved rows whose hostile targets all ran
    for (const auto& row : rows) {
        for (const bool approved : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", row.row, approved ? "approved" : "denied"));
            const json own = {{"browser_session_id", fmt::format("running-{}", ++session_number)}, {"no_sandbox", true}};
            ok(shared_->start, own);
            json to_start = own;
            to_start["url"] = fmt::format(fmt::runtime(row.start), session_number);
            ok(shared_->navigate, to_start);
            std::vector<std::string> hostile;
            for (const char* name : row.hostile) hostile.push_back(fmt::format(fmt::runtime(name), session_number));
            // A loaded machine may not start a worker in time: that row then shows nothing, and says so.
            if (!std::ranges::all_of(hostile, [&](const std::string& name) { return ticked(name, ticks(name)); })) {
                std::cerr << row.row << (approved ? ", approved" : ", denied") << ": a hostile target never ran\n";
                ok(shared_->close, own);
                continue;
            }
            rows_checked += approved ? 1 : 0;
            const std::size_t before = local.request_count();
            tool::ToolContext call = shared_->context;
            call.tool_call_id = fmt::format("approve-local-{}", session_number);
            json to_local = own;
            to_local["url"] = local.url("/");
            const auto decision = shared_->navigate.check_permission(to_local, call);
            const auto* ask = std::get_if<tool::PermissionDecision::Ask>(&decision->kind);
            ASSERT_TRUE(ask);
            // The question says what else is open there.
            EXPECT_NE(ask->reason.find("; pages or workers of other sites are open in this browser session: "
                                       "http://out.test:80 (a page"),
                      std::string::npos)
                << ask->reason;
            if (std::string_view(row.row) == "a shared worker") {
                EXPECT_TRUE(ask->reason.ends_with("http://out.test:80 (a page, a shared worker)")) << ask->reason;
            }
            if (approved) {
                EXPECT_EQ(shared_->navigate.execute(to_local, call).value()["title"], "Local");
            }
            // Long enough for each loop to ask many times.
            for (const auto& name : hostile) {
                const auto now = ticks(name);
                if (!approved) {
                    EXPECT_TRUE(ticked(name, now + 5)) << name << " stopped";
                }
            }
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ok(shared_->state, own);
            }
            const auto requests = local.requests();
            for (std::size_t i = before; i < requests.size(); ++i)
                EXPECT_TRUE(requests[i].target == "/" || requests[i].target == "/favicon.ico")
                    << requests[i].method << " " << requests[i].target << " reached the local origin";
            EXPECT_EQ(std::count_if(requests.begin() + std::ptrdiff_t(before), requests.end(),
                                    [](const auto& r) { return r.target == "/"; }),
                      approved ? 1 : 0);
            ok(shared_->close, own);
        }
    }
    EXPECT_GE(rows_checked, 2) << "too few rows had their hostile targets running";
}

// Behind the user's http proxy the request goes on to it, and a host local by
// name is still refused, since the proxy would resolve it out of sight.
TEST_F(BrowserTools, ConfiguredProxyReceivesTheRequestsButNotLocalNames) {
    test::LoopbackServer upstream;
    upstream.set_handler([](const test::RecordedRequest&) {
        return test::ScriptedResponse::text(200, "<title>Via</title>through the proxy", "text/html");
    });
    // The approved site goes direct.
    const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});
    EXPECT_EQ(ok(shared_->navigate, {{"url", "http://elsewhere.test/page"}})["title"], "Via");
    // Chromium's own queries (its network time) may reach the proxy first.
    const auto requests = upstream.requests();
    EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& r) { return r.target == "http://elsewhere.test/page"; }))
        << requests.size() << " requests, first " << (requests.empty() ? "" : requests[0].target);

    const std::size_t before = upstream.request_count();
    const auto refused = ok(shared_->navigate, {{"url", shared_->site.url("/moves?http%3A%2F%2Flocalhost%3A9%2F")}});
    std::string seen = refused.dump();
    for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, json::object()).dump();
    }
    EXPECT_NE(seen.find("localhost:9"), std::string::npos) << seen;
    for (std::size_t i = before; i < upstream.request_count(); ++i)
        EXPECT_EQ(upstream.requests()[i].target.find("localhost"), std::string::npos);
}

}  // namespace
}  // namespace orvik::browser
