// One managed browser (its process, DevTools connection, folders and domain lists) and the page operations on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp_client.hpp"
#include "browser/proxy.hpp"
#include "platform/process.hpp"
#include "types/error.hpp"

namespace orvik::browser {

// A running browser as the launch built it. Owns the child process (its whole
// process group dies with the record) and its DevTools pipe. The manager keeps
// it behind the session lock; every use holds that lock.
struct BrowserSession {
    std::string id;  // as the call named it, not sanitised
    std::optional<platform::ChildProcess> child;
    std::filesystem::path artifact_dir;
    std::filesystem::path profile_dir;
    CdpClient cdp;
    std::uint32_t viewport_width = 0;
    std::uint32_t viewport_height = 0;
    std::vector<std::string> allowed_domains;
    std::vector<std::string> prohibited_domains;
    // The origins approved and refused in this session, shared with its proxy.
    std::shared_ptr<OriginLedger> origins = std::make_shared<OriginLedger>();
    // All of the browser's traffic goes through it; it ends with the record.
    std::unique_ptr<ForwardingProxy> proxy;

    // The origins of the pages navigated to, oldest first: whose stored data
    // may be cleared when the profile's site data outgrows its quota.
    std::vector<std::string> visited_origins;
    // The size of the site-data folders right after the last clearing.
    std::optional<std::uint64_t> site_data_after_clearing;

    // The unique id of orvik's own JavaScript world in the current document,
    // made afresh after a navigation has destroyed the last one.
    std::optional<std::string> script_world;

    // Runs a script through Runtime.evaluate in orvik's world of the page: the
    // DOM is the page's, the JavaScript globals are not, so nothing the page
    // redefines changes what the script does. `params` adds to the expression.
    Result<nlohmann::json> run_script(std::string_view expression, nlohmann::json params, std::stop_token stop = {});
    // Runs a page script (in orvik's world, awaiting promises, by value) and decodes its value.
    Result<nlohmann::json> evaluate(std::string_view expression, std::stop_token stop = {});
    // Page.getNavigationHistory, asked again while a navigation moves the page to another renderer.
    Result<nlohmann::json> navigation_history(std::stop_token stop = {});
    // The URL and title of the current history entry, as the browser keeps them.
    struct PageEntry {
        std::string url;
        std::string title;
    };
    Result<PageEntry> current_entry(std::stop_token stop = {});
    // Waits (boundedly, in the page) until the document is interactive or loaded.
    Result<void> wait_until_ready(std::stop_token stop = {});
    // {allowed_domains, browser_session_id, prohibited_domains, ready_state, text_preview, title, url, viewport}
    Result<nlohmann::json> page_summary(std::stop_token stop = {});
    // Remembers the origin of a page the session showed (http and https only).
    void note_visited(std::string_view url);
    // Once the profile's site data is past `quota_bytes`, clears the stored
    // data of the visited origins (Storage.clearDataForOrigin), those using
    // most first, until it is back within. Folders that stay large after a
    // clearing (they shrink on disk later) are cleared again only once they
    // have grown by a quarter of the quota. Best effort: a failed command is
    // skipped.
    void keep_site_data_within(std::uint64_t quota_bytes, std::stop_token stop = {});
};

// A string from the page cut to `limit` UTF-16 code units here, whatever the
// page's script did; any other value as it is.
nlohmann::json page_text_within(const nlohmann::json& value, std::size_t limit);

// A Runtime.evaluate result as JSON: a string value is parsed as JSON text,
// any other value returned as it is. Errors: "browser JavaScript failed: {}",
// "browser JavaScript returned invalid JSON: {}", "browser JavaScript did not return a value".
Result<nlohmann::json> decode_js_result(const nlohmann::json& result);

}  // namespace orvik::browser
