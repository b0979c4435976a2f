// Framing and bounding of the DevTools messages as they are read.
#include "browser/cdp_reader.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <span>

namespace orvik::browser {
namespace {

// Enough to hold the leading key and a method name.
constexpr std::size_t kHeadBytes = 256;
// What a dropped event with a stand-in keeps of its start and of its end.
constexpr std::size_t kKeptHead = 4096;
constexpr std::size_t kKeptTail = 1024;

// The events the client acts on; every other event is dropped unread.
constexpr std::string_view kKeptEvents[] = {"Page.javascriptDialogOpening",
                                            "Page.javascriptDialogClosed",
                                            "Page.frameNavigated",
                                            "Runtime.executionContextsCleared",
                                            "Runtime.executionContextCreated",
                                            "Runtime.executionContextDestroyed",
                                            "Target.attachedToTarget",
                                            "Target.detachedFromTarget",
                                            "Target.targetCreated",
                                            "Target.targetInfoChanged",
                                            "Target.targetDestroyed",
                                            "Target.targetCrashed",
                                            "Fetch.requestPaused"};
// Those that would leave a dialog open, a request paused or a frame's origin stale when dropped.
constexpr std::string_view kStoodIn[] = {"Page.javascriptDialogOpening", "Fetch.requestPaused", "Page.frameNavigated"};

bool listed(std::span<const std::string_view> list, std::string_view method) {
    return std::find(list.begin(), list.end(), method) != list.end();
}

enum class Leading { Unknown, Reply, Event };

// What the message's first key says; Unknown while too little of it has arrived.
Leading leading_key(std::string_view text, std::string& method) {
    std::size_t at = 0;
    const auto blanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
    };
    const auto quoted = [&](std::string& out) {
        if (at >= text.size()) return false;
        if (text[at] != '"') return true;  // not a name: out stays empty
        const auto end = text.find('"', at + 1);
        if (end == std::string_view::npos) return false;
        out.assign(text.substr(at + 1, end - at - 1));
        at = end + 1;
        return true;
    };
    blanks();
    if (at >= text.size()) return Leading::Unknown;
    if (text[at] != '{') return Leading::Reply;
    ++at;
    blanks();
    std::string key;
    if (!quoted(key)) return Leading::Unknown;
    if (key != "method") return Leading::Reply;
    blanks();
    if (at >= text.size()) return Leading::Unknown;
    if (text[at] != ':') return Leading::Reply;
    ++at;
    blanks();
    if (!quoted(method)) return Leading::Unknown;
    return Leading::Event;
}

// The value of the last `"key":"…"` in `text`, when it is a plain id.
std::string id_after(std::string_view text, std::string_view key, bool last) {
    const std::string marker = "\"" + std::string(key) + "\":\"";
    const auto at = last ? text.rfind(marker) : text.find(marker);
    if (at == std::string_view::npos) return {};
    std::string id;
    for (std::size_t i = at + marker.size(); i < text.size() && text[i] != '"' && id.size() < 128; ++i) {
        const char c = text[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return {};
        id.push_back(c);
    }
    return id;
}

}  // namespace

void CdpReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        take(bytes.substr(0, end));
        if (end == std::string_view::npos) return;
        end_message();
        bytes.remove_prefix(end + 1);
    }
}

void CdpReader::take(std::string_view piece) {
    if (state_ == State::Dropped) {
        if (!stand_in_) return;
        tail_.append(piece);
        if (tail_.size() > 2 * kKeptTail) tail_.erase(0, tail_.size() - kKeptTail);
        return;
    }
    incoming_.append(piece);
    high_water_ = std::max(high_water_, incoming_.size());
    if (state_ == State::Head) classify(false);
    if (state_ == State::Kept && incoming_.size() > limit_) drop_rest();
}

void CdpReader::classify(bool whole) {
    std::string method;
    auto kind = leading_key(incoming_, method);
    if (kind == Leading::Unknown) {
        if (!whole && incoming_.size() < kHeadBytes) return;
        kind = Leading::Reply;  // let the JSON reader judge it
    }
    method_ = std::move(method);
    if (kind == Leading::Reply) {
        state_ = State::Kept;
        limit_ = kReplyLimit;
        return;
    }
    if (!listed(kKeptEvents, method_)) {
        state_ = State::Dropped;
        stand_in_ = false;
        incoming_.clear();
        return;
    }
    state_ = State::Kept;
    limit_ = kEventLimit;
}

void CdpReader::drop_rest() {
    state_ = State::Dropped;
    stand_in_ = listed(kStoodIn, method_);
    if (!stand_in_) {
        incoming_.clear();
        return;
    }
    tail_ = incoming_.substr(incoming_.size() - std::min(incoming_.size(), kKeptTail));
    incoming_.resize(std::min(incoming_.size(), kKeptHead));
}

void CdpReader::end_message() {
    if (state_ == State::Head) classify(true);
    if (state_ == State::Kept) {
        messages_.push_back(std::exchange(incoming_, {}));
    } else if (stand_in_) {
        // A stand-in names what the answer needs; the client refuses a paused
        // request it cannot see, dismisses such a dialog and forgets the frame's origin.
        nlohmann::json params = nlohmann::json::object();
        if (method_ == "Fetch.requestPaused") params["requestId"] = id_after(incoming_, "requestId", false);
        if (method_ == "Page.javascriptDialogOpening") {
            const auto type = tail_.rfind("\"type\":\"beforeunload\"") != std::string::npos ? "beforeunload" : "alert";
            params["type"] = type;
        }
        nlohmann::json stand_in = {{"method", method_}, {"params", std::move(params)}, {"orvik_cut", true}};
        if (auto session = id_after(tail_, "sessionId", true); !session.empty()) stand_in["sessionId"] = session;
        messages_.push_back(stand_in.dump());
    }
    incoming_.clear();
    tail_.clear();
    method_.clear();
    state_ = State::Head;
    limit_ = kReplyLimit;
    stand_in_ = false;
}

}  // namespace orvik::browser
