// The browser tools against real headless Chromium on loopback pages, one browser for the whole group.
#include "browser/tools_test_fixture.hpp"

namespace orvik::browser {
namespace {

// Drives the browser tools through a real Chromium and checks their answers, error texts,
// permission decisions and traces on disk. Many tests share the session `agent-session`, so what
// they change on it, such as the call time-out or the domain lists, must be put back for those
// that follow. Tests that crash, fill or close a browser start one under an id of their own.
// Browser work is asynchronous, so its effects are polled for with a deadline.
bool pid_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A page may replace JSON.stringify: a value nested deeper than a tree can be
// copied or written is refused, not parsed.
TEST(BrowserJsResult, StringValuesNestedTooDeepAreRefused) {
    // Wraps the text as an evaluation's answer does for a string value, so decode_js_result() can
    // be tested without a browser.
    const auto evaluated = [](std::string text) { return json{{"result", {{"type", "string"}, {"value", text}}}}; };
    // A shallow value decodes, which shows that the refusal below is due to depth and not to the
    // wrapping.
    EXPECT_EQ(decode_js_result(evaluated(R"({"a":[1]})")).value(), json::parse(R"({"a":[1]})"));
    // 100000 brackets open before the first one closes. The parser gives up at column 129, so 128
    // levels pass and the 129th is refused long before the end of the text.
    const auto deep = decode_js_result(evaluated(std::string(100000, '[') + std::string(100000, ']')));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().display(),
              "tool `Browser` failed: browser JavaScript returned invalid JSON: recursion limit exceeded at line 1 column 129");
}

TEST_F(BrowserTools, StartReportsAndReusesTheSession) {
    const auto& first = *shared_->first_start;
    EXPECT_EQ(first["started"], true);
    EXPECT_EQ(first["headless"], true);
    EXPECT_EQ(first["browser_session_id"], "agent-session");
    EXPECT_EQ(first["artifact_dir"], ".orvik/browser/agent-session");
    EXPECT_EQ(first["viewport"], json({{"height", 900}, {"width", 1280}}));
    EXPECT_GE(shared_->first_command_id, 12u) << "the start-up commands on the browser and the page came first";
    EXPECT_TRUE(std::filesystem::is_directory(shared_->project.path() / ".orvik/browser/agent-session/downloads"));

    // The session already runs, so the width of 640 is not applied and stays 1280, while the
    // answer takes over the headless value. The domain list is stored in normal form: ` X.example`
    // loses its space and its capital.
    auto again = ok(shared_->start, {{"width", 640}, {"headless", false}, {"prohibited_domains", {" X.example"}}});
    EXPECT_EQ(again["started"], false);
    EXPECT_FALSE(again.contains("port")) << "DevTools has no port";
    EXPECT_EQ(again["viewport"]["width"], 1280);
    EXPECT_EQ(again["headless"], false);
    EXPECT_EQ(again["prohibited_domains"], json({"x.example"}));
    EXPECT_EQ(ok(shared_->start, json::object())["prohibited_domains"], json({"x.example"})) << "absent: kept";
    // A bare string is refused instead of being taken as a list of one.
    EXPECT_EQ(error(shared_->start, {{"allowed_domains", "a.com"}}),
              "validation error: `allowed_domains` must be an array of strings");
    // An empty array clears the list, unlike an absent one, and so leaves the shared session
    // without a ban for later tests.
    EXPECT_EQ(ok(shared_->start, {{"prohibited_domains", json::array()}})["prohibited_domains"], json::array());
}

TEST_F(BrowserTools, NavigateReturnsThePageSummary) {
    const auto url = shared_->site.url("/form");
    const auto summary = go("/form");
    EXPECT_EQ(summary["url"], url);
    EXPECT_EQ(summary["title"], "Form");
    EXPECT_EQ(summary["ready_state"], "complete");
    EXPECT_TRUE(summary["text_preview"].get<std::string>().starts_with("Sign up today")) << summary;
    EXPECT_EQ(summary["viewport"], json({{"height", 900}, {"width", 1280}}));
    EXPECT_EQ(summary["browser_session_id"], "agent-session");
    const auto progress = shared_->take_progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().message, "navigating browser");
    EXPECT_EQ(progress.front().data, json({{"url", url}}));

    EXPECT_EQ(go("/svg")["text_preview"], "") << "a document without a body";
    // An unreachable host still answers with the page the browser shows.
    EXPECT_TRUE(ok(shared_->navigate, {{"url", "http://unreachable.invalid/"}}).contains("url"));
}

TEST_F(BrowserTools, StateListsVisibleElementsAndNeverAPassword) {
    go("/form");
    const auto state = ok(shared_->state, json::object());
    EXPECT_EQ(state["title"], "Form");
    EXPECT_EQ(state["viewport"], json({{"height", 900}, {"width", 1280}}));
    EXPECT_EQ(state["scroll"]["y"], 0);
    EXPECT_LE(state["scroll"]["max_y"].get<double>(), 0) << "a page shorter than the window";
    const auto& elements = state["elements"];
    ASSERT_EQ(elements.size(), 5u) << elements;
    const struct {
        const char* tag;
        // A json value and not a string, because an element without a reported type answers null.
        json type;
        const char* name;
        const char* text;
    } expected[] = {{"input", "text", "name", ""},
                    {"input", "password", "pw", ""},
                    {"select", nullptr, "color", "Red Green"},
                    {"div", nullptr, "", "start"},
                    {"button", nullptr, "", "Greet"}};
    // Ids count the list from 1, so index 0 is `e1`; the later calls that use `e1`, `e3` and `e5`
    // rest on this order.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(elements[i]["element_id"], "e" + std::to_string(i + 1));
        EXPECT_EQ(elements[i]["tag"], expected[i].tag) << i;
        EXPECT_EQ(elements[i]["type"], expected[i].type) << i;
        EXPECT_EQ(elements[i]["name"], expected[i].name) << i;
        EXPECT_EQ(elements[i]["text"], expected[i].text) << i;
    }
    EXPECT_EQ(elements[0]["placeholder"], "Your name");
    EXPECT_EQ(elements[1]["value"], "");
    EXPECT_EQ(elements[2]["value"], "r");
    EXPECT_GT(elements[4]["rect"]["width"].get<int>(), 0);
    // Searches the whole answer, so a password leaking through the text preview or another element
    // would show as well, not just one in `value`.
    EXPECT_EQ(state.dump().find("hunter2"), std::string::npos);
    // Asking twice must not renumber: an id from an earlier answer stays usable.
    EXPECT_EQ(ok(shared_->state, json::object())["elements"], elements) << "the same ids again";
    EXPECT_EQ(shared_->take_progress().back().message, "extracting browser state");
}

TEST_F(BrowserTools, TypeSelectAndClick) {
    go("/form");
    // Asked before the ids are used below: `e1`, `e3` and `e5` are names this tool gives.
    ok(shared_->state, json::object());
    // Throws away the progress messages so far, so that front() further down is the first typing
    // message.
    shared_->take_progress();
    auto typed = ok(shared_->type, {{"element_id", "e1"}, {"text", "Ada"}});
    EXPECT_EQ(typed, json({{"ok", true}, {"action", "type"}, {"length", 3},
                           {"element", {{"element_id", "e1"}, {"tag", "input"}, {"text", "Ada"}}}}));
    // Without `clear` the first call replaced the field; with it false the text is appended, and
    // the leading space gives `Ada Lovelace`.
    EXPECT_EQ(ok(shared_->type, {{"selector", "#name"}, {"text", " Lovelace"}, {"clear", false}})["element"]["text"],
              "Ada Lovelace");
    // A value no option has leaves the selection empty and is answered, not refused, so the caller
    // sees from `value` that nothing was chosen.
    EXPECT_EQ(ok(shared_->select, {{"selector", "#color"}, {"value", "zzz"}})["value"], "") << "no such option";
    EXPECT_EQ(ok(shared_->select, {{"element_id", "e3"}, {"value", "g"}})["value"], "g");
    EXPECT_EQ(ok(shared_->type, {{"selector", "#editor"}, {"text", "fresh"}})["element"]["text"], "fresh");
    // The text is matched whatever its case: `greet` finds the button `Greet`.
    const auto clicked = ok(shared_->click, {{"text", "greet"}});
    EXPECT_EQ(clicked["element"]["element_id"], "e5");
    // The greeting is put together by the page from the name and the chosen colour, so typing and
    // selecting must have reached the page's own state.
    EXPECT_NE(ok(shared_->state, json::object())["text_preview"].get<std::string>().find("Hello Ada Lovelace g"),
              std::string::npos);
    const auto progress = shared_->take_progress();
    EXPECT_EQ(progress.front().message, "typing into browser element");
    // The progress data names both ways of finding an element, and the one not given is null.
    EXPECT_EQ(progress.front().data, json({{"element_id", "e1"}, {"selector", nullptr}, {"text", "Ada"}}));

    // A typed password comes back neither from BrowserType nor from BrowserState.
    const auto secret = ok(shared_->type, {{"selector", "#secret"}, {"text", "s3cret-typed"}});
    // The length, 12 for `s3cret-typed`, is the one thing about the typed password that may come
    // back.
    EXPECT_EQ(secret["length"], 12);
    EXPECT_EQ(secret.dump().find("s3cret"), std::string::npos) << secret;
    EXPECT_EQ(ok(shared_->state, json::object()).dump().find("s3cret"), std::string::npos);

    EXPECT_EQ(error(shared_->click, {{"element_id", "e99"}, {"selector", "#missing"}}),
              "tool `Browser` failed: element not found");
    EXPECT_EQ(error(shared_->select, {{"selector", "#name"}, {"value", "x"}}),
              "tool `Browser` failed: element is not a select");
    // `[[` is no valid selector, so the query itself throws. That is reported as a script failure,
    // apart from the plain `element not found` above.
    EXPECT_TRUE(error(shared_->click, {{"selector", "[["}}).starts_with("tool `Browser` failed: browser JavaScript failed: "));
}

TEST_F(BrowserTools, AtMostOneHundredTwentyElements) {
    go("/buttons");
    const auto elements = ok(shared_->state, json::object())["elements"];
    ASSERT_EQ(elements.size(), 120u);
    // The last id and text match the count, so the list is the first 120 buttons in page order and
    // not a sample.
    EXPECT_EQ(elements.back()["element_id"], "e120");
    EXPECT_EQ(elements.back()["text"], "b120");
}

// A page's huge attributes are cut in the page, and the list stops at its byte budget.
TEST_F(BrowserTools, HugeAttributesStayBounded) {
    go("/huge-attributes");
    const auto state = ok(shared_->state, json::object());
    const auto& elements = state["elements"];
    ASSERT_FALSE(elements.empty());
    EXPECT_LT(elements.size(), 40u) << "the byte budget ends the list first";
    // 80 << 10 is 81920 bytes, measured on the list as it is written out, names and punctuation
    // included.
    EXPECT_LE(elements.dump().size(), std::size_t(80 << 10));
    for (const auto& element : elements) {
        for (const char* key : {"name", "placeholder", "value"})
            EXPECT_LE(element[key].get<std::string>().size(), 300u) << key;
        EXPECT_LE(element["href"].get<std::string>().size(), 2048u);
    }
    // Exactly 300 shows that a longer value was cut there; the upper bounds above would also hold
    // for empty strings.
    EXPECT_EQ(elements[0]["type"].get<std::string>().size(), 300u) << elements[0]["tag"];
}

TEST_F(BrowserTools, ScrollByDeltasAndClampsAtTheEnd) {
    go("/tall");
    // Without arguments the page moves down by 600, the default step.
    EXPECT_EQ(ok(shared_->scroll, json::object()), json({{"x", 0}, {"y", 600}}));
    // The floating 300.0 is no integer and so falls back to the default: 600 and 600 make 1200,
    // where an accepted 300 would give 900.
    EXPECT_EQ(ok(shared_->scroll, {{"delta_y", 300.0}}), json({{"x", 0}, {"y", 1200}})) << "300.0 counts as missing";
    EXPECT_EQ(ok(shared_->scroll, {{"delta_y", -1200}}), json({{"x", 0}, {"y", 0}}));
    // The page is 5000 high and the window 900, so 4100 is the furthest it can go.
    EXPECT_EQ(ok(shared_->scroll, {{"delta_y", 100000}})["y"], 5000 - 900);
    // The progress message carries the step asked for, not the clamped one.
    EXPECT_EQ(shared_->take_progress().back().data, json({{"delta_x", 0}, {"delta_y", 100000}}));
}

TEST_F(BrowserTools, ScreenshotIsAPngInTheArtifactFolder) {
    go("/form");
    const auto shot = ok(shared_->screenshot, json::object());
    EXPECT_EQ(shot["format"], "png");
    const auto relative = shot["relative_path"].get<std::string>();
    EXPECT_TRUE(relative.starts_with(".orvik/browser/agent-session/screenshot-")) << relative;
    const auto bytes = test::read_file(shot["path"].get<std::string>());
    EXPECT_GT(bytes.size(), 1000u);
    // The signature that opens PNG files, so the format is checked on the bytes and not on the
    // file's name or the answer's own word.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(BrowserTools, BackReturnsThePreviousPage) {
    go("/a");
    go("/b");
    const auto summary = ok(shared_->back, json::object());
    EXPECT_EQ(summary["title"], "A");
    EXPECT_EQ(summary["url"], shared_->site.url("/a"));
    // After a click that navigated, Back still lands on the page before it.
    ok(shared_->click, {{"selector", "#to-b"}});
    // The click returns without waiting for the new page, so its title is polled, at most 200
    // times 50 ms, about 10 seconds. Going back too early would leave from `/a` itself.
    for (int i = 0; i < 200; ++i) {
        // The page may be between documents at the moment of asking.
        auto now = shared_->run(shared_->state, json::object());
        // A failed call is passed over and tried again, since one between two documents proves
        // nothing.
        if (now && (*now)["title"] == "B") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ok(shared_->back, json::object())["title"], "A");
}

TEST_F(BrowserTools, DomainListsGuardNavigation) {
    EXPECT_EQ(error(shared_->navigate, {{"url", shared_->site.url("/a")}, {"prohibited_domains", {"127.0.0.1"}}}),
              "permission denied: browser navigation to `127.0.0.1` is prohibited");
    EXPECT_EQ(ok(shared_->start, json::object())["prohibited_domains"], json({"127.0.0.1"})) << "stored before failing";
    // Each list given replaces the stored one. Emptying the prohibited list here makes sure that
    // the refusal comes from the allowed list, which does not name 127.0.0.1.
    EXPECT_EQ(error(shared_->navigate, {{"url", shared_->site.url("/a")},
                                        {"prohibited_domains", json::array()},
                                        {"allowed_domains", {"example.com"}}}),
              "permission denied: browser navigation to `127.0.0.1` is outside allowed_domains");
    // An empty allowed list allows any domain instead of none. It also leaves both lists of the
    // shared session empty for the tests that follow.
    EXPECT_EQ(ok(shared_->navigate, {{"url", shared_->site.url("/b")}, {"allowed_domains", json::array()}})["title"], "B");
}

TEST_F(BrowserTools, PageScriptsDecodeValuesAndErrors) {
    // Holds the session's lock to the end of the test and evaluates on the session directly. A
    // browser tool called on the same session meanwhile would wait for this guard.
    auto held = shared_->manager->get("agent-session")->lock({});
    ASSERT_TRUE(held);
    auto& session = **held;
    const auto eval = [&](std::string_view script) {
        auto r = session.evaluate(script);
        return r ? r->dump() : r.error().display();
    };
    // A returned string is parsed as JSON, which is why scripts stringify their results. A number
    // such as 42 comes through as it is, and text that is not JSON is an error.
    EXPECT_EQ(eval("JSON.stringify([1, 'two'])"), R"([1,"two"])");
    EXPECT_EQ(eval("42"), "42");
    EXPECT_TRUE(eval("'not json'").starts_with("tool `Browser` failed: browser JavaScript returned invalid JSON: "));
    EXPECT_EQ(eval("undefined"), "tool `Browser` failed: browser JavaScript did not return a value");
    EXPECT_TRUE(eval("throw new Error('boom')").starts_with("tool `Browser` failed: browser JavaScript failed: {"));

    // A page that never answers gives the lock back after the bound, and the session goes on.
    session.cdp.set_call_timeout(std::chrono::seconds(1));
    EXPECT_EQ(eval("new Promise(() => {})"), "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");
    // Put back at once: the client belongs to the shared session, and a bound of one second could
    // fail slower calls in later tests.
    session.cdp.set_call_timeout(CdpClient::kCallTimeout);
    EXPECT_EQ(eval("JSON.stringify({a: 1})"), R"({"a":1})");
}

TEST_F(BrowserTools, ToolsWithoutASessionNameThemselves) {
    // Holds fields enough for all seven tools, so the unknown session is the one thing left to
    // complain about.
    const json args = {{"browser_session_id", "nobody"}, {"element_id", "e1"}, {"text", "x"}, {"value", "x"}};
    const std::pair<const tool::Tool*, const char*> tools[] = {
        {&shared_->state, "BrowserState"}, {&shared_->back, "BrowserBack"},     {&shared_->scroll, "BrowserScroll"},
        {&shared_->screenshot, "BrowserScreenshot"}, {&shared_->click, "BrowserClick"}, {&shared_->type, "BrowserType"},
        {&shared_->select, "BrowserSelect"}};
    for (const auto& [tool, name] : tools) {
        EXPECT_EQ(error(*tool, args),
                  fmt::format("tool `{}` failed: no browser session found; call BrowserNavigate or BrowserStart first", name));
    }
    // Absent, of the wrong type and null all read as missing, with one message for the three.
    for (const json& bad : {json::object(), json{{"url", 5}}, json{{"url", nullptr}}}) {
        auto v = shared_->navigate.validate(bad, shared_->context);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().display(), "validation error: missing string `url`");
    }
    EXPECT_FALSE(shared_->navigate.validate({{"url", "file:///etc/passwd"}}, shared_->context));
    EXPECT_EQ(shared_->type.validate({{"element_id", "e1"}}, shared_->context).error().display(),
              "validation error: missing string `text`");
    EXPECT_EQ(shared_->select.validate({{"element_id", "e1"}, {"value", 1}}, shared_->context).error().display(),
              "validation error: missing string `value`");
    // None of the refused calls above registered a session under the unknown id.
    EXPECT_FALSE(shared_->manager->get("nobody"));
}

TEST_F(BrowserTools, LocalTargetsAndNoSandboxAsk) {
    // Asks for the decision alone and executes nothing, so the addresses below are never visited.
    const auto decision = [&](const tool::Tool& tool, const json& args) {
        return tool.check_permission(args, shared_->context).value();
    };
    // The question names the origin, scheme, host and port, and leaves the path out, for the
    // approval covers the origin.
    EXPECT_EQ(decision(shared_->navigate, {{"url", "http://10.0.0.1:8080/a"}}),
              tool::PermissionDecision::ask(
                  "browser navigation to the local or private origin `http://10.0.0.1:8080` requires approval"));
    EXPECT_EQ(decision(shared_->navigate, {{"url", "https://example.com/"}}), tool::PermissionDecision::allow());
    EXPECT_EQ(decision(shared_->start, {{"no_sandbox", true}}), tool::PermissionDecision::allow()) << "already running";
    // The same flag under a new id would start a browser, and so has to ask; on the running
    // session above it has nothing to change.
    EXPECT_EQ(decision(shared_->start, {{"no_sandbox", true}, {"browser_session_id", "new"}}),
              tool::PermissionDecision::ask("starting Chromium without its sandbox (no_sandbox) requires approval"));
    // Two reasons are joined into one question, and the port the address leaves out is written as
    // 80.
    EXPECT_EQ(decision(shared_->navigate, {{"url", "http://localhost/"}, {"no_sandbox", true}, {"browser_session_id", "new"}}),
              tool::PermissionDecision::ask("browser navigation to the local or private origin `http://localhost:80` "
                                            "requires approval; starting Chromium without its sandbox (no_sandbox) "
                                            "requires approval"));
}

// The page targets the session's browser has open.
std::size_t open_pages(BrowserManager& manager) {
    auto session = manager.get("agent-session")->lock({});
    auto targets = cdp_browser_call((*session)->cdp, "Target.getTargets", json::object());
    // A failed call counts as no pages, so a caller that waits for the number to fall also stops
    // on an error.
    if (!targets) return 0;
    std::size_t pages = 0;
    // Adds one per target of type `page`; a target without a type counts as none.
    for (const auto& target : (*targets)["targetInfos"]) pages += target.value("type", "") == "page";
    return pages;
}

// Compares the beginning of the name only, so a partly fetched or renumbered file is found too. A
// folder that is missing or cannot be read ends the walk, and the answer is then false.
bool file_named_anywhere(const std::filesystem::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)(); it.increment(ec))
        if (it->path().filename().string().starts_with(name)) return true;
    return false;
}

TEST_F(BrowserTools, HostilePagesCannotWedgeTheSession) {
    // On a browser of its own: a page's dialogs must not depend on what the shared one showed before.
    const json dialogs = {{"browser_session_id", "dialogs"}, {"no_sandbox", true}};
    json to_alerts = dialogs;
    to_alerts["url"] = shared_->site.url("/alerts");
    EXPECT_EQ(ok(shared_->navigate, to_alerts)["title"], "Alerts");
    EXPECT_EQ(ok(shared_->state, dialogs)["title"], "Alerts") << "each dialog is dismissed as it opens";
    ok(shared_->close, dialogs);

    EXPECT_EQ(go("/popups")["title"], "Popups");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Extra pop-ups are closed with some delay, so the count is taken again for up to 10 seconds,
    // with a tool call on the session in each round.
    while (open_pages(*shared_->manager) > 2 + 3 && std::chrono::steady_clock::now() < deadline)
        ok(shared_->state, json::object());
    EXPECT_LE(open_pages(*shared_->manager), 2u + 3u) << "pop-ups past the first few are closed";

    // Taken before the page is opened, so that an earlier request for the same address is not
    // mistaken for the start of this loop.
    const auto busy_before = site_requests_for("/busy-now");
    EXPECT_EQ(go("/busy")["title"], "Busy");
    ok(shared_->click, {{"text", "spin"}});
    // Shortens the wait for the call that is bound to fail below. The bound stays on the shared
    // client until it is put back after the busy page.
    shared_->manager->get("agent-session")->lock({})->operator*().cdp.set_call_timeout(std::chrono::seconds(2));
    // The state call must find the loop already running; asked any sooner it could succeed, and
    // the expected time-out would not come.
    ASSERT_TRUE(site_saw("/busy-now", busy_before + 1)) << "the page's loop never started";
    EXPECT_EQ(error(shared_->state, json::object()),
              "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");
    EXPECT_EQ(ok(shared_->state, json::object())["title"], "Busy") << "the busy script was stopped";
    shared_->manager->get("agent-session")->lock({})->operator*().cdp.set_call_timeout(CdpClient::kCallTimeout);

    go("/popup-alert");
    // Gives the pop-up time to open and raise its dialog; asked at once, the state call could pass
    // before there was anything to answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(ok(shared_->state, json::object())["title"], "Popup alert") << "the pop-up's dialog was answered";

    go("/download");
    // The whole body went out, and the session has moved on since: a download
    // the browser kept would be on disk by now.
    ASSERT_TRUE(site_saw("/download", 1));
    // Waits until the test server has no request open, so that the search for the file comes after
    // the transfer and not in the middle of it.
    const auto sent_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shared_->site.open_requests() != 0 && std::chrono::steady_clock::now() < sent_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(go("/b")["title"], "B");
    EXPECT_FALSE(file_named_anywhere(shared_->project.path(), "orvik-fetched"));
    // Looks in the usual download folder of the person running the test as well, and skips that
    // where no home is set.
    if (const char* home = std::getenv("HOME")) {
        EXPECT_FALSE(file_named_anywhere(std::filesystem::path(home) / "Downloads", "orvik-fetched"));
    }
}

// orvik's scripts run in a world of their own: what the page redefines
// changes neither what orvik reports nor its bounds, and the DOM is shared.
TEST_F(BrowserTools, PageBuiltinsChangeNothingOrvikReports) {
    const auto url = shared_->site.url("/hostile-builtins");
    const auto summary = go("/hostile-builtins");
    EXPECT_EQ(summary["url"], url);
    EXPECT_EQ(summary["title"], "Real title");
    const auto preview = summary["text_preview"].get<std::string>();
    EXPECT_TRUE(preview.starts_with("Go word0 word1 ")) << preview.substr(0, 80);
    // The two tools cut at different lengths, 4000 here and 8000 for the state below. Exact sizes
    // show that the cut still works although the page has replaced the built-ins.
    EXPECT_EQ(preview.size(), 4000u);
    const auto state = ok(shared_->state, json::object());
    EXPECT_EQ(state["url"], url);
    EXPECT_EQ(state["title"], "Real title");
    EXPECT_EQ(state["text_preview"].get<std::string>().size(), 8000u);
    ASSERT_EQ(state["elements"].size(), 2u) << state["elements"];
    // `e1` and `e2` are found again through ids given by the state call, on a page whose own
    // functions cannot be relied on.
    ok(shared_->type, {{"element_id", "e1"}, {"text", "Ada"}});
    EXPECT_EQ(ok(shared_->click, {{"element_id", "e2"}})["element"]["text"], "Go");
    EXPECT_NE(ok(shared_->state, json::object())["text_preview"].get<std::string>().find("hi Ada"), std::string::npos)
        << "the page's own handler saw the typed text";

    // Each document gets the world anew, also one of another site in another renderer process.
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "other-site";
    const json elsewhere = {{"url", fmt::format("http://localhost:{}/b", shared_->site.port())}};
    ASSERT_TRUE(shared_->navigate.check_permission(elsewhere, call));
    EXPECT_EQ(shared_->navigate.execute(elsewhere, call).value()["title"], "B");
    EXPECT_EQ(ok(shared_->state, json::object())["title"], "B");
    EXPECT_EQ(go("/hostile-builtins")["title"], "Real title");
}

// Dialogs are dismissed as they open however many a page opens, and a
// beforeunload prompt is accepted, so that leaving the page still works.
TEST_F(BrowserTools, DialogsNeverHoldTheSession) {
    // A session of its own, since this test leaves pages with dialogs and loops behind it and
    // shortens the call bound.
    const json own = {{"browser_session_id", "dialog-loops"}, {"no_sandbox", true}};
    const auto with_url = [&](std::string_view path) {
        json args = own;
        args["url"] = shared_->site.url(path);
        return args;
    };
    EXPECT_EQ(ok(shared_->navigate, with_url("/dialog-chain"))["title"], "Chain");
    // Well under the usual bound: a call that waited on a dialog would fail here.
    shared_->manager->get("dialog-loops")->lock({})->operator*().cdp.set_call_timeout(std::chrono::seconds(8));
    for (int i = 0; i < 5; ++i) {
        const auto state = ok(shared_->state, own);
        EXPECT_EQ(state["title"], "Chain");
        EXPECT_EQ(state["text_preview"], "false,,") << "confirm answered false, prompt null";
    }
    {
        // A dialog that opens anyway (here from orvik's own world, where alert is the browser's) is dismissed.
        auto held = shared_->manager->get("dialog-loops")->lock({});
        // The timer lets the evaluation return before the first alert opens. The mark is set after
        // both alerts have returned, so a 2 can be read only once both were dismissed; it sits in
        // the document, where later evaluations find it.
        ASSERT_TRUE((*held)->evaluate(
            "setTimeout(() => { alert(1); alert(2); document.documentElement.dataset.alerted = 2; }, 0); "
            "JSON.stringify(1)"));
        // Asked until both dialogs have opened and gone: a call that waited on one would fail.
        json alerted;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // An absent mark reads as 0, so the loop keeps asking, every 20 ms for at most 30
            // seconds, while each answer shows that no dialog holds the call.
            auto got = (*held)->evaluate("JSON.stringify(Number(document.documentElement.dataset.alerted || 0))");
            ASSERT_TRUE(got) << got.error().display();
            alerted = *got;
            if (alerted == 2 || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(alerted, 2);
    }
    // The page's dialogs answer at once, so a synchronous loop of them is a
    // busy loop, stopped when a call gives up as any busy script is.
    const auto busy_before = site_requests_for("/busy-now");
    // The result is ignored: the page starts looping by itself, so this call may end well or time
    // out, depending on when the loop gets going.
    shared_->run(shared_->navigate, with_url("/dialog-loop"));
    ASSERT_TRUE(site_saw("/busy-now", busy_before + 1)) << "the page's loop never started";
    // Either outcome is fine here, because the loop may have been stopped already by the
    // navigation's own time-out. If the call does fail, it must be with this message.
    if (auto first = shared_->run(shared_->state, own); !first) {
        EXPECT_EQ(first.error().display(), "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");
    }
    // By now the script has been stopped, and three calls in a row show that it stays so.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ok(shared_->state, own)["title"], "Loop");

    EXPECT_EQ(ok(shared_->navigate, with_url("/leave"))["title"], "Leave");
    {
        // A real click: Chromium asks before unloading only a page the user has used.
        auto held = shared_->manager->get("dialog-loops")->lock({});
        // A press and its release together make one click; the events go straight to the browser's
        // input and not through a script in the page.
        for (const char* type : {"mousePressed", "mouseReleased"})
            ASSERT_TRUE(cdp_call((*held)->cdp, "Input.dispatchMouseEvent",
                                 {{"type", type}, {"x", 50}, {"y", 50}, {"button", "left"}, {"clickCount", 1}}));
    }
    // Leaving raises the page's beforeunload prompt. Were it dismissed like other dialogs, the
    // browser would stay on `Leave`.
    EXPECT_EQ(ok(shared_->navigate, with_url("/b"))["title"], "B");
    ok(shared_->close, own);
}

// While it runs, the profile's site storage stops at the quota; at close its
// caches go and the logins stay, and a profile still over the quota keeps
// only its cookies.
TEST_F(BrowserTools, ProfileQuotaAndCleanUpAtClose) {
    // 24 MiB, small enough for a page to fill quickly. It needs a manager of its own, as the
    // limits are given when the manager is made.
    constexpr std::uint64_t kQuota = 24 << 20;
    const auto manager = std::make_shared<BrowserManager>(LaunchLimits{std::chrono::seconds(60), kQuota},
                                                          test::offline_resolve);
    BrowserNavigateTool navigate{manager};
    BrowserStateTool state{manager};
    BrowserCloseTool close{manager};
    const json own = {{"browser_session_id", "quota"}, {"no_sandbox", true}};
    json to_fill = own;
    to_fill["url"] = shared_->site.url("/fill");
    const auto fill = [&] {
        // An ASSERT inside this lambda returns from the lambda only; the test itself goes on after
        // a failed fill.
        ASSERT_TRUE(shared_->run(navigate, to_fill));
        std::string text;
        // Up to 300 rounds of 100 ms, about 30 seconds, until the page shows something other than
        // nothing or `filling`. Failed state calls leave the text as it was.
        for (int i = 0; i < 300 && (text.empty() || text == "filling"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = shared_->run(state, own);
            if (now) text = (*now)["text_preview"].get<std::string>();
        }
        ASSERT_TRUE(text.starts_with("QuotaExceededError after ")) << text;
        // `QuotaExceededError after ` is 25 characters long, and the number behind it counts
        // pieces of 4 MiB. At most 6 fit, since 6 times 4 MiB is the quota of 24.
        EXPECT_LE(std::stoull(text.substr(25)) * (4 << 20), kQuota) << text;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // local storage is written out in a moment
    };
    const auto profile = shared_->project.path() / ".orvik/browser/quota/profile";
    fill();
    // Checked before the close, so that the folder's absence afterwards is the work of the close
    // and not of a cache that was never written.
    ASSERT_TRUE(std::filesystem::is_directory(profile / "Default/Service Worker/CacheStorage"));
    ASSERT_TRUE(shared_->run(close, own));
    for (const char* cache : {"Default/Cache", "Default/Code Cache", "Default/GPUCache", "Default/Service Worker/CacheStorage"})
        EXPECT_FALSE(std::filesystem::exists(profile / cache)) << cache;
    // A profile within the quota loses its caches alone; cookies and local storage, where logins
    // are kept, are still there.
    EXPECT_TRUE(std::filesystem::exists(profile / "Default/Cookies"));
    EXPECT_TRUE(std::filesystem::is_directory(profile / "Default/Local Storage"));

    fill();
    // Written from outside the browser, so the quota in force while it runs cannot stop it. One
    // byte more than the quota is enough to put the profile over at close.
    shared_->project.write(".orvik/browser/quota/profile/Default/IndexedDB/grown", std::string(kQuota + 1, 'x'));
    ASSERT_TRUE(shared_->run(close, own));
    EXPECT_FALSE(std::filesystem::exists(profile / "Default/IndexedDB"));
    // Now local storage goes too, unlike after the first close, and the cookies remain.
    EXPECT_FALSE(std::filesystem::exists(profile / "Default/Local Storage"));
    EXPECT_TRUE(std::filesystem::exists(profile / "Default/Cookies"));
}

// Site data past the quota (Local Storage included) is cleared origin by
// origin after a navigation; a browser nobody closed is closed as
// BrowserClose would when its manager ends.
TEST_F(BrowserTools, SiteDataPastTheQuotaIsClearedAfterANavigation) {
    // 2 MiB, little enough for one page's local storage to exceed.
    constexpr std::uint64_t kQuota = 2 << 20;
    auto manager = std::make_shared<BrowserManager>(LaunchLimits{std::chrono::seconds(60), kQuota}, test::offline_resolve);
    const json own = {{"browser_session_id", "storage"}, {"no_sandbox", true}};
    // Gives the title or, on failure, the error's text, so a failed navigation shows its cause in
    // the comparison.
    const auto go_to = [&](const BrowserNavigateTool& navigate, const std::string& path) {
        json args = own;
        args["url"] = shared_->site.url(path);
        auto result = shared_->run(navigate, args);
        return result ? (*result)["title"].get<std::string>() : result.error().display();
    };
    const auto profile = shared_->project.path() / ".orvik/browser/storage/profile";
    {
        // The tool shares ownership of the manager. The enclosing block ends it first, so that the
        // reset below drops the last owner and the manager really ends.
        BrowserNavigateTool navigate{manager};
        EXPECT_EQ(go_to(navigate, "/store"), "Store");
        // Local storage reaches the disk in a moment.
        for (int i = 0; i < 200 && site_data_bytes(profile.parent_path()) <= kQuota; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The size is taken from the files, so the wait above has to succeed first; otherwise the
        // next navigation would find nothing to clear.
        ASSERT_GT(site_data_bytes(profile.parent_path()), kQuota);
        // The page counts its items while loading, before the measuring that follows the
        // navigation. It still sees 1 here, and the clearing shows at the next visit.
        EXPECT_EQ(go_to(navigate, "/stored"), "items 1") << "measured once the page is there";
        EXPECT_EQ(go_to(navigate, "/stored"), "items 0") << "the origin's data was cleared";

        // A mark for the tidying: if it is gone once the manager has ended, the profile was
        // cleaned as at an ordinary close.
        shared_->project.write(".orvik/browser/storage/profile/Default/Cache/left", "x");
    }
    manager.reset();
    EXPECT_FALSE(std::filesystem::exists(profile / "Default/Cache")) << "the manager's end tidied the profile";
    EXPECT_FALSE(profile_in_use(profile.parent_path()));
}

// A renderer that crashes ends the call waiting on it at once, and its page
// is replaced; the crash dump lands in the profile, not in the person's folder.
TEST_F(BrowserTools, ACrashedRendererEndsItsCallAtOnce) {
    const json own = {{"browser_session_id", "crash"}, {"no_sandbox", true}};
    json to_b = own;
    to_b["url"] = shared_->site.url("/b");
    EXPECT_EQ(ok(shared_->navigate, to_b)["title"], "B");
    {
        // The guard lives in this block only. The navigation after it takes the same lock and
        // would otherwise wait for it forever.
        auto held = shared_->manager->get("crash")->lock({});
        const auto started = std::chrono::steady_clock::now();
        const auto crashed = cdp_call((*held)->cdp, "Page.crash", json::object());
        ASSERT_FALSE(crashed);
        EXPECT_EQ(crashed.error().display(),
                  "tool `Browser` failed: the page's renderer ended (crashed) while waiting for CDP `Page.crash` "
                  "response; the page was replaced by a blank one");
        // Less than half the call bound shows that the renderer's end woke the call, and not its
        // time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, CdpClient::kCallTimeout / 2) << "not the time-out";
    }
    EXPECT_EQ(ok(shared_->navigate, to_b)["title"], "B") << "the new page works";

    const auto reports = shared_->project.path() / ".orvik/browser/crash/profile/xdg-config/chromium/Crash Reports";
    // A folder not there yet sets the error code and counts as 0 dumps, so this can be asked again
    // until the first one is written.
    const auto dumps = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(reports, ec); !ec && it != decltype(it)();
             it.increment(ec))
            count += it->path().extension() == ".dmp";
        return count;
    };
    // The dump may be written after the call has already failed, so it gets up to 100 rounds of
    // 100 ms, about 10 seconds.
    for (int i = 0; i < 100 && dumps() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(dumps(), 1u) << "the crash dump is in the profile";
    // Checked only where the variable is set for the test's own process, since it names the folder
    // the dumps must stay out of.
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config) / "chromium" / "Crash Reports"));
    }
    ok(shared_->close, own);
}

// One orvik process runs at most so many browsers, whichever manager starts them.
TEST_F(BrowserTools, StartsPastTheSessionCapAreRefused) {
    LaunchLimits limits{std::chrono::seconds(60)};
    limits.max_sessions = 3;
    // A second manager, yet the shared session of the first one counts: with a limit of 3, two
    // starts succeed here and the third is refused.
    const auto manager = std::make_shared<BrowserManager>(limits, test::offline_resolve);
    BrowserStartTool start{manager};
    BrowserCloseTool close{manager};
    // The group's own session is the first of the three.
    for (const char* id : {"cap-1", "cap-2"})
        EXPECT_EQ(ok(start, {{"browser_session_id", id}, {"no_sandbox", true}})["started"], true) << id;
    EXPECT_EQ(error(start, {{"browser_session_id", "cap-3"}, {"no_sandbox", true}}),
              "tool `BrowserStart` failed: 3 browser sessions are running in this orvik process, the most it starts "
              "(browser_session_limit in [agent]); close one with BrowserClose first");
    // A refused start leaves nothing registered, so the same id can be used again once a place is
    // free.
    EXPECT_FALSE(manager->get("cap-3"));
    ok(close, {{"browser_session_id", "cap-1"}});
    EXPECT_EQ(ok(start, {{"browser_session_id", "cap-3"}, {"no_sandbox", true}})["started"], true)
        << "a closed session frees its place";
    for (const char* id : {"cap-2", "cap-3"}) ok(close, {{"browser_session_id", id}});
}

// Chromium ends by itself once its DevTools pipe closes, before anything signals it.
TEST_F(BrowserTools, BrowserEndsWhenItsPipeCloses) {
    ok(shared_->start, {{"browser_session_id", "piped"}, {"no_sandbox", true}});
    // Takes the session out of the manager without closing its browser, so the end of the process
    // is left to this test. The handle keeps the session alive meanwhile.
    auto handle = shared_->manager->remove("piped");
    ASSERT_TRUE(handle);
    auto guard = handle->lock({});
    auto& session = **guard;
    { const CdpClient closed = std::move(session.cdp); }
    // Holds only if the process ended by itself within 30 seconds; a wait that ran out would give
    // another alternative.
    EXPECT_TRUE(std::holds_alternative<platform::ChildExited>(session.child->wait({}, std::chrono::seconds(30))));
    // Frees the profile folder by hand, because the session left the manager without passing
    // through BrowserClose.
    shared_->manager->release_profile(session.artifact_dir);
}

TEST_F(BrowserTools, CloseEndsTheBrowserAndFreesItsProfile) {
    auto started = ok(shared_->start, {{"browser_session_id", "a b"}, {"no_sandbox", true}, {"width", 800}});
    EXPECT_EQ(started["started"], true);
    EXPECT_EQ(started["artifact_dir"], ".orvik/browser/a_b");
    // Read while the session is still registered; after the close there is no session to ask for
    // the process.
    const pid_t pid = shared_->manager->get("a b")->lock({})->operator*().child->pid();
    // Two different ids, but the space in `a b` becomes an underscore, so both lead to the folder
    // `a_b`. The clash is found by the folder, and the message names the session that has it.
    EXPECT_EQ(error(shared_->start, {{"browser_session_id", "a_b"}, {"no_sandbox", true}}),
              "tool `BrowserStart` failed: browser session `a b` already uses the profile folder .orvik/browser/a_b; "
              "close it or choose another browser_session_id");
    EXPECT_EQ(ok(shared_->navigate, {{"browser_session_id", "a b"}, {"url", shared_->site.url("/b")}})["viewport"]["width"],
              800);

    const auto closed = ok(shared_->close, {{"browser_session_id", "a b"}});
    EXPECT_EQ(closed["closed"], true);
    // The close answers with absolute paths, while the start above gave the folder relative to the
    // project.
    EXPECT_EQ(closed["artifact_dir"], (shared_->project.path() / ".orvik/browser/a_b").string());
    EXPECT_EQ(closed["profile_dir"], (shared_->project.path() / ".orvik/browser/a_b/profile").string());
    EXPECT_FALSE(closed.contains("ws_url")) << "there is no DevTools URL";
    EXPECT_TRUE(pid_is_gone(pid));
    // Closing what is already closed is an ordinary answer with a reason, not an error, whereas
    // the other tools fail without a session.
    EXPECT_EQ(ok(shared_->close, {{"browser_session_id", "a b"}}),
              json({{"browser_session_id", "a b"}, {"closed", false}, {"reason", "session not found"}}));
    EXPECT_EQ(error(shared_->back, {{"browser_session_id", "a b"}}),
              "tool `BrowserBack` failed: no browser session found; call BrowserNavigate or BrowserStart first");
    EXPECT_EQ(ok(shared_->start, {{"browser_session_id", "a_b"}, {"no_sandbox", true}})["started"], true)
        << "the profile folder is free again";
    EXPECT_EQ(ok(shared_->close, {{"browser_session_id", "a_b"}})["closed"], true);
}

// Frames and workers a page starts are held at their start until orvik lets
// them run: each runs, a frame's dialog is answered, none holds the page or a
// call, and none but the page's own document reaches the approved origin. The
// same holds for a flood of them, past what the client records.
TEST_F(BrowserTools, ChildTargetsRunAndNeverHoldThePage) {
    // Cross-site frames, served as the user's http proxy would bring them.
    test::LoopbackServer upstream;
    // This server plays the proxy, and a proxy is sent the full address as the request's target.
    // That is why the targets are compared with a scheme and host, and why `frame.test` need not
    // exist.
    upstream.set_handler([](const test::RecordedRequest& r) {
        const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
        // The alert comes first, so the frame posts nothing until its dialog is answered. It then
        // tries the origin given in its address and posts `frame` if that failed, `frame reached`
        // if it got through.
        if (r.target.starts_with("http://frame.test/child?"))
            return html("<script>alert('from the frame');"
                        "fetch(decodeURIComponent(location.search.slice(1)) + '/reach?frame', {mode: 'no-cors'})"
                        ".then(() => 'frame reached', () => 'frame').then((m) => parent.postMessage(m, '*'));</script>");
        if (r.target.ends_with(".test/flood")) return html("<script>parent.postMessage(1, '*')</script>");
        return test::ScriptedResponse::text(404, "missing");
    });
    const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});
    const json own = {{"browser_session_id", "children"}, {"no_sandbox", true}};
    ok(shared_->start, own);
    // Well under the usual bound: a call that a held child kept waiting would fail here.
    shared_->manager->get("children")->lock({})->operator*().cdp.set_call_timeout(std::chrono::seconds(8));
    const auto until = [&](std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto state = ok(shared_->state, own);
            // On reaching the deadline the comparison is still made, so a failure shows the last
            // text seen and not merely that time ran out.
            if (state["text_preview"] == text || std::chrono::steady_clock::now() > deadline) {
                EXPECT_EQ(state["text_preview"], text);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };

    json to = own;
    to["url"] = shared_->site.url("/children");
    EXPECT_EQ(ok(shared_->navigate, to)["title"], "Children");
    // Each child's request to the approved origin failed before it posted;
    // the shared worker was closed as it started, its guard being no guard.
    until("dedicated,frame,service");
    // The refusal is also in the session's own list, so the failed requests were stopped by its
    // guard and did not fail for some other reason.
    EXPECT_TRUE(shared_->manager->get("children")->lock({})->operator*().origins->was_blocked(
        web::make_origin("http", "127.0.0.1", shared_->site.port())));
    // The server's side of the same check: whatever the children reported, no request for `/reach`
    // may have arrived.
    for (const auto& request : shared_->site.requests())
        EXPECT_FALSE(request.target.starts_with("/reach")) << request.target << " reached the approved origin";

    to["url"] = shared_->site.url("/flood");
    EXPECT_EQ(ok(shared_->navigate, to)["title"], "Flood");
    // The flood's frames post to their page without raising a dialog, and the page must get to 310
    // with the short call bound still in force.
    until("310");
    ok(shared_->close, own);
}

}  // namespace
}  // namespace orvik::browser
