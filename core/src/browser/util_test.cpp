// The pure rules of the browser tools: domain lists and matching, URLs, the address rule, base64, ids, viewport, input checks.
#include "browser/util.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/input_tools.hpp"
#include "browser/launch.hpp"
#include "browser/manager.hpp"
#include "browser/page_tools.hpp"

namespace orvik::browser {
namespace {

using nlohmann::json;

// Calls the browser helpers directly and compares what they return, from domain lists and URLs
// through approval and base64 to launch arguments and input checks. Each test builds its own
// inputs, so none depends on another having run. Tests with many cases loop over a table and print
// the failing input. Error and question texts are compared word for word, so rewording a message
// means changing the expectation here too.
TEST(BrowserDomainList, NormalisesEntriesAndRefusesWhatIsNoListOfStrings) {
    // Five entries go in and three come out: the empty one and "..." vanish. "Ä" keeps its case
    // because only ASCII letters are lowered.
    auto list = read_domain_list(json{{"allowed_domains", {"  Example.COM ", ".docs.rs", "", "...", "ÄBC.De"}}},
                                 "allowed_domains");
    // The result and the optional inside it are both checked, since the next line dereferences
    // through both.
    ASSERT_TRUE(list && *list);
    EXPECT_EQ(**list, (std::vector<std::string>{"example.com", "docs.rs", "Äbc.de"}));
    // An absent key gives nullopt, while the empty array below gives a list with no entries, so a
    // caller can tell the two apart.
    EXPECT_EQ(read_domain_list(json::object(), "allowed_domains").value(), std::nullopt);
    EXPECT_EQ(read_domain_list(json{{"prohibited_domains", json::array()}}, "prohibited_domains").value(),
              std::vector<std::string>{});
    // A bare string, a null, an array holding a number and an object must all fail alike; a null
    // value does not count as absent.
    for (const json& bad : {json("a.com"), json(nullptr), json::array({1}), json::object()}) {
        auto error = read_domain_list(json{{"prohibited_domains", bad}}, "prohibited_domains");
        ASSERT_FALSE(error) << bad;
        EXPECT_EQ(error.error().display(), "validation error: `prohibited_domains` must be an array of strings");
    }
}

// Case is ignored on both sides, as are trailing dots on the host and a leading dot on the domain.
// A suffix counts only after a dot, so "badexample.com" does not match "example.com". One matching
// entry is enough, and an empty list matches nothing.
TEST(BrowserDomainList, HostMatchingAtLabelBoundaries) {
    const struct {
        const char* host;
        std::vector<std::string> domains;
        bool matches;
    } cases[] = {
        {"Example.COM..", {"example.com"}, true},
        {"docs.example.com", {"example.com"}, true},
        {"badexample.com", {"example.com"}, false},
        {"example.com", {".example.com"}, true},
        {"example.com", {}, false},
        {"a.b.c", {"x.y", "B.C"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(host_matches_domains(c.host, c.domains), c.matches) << c.host;
}

TEST(BrowserUrl, SchemeAndParseErrors) {
    // An upper-case scheme must pass, so the comparison has to follow lowering.
    EXPECT_TRUE(validate_browser_url("HTTPS://Example.com/a"));
    EXPECT_TRUE(validate_browser_url("http://127.0.0.1:8080/x?y#z"));
    const struct {
        const char* url;
        const char* error;
    } cases[] = {
        {"ftp://example.com/", "validation error: Browser tools only support http/https URLs, got `ftp`"},
        {"file:///etc/passwd", "validation error: Browser tools only support http/https URLs, got `file`"},
        {"about:blank", "validation error: Browser tools only support http/https URLs, got `about`"},
        {"example.com", "validation error: relative URL without a base"},
    };
    // The first three URLs are refused by scheme, which the message quotes. "example.com" has no
    // colon and so no scheme at all, which gives the parse error instead.
    for (const auto& c : cases) {
        auto result = validate_browser_url(c.url);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().display(), c.error);
    }
    // Normalising trims spaces only at the ends, so one inside the host remains and must make the
    // URL fail. The wording of that error is left open.
    EXPECT_FALSE(validate_browser_url("http://exa mple.com/"));
}

// The host judged is the one a browser visits: a backslash ends the authority, as in a browser.
TEST(BrowserUrl, HostIsTheOneTheBrowserVisits) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://Example.COM/", "example.com"},
        {"http://127.0.0.1\\@evil.example/", "127.0.0.1"},
        {" http://a.example\t/ ", "a.example"},
        {"http://[::1]:9/", "[::1]"},
        {"http://0x7f.1/", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_url(c.url);
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
        EXPECT_EQ(parsed->host, c.host) << c.url;
    }
}

TEST(BrowserAddressRule, LocalAndPrivateTargetsAsk) {
    // The host is judged by the rule the web tools share, and by where its name leads.
    const BrowserManager manager({}, [](const std::string& host) -> std::vector<std::string> {
        // One private address among the answers is enough to ask, even when a public-looking one
        // comes first.
        if (host == "inward.example") return {"203.0.113.7", "10.0.0.2"};
        return {"203.0.113.7"};
    });
    for (const char* url : {"http://127.0.0.1:3000/admin", "http://127.0.0.1\\@evil.example/", "http://[::1]/",
                            "http://app.localhost/", "http://0x7f.1/", "http://192.168.1.1/", "http://inward.example/"})
        EXPECT_TRUE(origin_needing_approval(manager, nullptr, url)) << url;
    // The question names the origin with its port, so the default 80 appears although the URL
    // leaves it out.
    EXPECT_EQ(local_origin_ask_reason(*origin_needing_approval(manager, nullptr, "http://localhost/"), nullptr, {}),
              "browser navigation to the local or private origin `http://localhost:80` requires approval");
    // "notlocalhost" merely ends in the letters of localhost; it must be judged by the address the
    // resolver gives, not by that ending.
    for (const char* url : {"https://example.com/", "http://notlocalhost/", "http://[2001:db8::1]/"})
        EXPECT_FALSE(origin_needing_approval(manager, nullptr, url)) << url;

    // Approved origins hold for the session; a refused one asks next time, whatever its name says.
    OriginLedger ledger;
    // The approval is stored with the address it was given for, which the last check of this test
    // relies on.
    ledger.approve(*web::origin_of("http://127.0.0.1:3000/"), {"127.0.0.1"});
    ledger.record_blocked(*web::origin_of("http://public.example:8080/"));
    // An origin is scheme, host and port, so another path is covered by the approval while port
    // 3001 on the next line is not.
    EXPECT_FALSE(origin_needing_approval(manager, &ledger, "http://127.0.0.1:3000/other"));
    EXPECT_TRUE(origin_needing_approval(manager, &ledger, "http://127.0.0.1:3001/"));
    // The resolver gives this name an address that would not ask by itself; only the recorded
    // refusal makes it ask.
    EXPECT_TRUE(origin_needing_approval(manager, &ledger, "http://public.example:8080/"));
    // Taking the list also empties it, so the order of this line and the next matters.
    EXPECT_EQ(ledger.take_newly_blocked(), std::vector<std::string>{"http://public.example:8080"});
    EXPECT_TRUE(ledger.take_newly_blocked().empty()) << "each refusal is reported once";

    // Asked again, the question says where the approval was given and where the name leads now.
    const auto moved = *web::origin_of("http://127.0.0.1:3000/");
    EXPECT_EQ(local_origin_ask_reason(moved, &ledger, {"127.0.0.2"}),
              "browser navigation to the local or private origin `http://127.0.0.1:3000` requires approval "
              "(approved for 127.0.0.1, now 127.0.0.2)");
}

TEST(BrowserBase64, StrictDecoding) {
    EXPECT_EQ(decode_base64_strict("aGVsbG8=").value(), "hello");
    EXPECT_EQ(decode_base64_strict("aGk=").value(), "hi");
    EXPECT_EQ(decode_base64_strict("aA==").value(), "h");
    EXPECT_EQ(decode_base64_strict("").value(), "");
    // The symbols stand for 62, 63, 62, 63, whose 24 bits split into FB FF BF. This covers the end
    // of the alphabet and bytes above 0x7F.
    EXPECT_EQ(decode_base64_strict("+/+/").value(), "\xfb\xff\xbf");
    // In order: a length of 3, a byte outside the alphabet, two cases of leftover bits, a pad in
    // second place, data after a pad, padding before the last group, and a length of 9 caused by
    // the space.
    for (const char* bad : {"aGk", "aGk!", "aGj=", "aB==", "a===", "aA=a", "aA==aA==", "aGVs bG8="})
        EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

TEST(BrowserLaunchRules, SessionFolderNames) {
    EXPECT_EQ(sanitize_session_dir_name(""), "default");
    EXPECT_EQ(sanitize_session_dir_name("my session/1"), "my_session_1");
    // Each character is six bits of nothing special to the rule but three bytes in UTF-8; two
    // underscores show that replacement goes by character, not by byte.
    EXPECT_EQ(sanitize_session_dir_name("日本"), "__");
    EXPECT_EQ(sanitize_session_dir_name("a-B_9"), "a-B_9");
}

// A value of the wrong kind falls back to the default without an error: a string, a negative
// number, a fraction, or 10000000000, which exceeds 32 bits. A proper number below the minimum is
// refused instead.
TEST(BrowserLaunchRules, Viewport) {
    const struct {
        json args;
        std::uint32_t width, height;
    } ok[] = {
        {json::object(), 1280, 900},
        {{{"width", 320}, {"height", 240}}, 320, 240},
        {{{"width", "800"}}, 1280, 900},
        {{{"width", -100}}, 1280, 900},
        {{{"width", 800.5}}, 1280, 900},
        {{{"width", 10000000000}}, 1280, 900},
    };
    for (const auto& c : ok) {
        auto v = read_viewport(c.args);
        ASSERT_TRUE(v) << c.args;
        EXPECT_EQ(v->width, c.width) << c.args;
        EXPECT_EQ(v->height, c.height) << c.args;
    }
    // Each input sets one side and leaves the other at its default, so one side that is too small
    // is enough to fail. 319 sits just under the limit of 320.
    for (const json& bad : {json{{"width", 319}}, json{{"height", 100}}}) {
        auto v = read_viewport(bad);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().display(), "validation error: viewport must be at least 320x240");
    }
}

TEST(BrowserLaunchRules, CommandLineInOrder) {
    // The whole list is compared, so a changed order fails too. The quota 80 << 20 appears as
    // 83886080, and port 4000 ends up in the proxy address.
    EXPECT_EQ(browser_arguments("/p", {800, 600}, true, true, 4000, 80 << 20),
              (std::vector<std::string>{"--remote-debugging-pipe", "--user-data-dir=/p", "--no-first-run",
                                        "--no-default-browser-check", "--disable-background-networking",
                                        "--disable-sync", "--disable-extensions", "--disable-popup-blocking",
                                        "--window-size=800,600", "--proxy-server=http://127.0.0.1:4000",
                                        "--proxy-bypass-list=<-loopback>",
                                        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                        "--enable-features=StorageQuotaSettings:PoolSizeBytes/83886080",
                                        "--disk-cache-size=10485760", "about:blank", "--headless=new",
                                        "--no-sandbox"}));
    // With both flags off nothing follows "about:blank", so it must be the last argument.
    EXPECT_EQ(browser_arguments("/p", {}, false, false, 2, kProfileQuotaBytes).back(), "about:blank");
    EXPECT_EQ(windows_profile_path("/usr/bin/chromium", "/w/profile"), "/w/profile");
    // No wslpath here: a Windows browser gets the path as it is.
    EXPECT_EQ(windows_profile_path("/mnt/c/x/MSEDGE.EXE", "/w/profile"), "/w/profile");
}

// A usable string argument is trimmed and keeps its case, so "Shop" and "shop" are different
// sessions. Blank text, a number or a missing key falls back to the session id of the context.
TEST(BrowserSessionId, ArgumentOrTheAgentSession) {
    tool::ToolContext context;
    context.session_id = "session-1";
    const struct {
        json args;
        const char* id;
    } cases[] = {
        {{{"browser_session_id", "  shop \n"}}, "shop"},
        {{{"browser_session_id", ""}}, "session-1"},
        {{{"browser_session_id", "   "}}, "session-1"},
        {{{"browser_session_id", 7}}, "session-1"},
        {json::object(), "session-1"},
        {{{"browser_session_id", "Shop"}}, "Shop"},
    };
    for (const auto& c : cases) EXPECT_EQ(browser_session_id_arg(c.args, context), c.id) << c.args;
}

TEST(BrowserInputRules, SensitiveActionsAsk) {
    // Only a boolean true marks an action as sensitive: the string "true" is ignored. A boolean
    // false does not silence the word check, so "#LOGIN-form button" still asks. Words match in
    // any case and inside longer ones, as "PayPal" shows, and not only in English.
    const struct {
        const char* summary;
        json args;
        std::optional<std::string> ask;
    } cases[] = {
        {"browser click", {{"element_id", "e3"}, {"sensitive", true}}, "browser click marked sensitive"},
        {"browser click",
         {{"selector", "#LOGIN-form button"}, {"sensitive", false}},
         "browser click may trigger a sensitive page action"},
        {"browser typing", {{"text", "please Send it"}}, "browser typing may trigger a sensitive page action"},
        {"browser typing", {{"element_id", "e12"}, {"text", "hello there"}}, std::nullopt},
        {"browser click", {{"text", "PayPal"}}, "browser click may trigger a sensitive page action"},
        {"browser select", {{"element_id", "e1"}, {"value", "删除"}}, "browser select may trigger a sensitive page action"},
        {"browser click", {{"element_id", "e1"}, {"sensitive", "true"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decision = check_sensitive_browser_action(c.summary, c.args);
        // An empty expectation means the action must be allowed outright, not merely asked about
        // with another text.
        if (c.ask) {
            EXPECT_EQ(decision, tool::PermissionDecision::ask(*c.ask)) << c.args;
        } else {
            EXPECT_EQ(decision, tool::PermissionDecision::allow()) << c.args;
        }
    }
}

TEST(BrowserInputRules, SchemaAndLocator) {
    const auto schema = browser_input_schema({{"text", {{"type", "string"}}}, {"clear", {{"type", "boolean"}, {"default", true}}}});
    // Pins the number of top-level keys, so adding one to the schema fails here.
    EXPECT_EQ(schema.size(), 3u);
    // Any one of the three ways to name an element satisfies the schema, which is why no
    // "required" list may appear beside it.
    EXPECT_EQ(schema["anyOf"], json::parse(R"([{"required":["element_id"]},{"required":["selector"]},{"required":["text"]}])"));
    EXPECT_EQ(schema["properties"]["clear"]["default"], true);
    // This property was not passed in; the schema builder adds it itself.
    EXPECT_EQ(schema["properties"]["sensitive"]["type"], "boolean");
    EXPECT_FALSE(schema.contains("required"));

    const std::string long_text(100, 'x');
    // Text is cut from 100 to 80 characters, and a selector of the wrong type becomes null while
    // its key stays.
    EXPECT_EQ(element_locator({{"element_id", "e1"}, {"text", long_text}, {"selector", 3}}),
              json({{"element_id", "e1"}, {"selector", nullptr}, {"text", std::string(80, 'x')}}));
}

}  // namespace
}  // namespace orvik::browser
