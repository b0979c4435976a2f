// The DevTools protocol client: NUL-framed JSON on the pipe the browser was started with, one
// command at a time, to the browser itself or to the page target's session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.hpp"
#include "util/unique_fd.hpp"
#include "web/origin.hpp"

namespace orvik::browser {

// The pages, frames and workers the browser has, as it reports them; read
// from any thread (a permission check needs no session lock).
class OpenTargets {
public:
    void set(const std::string& id, std::string type, std::string url);
    void erase(const std::string& id);
    // The origins other than `origin` with a target open, each with the kinds
    // open there ("a page", "a shared worker"), in the order first seen.
    std::vector<std::pair<web::Origin, std::vector<std::string>>> other_sites(const web::Origin& origin) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> targets_;  // id -> type, URL
};

// The browser's DevTools pipe (no port: nothing else on the machine can reach
// it). A call has the pipe to itself while it runs; between calls a reader
// thread of the client's own answers the events (paused requests, dialogs)
// as they come. Owned by its BrowserSession; calls come from one thread at a
// time (the holder of the session lock).
class CdpClient {
public:
    // A hung page must not hold its session forever: each command waits at most this long.
    static constexpr std::chrono::seconds kCallTimeout{30};
    // How long a page whose script was stopped at a time-out may take to answer before it is replaced.
    static constexpr std::chrono::seconds kRecoveryWait{3};

    // Commands go to `to_browser` (the browser's descriptor 3), messages come
    // from `from_browser` (its descriptor 4).
    CdpClient(util::UniqueFd to_browser, util::UniqueFd from_browser);
    CdpClient(CdpClient&&) noexcept;
    CdpClient& operator=(CdpClient&&) noexcept;
    ~CdpClient();

    // The id the next command will carry; 1 for a new client.
    std::uint64_t next_id() const noexcept;
    // Tests shorten the bound.
    void set_call_timeout(std::chrono::milliseconds timeout) noexcept;
    // Whether the browser has closed its end of the pipe.
    bool ended() const noexcept;

    // The commands that make a page usable, sent in order to each page the client opens.
    using Setup = std::vector<std::pair<std::string, nlohmann::json>>;
    // Opens a blank page target, attaches to it (its own session on the pipe)
    // and sends `setup` there; from then on cdp_call goes to that page. A page
    // that stays wedged after a time-out is closed and replaced the same way.
    Result<void> open_page(Setup setup, std::stop_token stop = {});
    // The target id of the page cdp_call goes to; empty before open_page.
    const std::string& page_target() const noexcept;

    // The system-unique id of the isolated world context `id` the page
    // announced; nothing once it is destroyed. Events are read only inside
    // calls, so this is as of the last call.
    std::optional<std::string> isolated_context(std::int64_t id) const;
    // Whether the context with that unique id is still alive as of the last call.
    bool is_live_context(std::string_view unique_id) const;

    // The approved local origins: requests to them are paused (the Fetch
    // domain, on every attached target: pages, frames, pop-ups, workers) and
    // pass only as the model's own navigation of the page or from the page's
    // main frame while its document is of an approved origin (the browser
    // counts a dedicated worker's requests as its document's); the rest fail.
    // Paused requests are answered while a call runs. Returns once every
    // target that exists has confirmed its guard or been closed; a target
    // that starts later runs once its own guard has answered. Shared workers,
    // whose guard the browser applies late or never, are closed while any
    // origin is guarded. An error leaves the origins guarded but not every
    // target confirmed: they must not be let through.
    Result<void> guard_origins(std::vector<web::Origin> origins, std::stop_token stop = {});
    // The origin the model's own navigation of the page goes to while it is
    // under way (nothing once it is done): the page's document requests there pass.
    void set_own_navigation(std::optional<web::Origin> origin);
    // The browser's targets as of the events read so far.
    std::shared_ptr<const OpenTargets> open_targets() const;
    // Told each guarded origin a request was refused for.
    void on_refused(std::function<void(const web::Origin&)> report);

    struct Impl;

private:
    void stop_idle_reader() noexcept;
    std::unique_ptr<Impl> impl_;
    friend Result<nlohmann::json> cdp_call(CdpClient&, std::string_view, const nlohmann::json&, std::stop_token);
    friend Result<nlohmann::json> cdp_browser_call(CdpClient&, std::string_view, const nlohmann::json&,
                                                   std::stop_token);
};

// Sends one command to the page and returns its reply's `result` (null when it
// has none). Events, stale replies and objects without an integer `id` are
// skipped. A stop request returns Cancelled; the reply, when it comes, is
// skipped by a later call. A time-out stops the page's script, and a page that
// still does not answer is replaced by a blank one, as is a page whose
// renderer crashed (the call ends as the browser says so). Errors are
// ToolExecution of tool "Browser".
Result<nlohmann::json> cdp_call(CdpClient& client, std::string_view method, const nlohmann::json& params,
                                std::stop_token stop = {});
// The same for a command to the browser itself (Target, Browser, Storage).
Result<nlohmann::json> cdp_browser_call(CdpClient& client, std::string_view method, const nlohmann::json& params,
                                        std::stop_token stop = {});

}  // namespace orvik::browser
