// The DevTools protocol client. A call reads and writes the pipe for as long
// as it runs; between calls an idle reader handles the events (paused
// requests, dialogs, crashes) and skips stale replies. A call that gives up
// (stop, time-out) leaves what is under way in place.
#include "browser/cdp_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <climits>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "browser/cdp_reader.hpp"
#include "browser/util.hpp"
#include "json/strict_reader.hpp"
#include "util/ascii.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace orvik::browser {
namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { Done, TimedOut, Stopped };

// Pop-up pages a session keeps open; later ones are closed as they appear.
constexpr std::size_t kMaxPopups = 3;
// How long a command sent on the side (its reply is skipped) may take to go out.
constexpr std::chrono::seconds kSideWriteWait{1};
constexpr std::chrono::milliseconds kDialogRetry{250};
constexpr std::size_t kMaxContexts = 64;
constexpr std::size_t kMaxDialogs = 64;
// Sessions past this many are not recorded: their paused requests are refused.
constexpr std::size_t kMaxAttached = 256;
// What the browser answers for a script stopped by Runtime.terminateExecution.
constexpr std::string_view kTerminated = "Execution was terminated";
// Settles only once the page's event loop runs a task.
constexpr const char* kTaskProbe = "new Promise((settle) => setTimeout(settle, 0))";

// Every target whose requests could reach a guarded origin is attached: pages
// and the browser's workers from the browser, frames and dedicated workers
// from each page, frame and worker.
const nlohmann::json kBrowserWideFilter = nlohmann::json::array(
    {{{"type", "page"}, {"exclude", false}}, {{"type", "service_worker"}, {"exclude", false}},
     {{"type", "shared_worker"}, {"exclude", false}}, {{"exclude", true}}});
const nlohmann::json kPageChildFilter = nlohmann::json::array(
    {{{"type", "iframe"}, {"exclude", false}}, {{"type", "worker"}, {"exclude", false}}, {{"exclude", true}}});

nlohmann::json auto_attach(const nlohmann::json& filter) {
    return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", filter}};
}

// The Fetch patterns that pause requests to the origins, in the spellings
// Chromium writes their URLs (with credentials, with a trailing dot), and nothing else.
nlohmann::json fetch_patterns(const std::vector<web::Origin>& origins) {
    nlohmann::json patterns = nlohmann::json::array();
    for (const auto& origin : origins) {
        const std::string host = origin.host;
        for (const char* scheme : {"http", "https"}) {
            if (!origin.scheme.empty() && origin.scheme != scheme) continue;
            const bool default_port = origin.port == (std::string_view(scheme) == "http" ? 80 : 443);
            const std::string port = default_port ? "" : ":" + std::to_string(origin.port);
            for (const char* user : {"", "*@"})
                for (const char* dot : {"", ".*"})
                    patterns.push_back({{"urlPattern", fmt::format("{}://{}{}{}{}/*", scheme, user, host, dot, port)},
                                        {"requestStage", "Request"}});
        }
    }
    return {{"patterns", std::move(patterns)}};
}

std::string command_text(std::uint64_t id, std::string_view session, std::string_view method,
                         const nlohmann::json& params) {
    const std::string method_text = nlohmann::json(std::string(method)).dump();
    const std::string params_text = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (session.empty()) return fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, method_text, params_text);
    return fmt::format(R"({{"id":{},"method":{},"params":{},"sessionId":{}}})", id, method_text, params_text,
                       nlohmann::json(std::string(session)).dump());
}

void set_nonblocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

const nlohmann::json* field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_field(const nlohmann::json& object, const char* key) {
    const auto* value = field(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The Referer field of a paused request, whatever its case.
std::string referrer_of(const nlohmann::json* request) {
    const auto* headers = request ? field(*request, "headers") : nullptr;
    if (!headers || !headers->is_object()) return {};
    for (const auto& [name, value] : headers->items())
        if (util::ascii_iequal(name, "referer") && value.is_string()) return value.get<std::string>();
    return {};
}

}  // namespace

struct CdpClient::Impl {
    // Held by a call for all of its run, and by the idle reader between calls.
    mutable std::mutex pipe;
    mutable std::atomic<int> callers{0};
    mutable std::condition_variable_any idle;
    // The client's end writes here to end the idle reader's poll.
    util::UniqueFd idle_wake_read, idle_wake_write;
    std::jthread idle_reader;

    util::UniqueFd out, in;
    // A stop request writes here to end a poll.
    util::UniqueFd wake_read, wake_write;
    std::string outgoing;  // bytes not yet written, whole messages each ending in NUL
    int write_error = 0;
    CdpReader reader;
    std::deque<std::string>& messages = reader.messages();
    bool ended = false;
    int read_error = 0;
    std::uint64_t next_id = 1;
    std::chrono::milliseconds timeout = kCallTimeout;

    std::string page_target;
    std::string page_session;
    Setup page_setup;
    std::set<std::string> popups;  // open pop-up targets
    // Pop-ups past the first few by the id of the command that lets each run:
    // one closed while still held at its start can leave its opener held with
    // it, so each is closed once that command is answered.
    std::map<std::uint64_t, std::string> close_when_running;
    // Open dialogs by session, and whether each is accepted (a beforeunload
    // dialog: dismissing it would cancel the navigation). A dismissal sent as
    // the event arrives can come too early to take; it is sent again while the
    // dialog stays open.
    std::map<std::string, bool> dialogs;
    // The page's isolated world contexts by id, with their system-unique ids.
    std::map<std::int64_t, std::string> isolated_contexts;
    // How the page's renderer ended, once the browser said it crashed.
    std::optional<std::string> page_crash;

    // The attached sessions with their targets.
    struct Attached {
        std::string target;
        std::string parent;  // the session it was attached from; empty for the browser
        std::string type;
    };
    std::map<std::string, Attached> attached;
    // Sessions whose guard (Fetch.enable with the patterns, Target.setAutoAttach)
    // is not answered yet. One held at its start runs once both succeed (held,
    // it waits as long as that takes); a failure closes its target, and so
    // does no answer within the call bound for one that was running.
    struct Guarding {
        std::string target;
        Clock::time_point deadline;
        bool held = false;
        int unanswered = 0;
        nlohmann::json popup;  // a held page's target info, for note_popup
    };
    std::map<std::string, Guarding> guarding;
    std::map<std::uint64_t, std::string> guard_commands;  // command id -> session
    // The approved local origins whose requests are paused and judged here.
    std::vector<web::Origin> guarded;
    bool attach_widened = false;
    // Whether every target answered for `guarded`; a guard that gave up runs again.
    bool guard_confirmed = false;
    // The origin the model's own navigation of the page goes to, while it is under way.
    std::optional<web::Origin> own_navigation;
    // The origin of the document in the page's main frame; nothing when not known.
    std::optional<web::Origin> main_origin;
    std::function<void(const web::Origin&)> report_refused;
    std::shared_ptr<OpenTargets> targets = std::make_shared<OpenTargets>();

    // Runs the pipe until `done`, the deadline or a stop request.
    template <class Pred>
    Wait pump(Pred done, Clock::time_point deadline, const std::stop_token& stop) {
        std::stop_callback wake(stop, [this] {
            const char byte = 1;
            [[maybe_unused]] const auto n = ::write(wake_write.get(), &byte, 1);
        });
        while (true) {
            flush();
            if (done()) return Wait::Done;
            if (stop.stop_requested()) return Wait::Stopped;
            const auto now = Clock::now();
            if (now >= deadline) return Wait::TimedOut;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd fds[3] = {{ended ? -1 : in.get(), POLLIN, 0},
                             {outgoing.empty() ? -1 : out.get(), POLLOUT, 0},
                             {wake_read.get(), POLLIN, 0}};
            const int n = ::poll(fds, 3, int(std::min<long long>(left, INT_MAX)));
            if (n < 0 && errno != EINTR) return Wait::TimedOut;
            if (n <= 0) continue;
            if (fds[2].revents) {
                char drain[64];
                while (::read(wake_read.get(), drain, sizeof drain) > 0) {
                }
            }
            if (fds[0].revents) read_some();
        }
    }

    void flush() {
        while (!outgoing.empty()) {
            const ssize_t n = ::write(out.get(), outgoing.data(), outgoing.size());
            if (n > 0) {
                outgoing.erase(0, std::size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            write_error = n < 0 ? errno : EPIPE;
            outgoing.clear();
        }
    }

    void read_some() {
        char buffer[64 * 1024];
        for (int round = 0; round < 16; ++round) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                ended = true;
                read_error = n < 0 ? errno : 0;
                return;
            }
            reader.feed(std::string_view(buffer, std::size_t(n)));
        }
    }

    // Queues a command and waits (up to the deadline) for it to go out; false when it did not.
    bool send(std::uint64_t id, std::string_view session, std::string_view method, const nlohmann::json& params,
              Clock::time_point deadline, const std::stop_token& stop) {
        outgoing += command_text(id, session, method, params);
        outgoing.push_back('\0');
        return pump([&] { return outgoing.empty(); }, deadline, stop) == Wait::Done;
    }

    // A command whose reply nobody waits for: a later read skips it by id. A
    // write not done in time goes out before the next command. Returns its id.
    std::uint64_t side_command(std::string_view session, std::string_view method, const nlohmann::json& params) {
        const std::uint64_t id = next_id++;
        send(id, session, method, params, Clock::now() + kSideWriteWait, {});
        return id;
    }

    // A reply no call waits for.
    void on_side_reply(const nlohmann::json& reply) {
        const auto* id_field = field(reply, "id");
        if (!id_field || !id_field->is_number_unsigned()) return;
        const std::uint64_t id = id_field->get<std::uint64_t>();
        if (const auto command = guard_commands.find(id); command != guard_commands.end()) {
            const std::string session = std::move(command->second);
            guard_commands.erase(command);
            return on_guard_reply(session, field(reply, "error") != nullptr);
        }
        if (close_when_running.empty()) return;
        const auto it = close_when_running.find(id);
        if (it == close_when_running.end()) return;
        const std::string target = std::move(it->second);
        close_when_running.erase(it);
        side_command("", "Target.closeTarget", {{"targetId", target}});
    }

    // What a hostile page could wedge the session with is undone as its event arrives.
    void on_event(const std::string& session, const std::string& method, const nlohmann::json& params) {
        if (method == "Fetch.requestPaused") return on_request_paused(session, params);
        if (method == "Page.frameNavigated") return on_frame_navigated(session, params);
        if (method == "Page.javascriptDialogClosed") {
            dialogs.erase(session);
            return;
        }
        if (method == "Page.javascriptDialogOpening") {
            const bool accept = text_field(params, "type") == "beforeunload";
            if (dialogs.size() < kMaxDialogs) dialogs.insert_or_assign(session, accept);
            side_command(session, "Page.handleJavaScriptDialog", {{"accept", accept}});
            return;
        }
        // Targets come attached from the browser (pages, its workers) and from
        // each page, frame and worker (their frames and workers) alike.
        if (method == "Target.attachedToTarget") return on_attached(session, params);
        if (method == "Target.detachedFromTarget") return forget_session(text_field(params, "sessionId"));
        if (session == page_session && !session.empty()) {
            if (method == "Runtime.executionContextsCleared") isolated_contexts.clear();
            if (method == "Runtime.executionContextCreated" || method == "Runtime.executionContextDestroyed")
                note_context(method, params);
            return;
        }
        if (!session.empty()) return;
        if (method == "Target.targetCrashed") {
            if (!page_target.empty() && text_field(params, "targetId") == page_target)
                page_crash = text_field(params, "status");
            return;
        }
        if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
            if (const auto* info = field(params, "targetInfo"))
                targets->set(text_field(*info, "targetId"), text_field(*info, "type"), text_field(*info, "url"));
            return;
        }
        if (method == "Target.targetDestroyed") {
            popups.erase(text_field(params, "targetId"));
            targets->erase(text_field(params, "targetId"));
        }
    }

    // Every target attached as it starts (a pop-up's first blank document, a
    // frame, a worker) is held there; each is let run once its page events
    // and its guard are on, whatever its kind, since one held for good can
    // hold the page that waits on it.
    void on_attached(const std::string& parent, const nlohmann::json& params) {
        const std::string session = text_field(params, "sessionId");
        if (session.empty()) return;
        const auto* info = field(params, "targetInfo");
        const std::string type = info ? text_field(*info, "type") : std::string();
        const std::string target = info ? text_field(*info, "targetId") : std::string();
        if (attached.size() < kMaxAttached) attached.insert_or_assign(session, Attached{target, parent, type});
        if (type == "page") side_command(session, "Page.enable", nlohmann::json::object());
        // The browser applies a shared worker's Fetch patterns when it gets to
        // them, not before the worker runs (under load its first requests pass
        // unseen), and none of its requests to a guarded origin may pass anyway:
        // while an origin is guarded, shared workers are closed as they start.
        if (!guarded.empty() && type == "shared_worker") return close_unguarded(target);
        // Guarded before it runs: its first request is paused like any other,
        // and so are those of the frames and workers it starts. A dedicated
        // worker has no Fetch domain: its requests pass its frame's.
        if (!guarded.empty() && type != "worker") {
            const auto* waiting = field(params, "waitingForDebugger");
            send_guard(session, target, waiting && waiting->is_boolean() && waiting->get<bool>(),
                       info && type == "page" ? *info : nlohmann::json());
            return;
        }
        if (!guarded.empty()) side_command(session, "Target.setAutoAttach", auto_attach(kPageChildFilter));
        resume(session, info && type == "page" ? *info : nlohmann::json());
    }

    void resume(const std::string& session, const nlohmann::json& page_info) {
        const auto resumed = side_command(session, "Runtime.runIfWaitingForDebugger", nlohmann::json::object());
        if (page_info.is_object()) note_popup(page_info, resumed);
    }

    // Sends the session's guard; `held` says the target waits at its start for it.
    void send_guard(const std::string& session, const std::string& target, bool held, nlohmann::json page_info) {
        if (guarding.size() >= kMaxAttached && !guarding.contains(session)) return close_unguarded(target);
        auto& entry = guarding[session];
        entry.target = target;
        entry.deadline = Clock::now() + timeout;
        entry.held = entry.held || held;
        if (page_info.is_object()) entry.popup = std::move(page_info);
        entry.unanswered += 2;
        guard_commands.emplace(side_command(session, "Fetch.enable", fetch_patterns(guarded)), session);
        guard_commands.emplace(side_command(session, "Target.setAutoAttach", auto_attach(kPageChildFilter)), session);
    }

    void on_guard_reply(const std::string& session, bool failed) {
        const auto it = guarding.find(session);
        if (it == guarding.end()) return;
        if (failed) {
            const std::string target = it->second.target;
            guarding.erase(it);
            return close_unguarded(target);
        }
        if (--it->second.unanswered > 0) return;
        auto done = std::move(it->second);
        guarding.erase(it);
        if (done.held) resume(session, done.popup);
    }

    // A target whose guard failed or never answered must not run on unguarded.
    void close_unguarded(const std::string& target) {
        if (target.empty()) return;
        side_command("", "Target.closeTarget", {{"targetId", target}});
        // The next call replaces the page, as it would a crashed one.
        if (target == page_target) page_crash = "closed: its guard did not take";
    }

    void expire_guards() {
        const auto now = Clock::now();
        std::vector<std::string> late;
        for (const auto& [session, entry] : guarding)
            if (!entry.held && entry.deadline <= now) late.push_back(session);
        for (const auto& session : late) {
            const std::string target = guarding[session].target;
            guarding.erase(session);
            close_unguarded(target);
        }
    }

    // The earliest deadline of a running target's guard; the far future when none waits.
    Clock::time_point next_guard_deadline() const {
        auto next = Clock::time_point::max();
        for (const auto& [session, entry] : guarding)
            if (!entry.held) next = std::min(next, entry.deadline);
        return next;
    }

    // Whether a target that was running when it was guarded still waits for its answer.
    bool running_unguarded() const {
        return std::ranges::any_of(guarding, [](const auto& entry) { return !entry.second.held; });
    }

    // Handles what comes (events, replies nobody awaits) until `done` holds,
    // the deadline passes or a stop request comes.
    template <class Pred>
    Wait handle_until(Pred done, Clock::time_point deadline, const std::stop_token& stop) {
        for (;;) {
            while (!messages.empty()) {
                std::string text = std::move(messages.front());
                messages.pop_front();
                auto parsed = orvik::json::parse_strict(util::from_utf8_lossy(text), orvik::json::kOutsideText);
                if (parsed && !dispatch_event(*parsed)) on_side_reply(*parsed);
            }
            expire_guards();
            if (done()) return Wait::Done;
            if (ended) return Wait::TimedOut;
            const auto slice = std::min({deadline, next_guard_deadline(),
                                         dialogs.empty() ? deadline : Clock::now() + kDialogRetry});
            const auto wait = pump([&] { return !messages.empty() || ended; }, slice, stop);
            if (wait == Wait::Stopped) return wait;
            if (wait == Wait::TimedOut && Clock::now() >= deadline) return wait;
            for (const auto& [session, accept] : dialogs)
                if (wait == Wait::TimedOut) side_command(session, "Page.handleJavaScriptDialog", {{"accept", accept}});
        }
    }

    // A detached session's children go with it, told or not.
    void forget_session(const std::string& session) {
        if (session.empty()) return;
        dialogs.erase(session);
        attached.erase(session);
        guarding.erase(session);
        std::vector<std::string> children;
        for (const auto& [child, info] : attached)
            if (info.parent == session) children.push_back(child);
        for (const auto& child : children) forget_session(child);
    }

    std::string target_of(const std::string& session) const {
        if (session == page_session) return page_target;
        const auto it = attached.find(session);
        return it == attached.end() ? std::string() : it->second.target;
    }

    void on_frame_navigated(const std::string& session, const nlohmann::json& params) {
        if (page_target.empty() || target_of(session) != page_target) return;
        const auto* frame = field(params, "frame");
        // A stand-in for an event too large to read: the document is not known.
        if (!frame) {
            main_origin.reset();
            return;
        }
        if (!text_field(*frame, "parentId").empty()) return;
        auto origin = web::origin_of(text_field(*frame, "securityOrigin"));
        if (!origin) origin = web::origin_of(text_field(*frame, "url"));
        main_origin = std::move(origin);
    }

    // A request to a guarded origin passes when it is the model's own
    // navigation of the page, or when the page's main frame asks while its
    // document is of an approved origin; a frame, pop-up, shared or service
    // worker or any other document is refused. The browser reports a
    // dedicated worker's requests as its document's: the main frame's pass.
    void on_request_paused(const std::string& session, const nlohmann::json& params) {
        const std::string id = text_field(params, "requestId");
        if (id.empty()) return;
        const auto* request = field(params, "request");
        const auto origin = request ? web::origin_of(text_field(*request, "url")) : std::nullopt;
        const auto is_guarded = [&](const std::optional<web::Origin>& o) {
            return o && web::contains_destination(guarded, *o);
        };
        // Patterns cover a few spellings more than the origins: the rest go on.
        if (origin && !is_guarded(origin)) {
            side_command(session, "Fetch.continueRequest", {{"requestId", id}});
            return;
        }
        const bool main_frame = !page_target.empty() && target_of(session) == page_target &&
                                text_field(params, "frameId") == page_target;
        // While the model's navigation is under way, the page's document requests are its hops.
        const bool document = text_field(params, "resourceType") == "Document";
        const bool hop = own_navigation && document;
        // Any other navigation of the main frame may come from another document
        // (a pop-up moving its opener): it passes only as the approved page's own,
        // as its referrer says.
        const bool from_page = is_guarded(main_origin) &&
                               (!document || is_guarded(web::origin_of(referrer_of(request))));
        const bool allowed =
            origin && main_frame && (hop ? web::same_destination(*own_navigation, *origin) : from_page);
        if (allowed) {
            side_command(session, "Fetch.continueRequest", {{"requestId", id}});
            return;
        }
        side_command(session, "Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}});
        if (origin && report_refused) report_refused(*origin);
    }

    // Guards every target that exists before the origins are let through:
    // each page, frame and service worker confirms its Fetch patterns (and
    // attaches its children held) or is closed; a shared worker is closed,
    // since the browser answers its Fetch.enable and intercepts nothing.
    // Targets that start later are held until theirs answer.
    Result<void> guard(std::vector<web::Origin> origins, const std::stop_token& stop) {
        if (origins == guarded && guard_confirmed) return {};
        guarded = std::move(origins);
        guard_confirmed = false;
        if (guarded.empty()) {
            for (const auto& [session, info] : attached) side_command(session, "Fetch.disable", nlohmann::json::object());
            if (!page_session.empty()) side_command(page_session, "Fetch.disable", nlohmann::json::object());
            guard_confirmed = true;
            return {};
        }
        std::map<std::string, Attached> before = attached;
        if (!page_session.empty()) before.try_emplace(page_session, Attached{page_target, "", "page"});
        if (!attach_widened) {
            if (auto done = checked_call("", "Target.setAutoAttach", auto_attach(kBrowserWideFilter), stop); !done)
                return std::unexpected(done.error());
            attach_widened = true;
        }
        for (const auto& [session, info] : before) {
            if (!attached.contains(session) && session != page_session) continue;  // gone meanwhile
            if (info.type == "worker")
                side_command(session, "Target.setAutoAttach", auto_attach(kPageChildFilter));
            else
                send_guard(session, info.target, false, nlohmann::json());
        }
        if (auto waited = wait_for_running_guards(stop); !waited) return waited;
        auto targets = checked_call("", "Target.getTargets", nlohmann::json::object(), stop);
        if (!targets) return std::unexpected(targets.error());
        const auto* infos = field(*targets, "targetInfos");
        if (!infos || !infos->is_array()) return std::unexpected(browser_io_error("the browser listed no targets"));
        std::set<std::string> known;
        for (const auto& [session, info] : attached) known.insert(info.target);
        known.insert(page_target);
        for (const auto& info : *infos) {
            const std::string id = text_field(info, "targetId");
            const std::string type = text_field(info, "type");
            if (id.empty()) continue;
            if (type == "shared_worker") {
                // One closed as it attached may be listed still, and then be gone by now.
                if (auto closed = checked_call("", "Target.closeTarget", {{"targetId", id}}, stop);
                    !closed && checked_call("", "Target.getTargetInfo", {{"targetId", id}}, stop))
                    return std::unexpected(browser_io_error(fmt::format(
                        "a shared worker that was running could not be closed: {}", closed.error().display())));
                std::erase_if(guarding, [&](const auto& entry) { return entry.second.target == id; });
                continue;
            }
            if ((type != "page" && type != "iframe" && type != "service_worker") || known.contains(id)) continue;
            // Its attachment event guards it.
            if (auto done = checked_call("", "Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, stop); !done)
                close_unguarded(id);
        }
        auto waited = wait_for_running_guards(stop);
        guard_confirmed = static_cast<bool>(waited);
        return waited;
    }

    // Until every target that was running when guarded has confirmed or been closed.
    Result<void> wait_for_running_guards(const std::stop_token& stop) {
        const auto wait = handle_until([&] { return !running_unguarded(); }, Clock::now() + timeout, stop);
        if (wait == Wait::Stopped) return std::unexpected(AgentError::cancelled());
        if (ended) return std::unexpected(browser_io_error("CDP pipe closed"));
        // The guard deadlines have passed by now: what still waits is closed.
        for (auto it = guarding.begin(); it != guarding.end();) {
            if (it->second.held) {
                ++it;
                continue;
            }
            const std::string target = it->second.target;
            it = guarding.erase(it);
            close_unguarded(target);
        }
        return {};
    }

    // A page with an opener is a pop-up; past the first few each is closed
    // once the command `resumed` that lets it run is answered.
    void note_popup(const nlohmann::json& info, std::uint64_t resumed) {
        const std::string id = text_field(info, "targetId");
        if (id.empty() || text_field(info, "openerId").empty() || popups.contains(id)) return;
        if (popups.size() < kMaxPopups) {
            popups.insert(id);
            return;
        }
        // A browser that never answers must not make the list grow.
        if (close_when_running.size() >= kMaxAttached) close_when_running.erase(close_when_running.begin());
        close_when_running.emplace(resumed, id);
    }

    void note_context(const std::string& method, const nlohmann::json& params) {
        if (method == "Runtime.executionContextDestroyed") {
            if (const auto* id = field(params, "executionContextId"); id && id->is_number_integer())
                isolated_contexts.erase(id->get<std::int64_t>());
            return;
        }
        const auto* context = field(params, "context");
        if (!context) return;
        const auto* id = field(*context, "id");
        const auto* unique = field(*context, "uniqueId");
        const auto* aux = field(*context, "auxData");
        if (!id || !id->is_number_integer() || !unique || !unique->is_string() || !aux || !aux->is_object()) return;
        if (text_field(*aux, "type") != "isolated") return;
        // Worlds of documents long gone, should their events be missed, must not pile up.
        if (isolated_contexts.size() >= kMaxContexts) isolated_contexts.erase(isolated_contexts.begin());
        isolated_contexts.insert_or_assign(id->get<std::int64_t>(), unique->get<std::string>());
    }

    // Handles an event; false for a reply or anything else.
    bool dispatch_event(const nlohmann::json& message) {
        if (!message.is_object() || message.contains("id")) return false;
        const auto event = message.find("method");
        const auto params = message.find("params");
        if (event != message.end() && event->is_string())
            on_event(text_field(message, "sessionId"), event->get_ref<const std::string&>(),
                     params == message.end() ? nlohmann::json() : *params);
        return true;
    }

    void wake_idle_reader() const {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(idle_wake_write.get(), &byte, 1);
    }

    // Events a call left unread, and replies nobody awaits any more (dropped).
    void handle_left_messages() {
        while (!messages.empty() && callers.load() == 0) {
            std::string text = std::move(messages.front());
            messages.pop_front();
            auto parsed = orvik::json::parse_strict(util::from_utf8_lossy(text), orvik::json::kOutsideText);
            if (parsed && !dispatch_event(*parsed)) on_side_reply(*parsed);
        }
    }

    // Between calls: events are handled as they come. The pipe is polled
    // without the lock, so a call takes it at once.
    void idle_loop(std::stop_token stop) {
        std::stop_callback wake(stop, [this] { wake_idle_reader(); });
        while (!stop.stop_requested()) {
            bool reading = false, writing = false;
            int wait_ms = -1;
            {
                std::unique_lock lock(pipe);
                if (!idle.wait(lock, stop, [&] { return callers.load() == 0; })) return;
                flush();
                handle_left_messages();
                expire_guards();
                reading = !ended;
                writing = !outgoing.empty();
                if (const auto next = next_guard_deadline(); next != Clock::time_point::max())
                    wait_ms = int(std::clamp<long long>(
                        std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count(), 0, INT_MAX));
            }
            pollfd fds[3] = {{reading ? in.get() : -1, POLLIN, 0},
                             {idle_wake_read.get(), POLLIN, 0},
                             {writing ? out.get() : -1, POLLOUT, 0}};
            const int n = ::poll(fds, 3, wait_ms);
            if (n < 0 && errno != EINTR) return;
            if (n > 0 && fds[1].revents) {
                char drain[64];
                while (::read(idle_wake_read.get(), drain, sizeof drain) > 0) {
                }
            }
            std::unique_lock lock(pipe);
            // A call that started meanwhile reads what came.
            if (callers.load() != 0) continue;
            if (n > 0 && fds[0].revents) read_some();
            flush();
            handle_left_messages();
            expire_guards();
        }
    }

    // Waits for the reply to command `id`, handling events meanwhile.
    Result<nlohmann::json> await_reply(std::uint64_t id, std::string_view session, std::string_view method,
                                       Clock::time_point deadline, const std::stop_token& stop, Wait& wait) {
        wait = Wait::Done;
        for (;;) {
            // A crashed renderer never answers: the call ends now.
            if (page_crash && !session.empty() && session == page_session)
                return std::unexpected(browser_io_error("page crashed"));
            while (messages.empty()) {
                if (ended) {
                    return std::unexpected(
                        browser_io_error(fmt::format("CDP pipe ended before `{}` completed", method)));
                }
                const auto slice = dialogs.empty() ? deadline : std::min(deadline, Clock::now() + kDialogRetry);
                wait = pump([&] { return !messages.empty() || ended; }, slice, stop);
                if (wait == Wait::TimedOut && Clock::now() < deadline) {
                    for (const auto& [session, accept] : dialogs)
                        side_command(session, "Page.handleJavaScriptDialog", {{"accept", accept}});
                    continue;
                }
                if (wait != Wait::Done) return std::unexpected(browser_io_error("gave up"));
            }
            std::string text = std::move(messages.front());
            messages.pop_front();
            auto parsed = orvik::json::parse_strict(util::from_utf8_lossy(text), orvik::json::kOutsideText);
            if (!parsed)
                return std::unexpected(
                    browser_io_error(fmt::format("invalid CDP JSON response: {}", parsed.error().to_string())));
            nlohmann::json reply = std::move(*parsed);
            if (!reply.is_object()) continue;
            const auto reply_id = reply.find("id");
            if (reply_id == reply.end()) {
                dispatch_event(reply);
                continue;
            }
            if (!reply_id->is_number_integer()) continue;
            if (reply_id->is_number_unsigned() ? reply_id->get<std::uint64_t>() != id
                                               : reply_id->get<std::int64_t>() < 0 ||
                                                     static_cast<std::uint64_t>(reply_id->get<std::int64_t>()) != id) {
                on_side_reply(reply);
                continue;
            }
            if (const auto error = reply.find("error"); error != reply.end()) {
                return std::unexpected(browser_io_error(fmt::format(
                    "CDP `{}` failed: {}", method,
                    error->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
            }
            const auto result = reply.find("result");
            return result == reply.end() ? nlohmann::json() : std::move(*result);
        }
    }

    // One command on `session` ("" for the browser); `wait` says how a call that failed gave up.
    Result<nlohmann::json> call(std::string_view session, std::string_view method, const nlohmann::json& params,
                                std::chrono::milliseconds within, const std::stop_token& stop, Wait& wait) {
        const std::uint64_t id = next_id++;
        const auto deadline = Clock::now() + within;
        wait = Wait::Done;
        if (ended) return std::unexpected(browser_io_error("CDP pipe closed"));
        if (page_crash && !session.empty() && session == page_session)
            return std::unexpected(browser_io_error("page crashed"));
        if (!send(id, session, method, params, deadline, stop)) {
            wait = stop.stop_requested() ? Wait::Stopped : Wait::TimedOut;
            return std::unexpected(browser_io_error("gave up"));
        }
        wait = Wait::Done;
        if (write_error) {
            const int error = std::exchange(write_error, 0);
            return std::unexpected(browser_io_error(
                fmt::format("failed to send CDP command `{}`: {}", method, util::os_error_message(error))));
        }
        return await_reply(id, session, method, deadline, stop, wait);
    }

    Result<nlohmann::json> checked_call(std::string_view session, std::string_view method,
                                        const nlohmann::json& params, const std::stop_token& stop) {
        Wait wait = Wait::Done;
        auto result = call(session, method, params, timeout, stop, wait);
        if (wait == Wait::Stopped) return std::unexpected(AgentError::cancelled());
        if (wait == Wait::TimedOut)
            return std::unexpected(browser_io_error(fmt::format("timed out waiting for CDP `{}` response", method)));
        return result;
    }

    Result<void> open_page(const std::stop_token& stop) {
        auto created = checked_call("", "Target.createTarget", {{"url", "about:blank"}}, stop);
        if (!created) return std::unexpected(created.error());
        const std::string target = text_field(*created, "targetId");
        auto attached = checked_call("", "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, stop);
        if (!attached) return std::unexpected(attached.error());
        const std::string session = text_field(*attached, "sessionId");
        if (target.empty() || session.empty())
            return std::unexpected(browser_io_error("browser did not attach to its new page"));
        page_target = target;
        page_session = session;
        page_crash.reset();
        main_origin.reset();
        isolated_contexts.clear();
        for (const auto& [method, params] : page_setup) {
            if (auto done = checked_call(page_session, method, params, stop); !done) return std::unexpected(done.error());
        }
        if (!guarded.empty()) {
            if (auto done = checked_call(page_session, "Fetch.enable", fetch_patterns(guarded), stop); !done)
                return std::unexpected(done.error());
            side_command(page_session, "Target.setAutoAttach", auto_attach(kPageChildFilter));
        }
        return {};
    }

    // A page busy when a call gave up is stopped, so the next call is answered;
    // one that still does not answer is closed and a fresh one takes its place.
    // True when the page was replaced.
    bool recover_page(Wait how) {
        side_command(page_session, "Runtime.terminateExecution", nlohmann::json::object());
        // A page that was idle would lose its next script instead: this one takes that.
        if (how == Wait::Stopped) {
            side_command(page_session, "Runtime.evaluate", {{"expression", "0"}});
            return false;
        }
        const auto deadline = Clock::now() + std::min<std::chrono::milliseconds>(kRecoveryWait, timeout);
        const auto left = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()); };
        Wait wait = Wait::Done;
        const auto probe = call(page_session, "Runtime.evaluate", {{"expression", "0"}}, left(), {}, wait);
        // The probe took the stop itself: no script held the call, so the page
        // must show that its tasks still run (a page held at a pause runs none).
        if (wait == Wait::Done && !probe && probe.error().display().find(kTerminated) != std::string::npos)
            call(page_session, "Runtime.evaluate", {{"expression", kTaskProbe}, {"awaitPromise", true}}, left(), {},
                 wait);
        if (wait == Wait::Done || ended) return false;
        return replace_page();
    }

    bool replace_page() {
        side_command("", "Target.closeTarget", {{"targetId", page_target}});
        dialogs.erase(page_session);
        return static_cast<bool>(open_page({}));
    }
};

namespace {

// A call's hold on the pipe: the idle reader waits until the call is done.
class PipeHold {
public:
    explicit PipeHold(const CdpClient::Impl& m) : m_(m) {
        ++m_.callers;
        lock_ = std::unique_lock(m_.pipe);
    }
    ~PipeHold() {
        lock_.unlock();
        --m_.callers;
        m_.idle.notify_all();
    }
    PipeHold(const PipeHold&) = delete;
    PipeHold& operator=(const PipeHold&) = delete;

private:
    const CdpClient::Impl& m_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace

CdpClient::CdpClient(util::UniqueFd to_browser, util::UniqueFd from_browser) : impl_(std::make_unique<Impl>()) {
    impl_->out = std::move(to_browser);
    impl_->in = std::move(from_browser);
    set_nonblocking(impl_->out.get());
    set_nonblocking(impl_->in.get());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        impl_->wake_read = util::UniqueFd(fds[0]);
        impl_->wake_write = util::UniqueFd(fds[1]);
    }
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        impl_->idle_wake_read = util::UniqueFd(fds[0]);
        impl_->idle_wake_write = util::UniqueFd(fds[1]);
        impl_->idle_reader = std::jthread([m = impl_.get()](std::stop_token stop) { m->idle_loop(stop); });
    }
}
CdpClient::CdpClient(CdpClient&&) noexcept = default;
CdpClient& CdpClient::operator=(CdpClient&& other) noexcept {
    if (this != &other) {
        stop_idle_reader();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
CdpClient::~CdpClient() { stop_idle_reader(); }

void CdpClient::stop_idle_reader() noexcept {
    // Before the descriptors close: the reader polls them.
    if (impl_ && impl_->idle_reader.joinable()) {
        impl_->idle_reader.request_stop();
        impl_->idle_reader.join();
    }
}

std::uint64_t CdpClient::next_id() const noexcept {
    PipeHold hold(*impl_);
    return impl_->next_id;
}
void CdpClient::set_call_timeout(std::chrono::milliseconds timeout) noexcept {
    PipeHold hold(*impl_);
    impl_->timeout = timeout;
}
bool CdpClient::ended() const noexcept {
    PipeHold hold(*impl_);
    return impl_->ended;
}
// Only calls change it, and they run on the thread that asks.
const std::string& CdpClient::page_target() const noexcept { return impl_->page_target; }

Result<void> CdpClient::open_page(Setup setup, std::stop_token stop) {
    PipeHold hold(*impl_);
    impl_->page_setup = std::move(setup);
    return impl_->open_page(stop);
}

std::optional<std::string> CdpClient::isolated_context(std::int64_t id) const {
    PipeHold hold(*impl_);
    const auto it = impl_->isolated_contexts.find(id);
    if (it == impl_->isolated_contexts.end()) return std::nullopt;
    return it->second;
}

Result<void> CdpClient::guard_origins(std::vector<web::Origin> origins, std::stop_token stop) {
    PipeHold hold(*impl_);
    return impl_->guard(std::move(origins), stop);
}
void CdpClient::set_own_navigation(std::optional<web::Origin> origin) {
    PipeHold hold(*impl_);
    impl_->own_navigation = std::move(origin);
}
void CdpClient::on_refused(std::function<void(const web::Origin&)> report) {
    PipeHold hold(*impl_);
    impl_->report_refused = std::move(report);
}

std::shared_ptr<const OpenTargets> CdpClient::open_targets() const { return impl_->targets; }

void OpenTargets::set(const std::string& id, std::string type, std::string url) {
    if (id.empty()) return;
    std::lock_guard lock(mutex_);
    // Targets whose end was never reported must not pile up.
    if (targets_.size() >= kMaxAttached && !targets_.contains(id)) return;
    targets_.insert_or_assign(id, std::pair{std::move(type), std::move(url)});
}

void OpenTargets::erase(const std::string& id) {
    std::lock_guard lock(mutex_);
    targets_.erase(id);
}

std::vector<std::pair<web::Origin, std::vector<std::string>>> OpenTargets::other_sites(const web::Origin& origin) const {
    // In the order the question names them.
    static const std::pair<std::string_view, std::string_view> kKinds[] = {{"page", "a page"},
                                                                           {"iframe", "a frame"},
                                                                           {"worker", "a worker"},
                                                                           {"shared_worker", "a shared worker"},
                                                                           {"service_worker", "a service worker"}};
    std::vector<std::pair<web::Origin, std::vector<std::string>>> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, target] : targets_) {
        const auto kind = std::ranges::find(kKinds, target.first, &std::pair<std::string_view, std::string_view>::first);
        if (kind == std::end(kKinds)) continue;
        std::string_view url = target.second;
        if (url.starts_with("blob:")) url.remove_prefix(5);
        const auto site = web::origin_of(url);
        if (!site || (site->scheme != "http" && site->scheme != "https") || web::same_destination(*site, origin)) continue;
        auto it = std::ranges::find(out, *site, &std::pair<web::Origin, std::vector<std::string>>::first);
        if (it == out.end()) it = out.insert(out.end(), {*site, {}});
        if (std::ranges::find(it->second, kind->second) == it->second.end()) it->second.emplace_back(kind->second);
    }
    const auto rank = [](const std::string& text) {
        return std::ranges::find(kKinds, text, &std::pair<std::string_view, std::string_view>::second) - kKinds;
    };
    for (auto& [site, kinds] : out) std::ranges::sort(kinds, {}, rank);
    return out;
}

bool CdpClient::is_live_context(std::string_view unique_id) const {
    PipeHold hold(*impl_);
    for (const auto& [id, unique] : impl_->isolated_contexts)
        if (unique == unique_id) return true;
    return false;
}

Result<nlohmann::json> cdp_call(CdpClient& client, std::string_view method, const nlohmann::json& params,
                                std::stop_token stop) {
    auto& m = *client.impl_;
    PipeHold hold(m);
    Wait wait = Wait::Done;
    auto result = m.call(m.page_session, method, params, m.timeout, stop, wait);
    if (m.page_crash) {
        std::string status = std::move(*m.page_crash);
        m.page_crash.reset();
        const bool replaced = m.replace_page();
        return std::unexpected(browser_io_error(fmt::format(
            "the page's renderer ended ({}) while waiting for CDP `{}` response{}", status.empty() ? "crashed" : status,
            method, replaced ? "; the page was replaced by a blank one" : "")));
    }
    if (wait == Wait::Done) return result;
    const bool replaced = m.recover_page(wait);
    if (wait == Wait::Stopped) return std::unexpected(AgentError::cancelled());
    return std::unexpected(browser_io_error(
        fmt::format("timed out waiting for CDP `{}` response{}", method,
                    replaced ? "; the page stayed busy and was replaced by a blank one" : "")));
}

Result<nlohmann::json> cdp_browser_call(CdpClient& client, std::string_view method, const nlohmann::json& params,
                                        std::stop_token stop) {
    PipeHold hold(*client.impl_);
    return client.impl_->checked_call("", method, params, stop);
}

}  // namespace orvik::browser
