// Defaults of the tool contract and the progress helpers.
#include "tool/tool.hpp"

#include "tool/guidance.hpp"

namespace orvik::tool {

// Supplies what a tool gets without overriding anything, along with the conversation snapshot,
// permission decisions and progress reports. A snapshot built on a live history copies it at the
// first get() and serves that copy from then on. end() cuts the link to the live history, so the
// owner must call it before changing or destroying those messages.
ConversationSnapshot::ConversationSnapshot(const std::vector<Message>& live) : live_(&live) {}

// Starts with the copy in place and no live history, so end() changes nothing for it.
ConversationSnapshot::ConversationSnapshot(std::vector<Message>&& owned)
    : copy_(std::make_shared<const std::vector<Message>>(std::move(owned))) {}

std::shared_ptr<const std::vector<Message>> ConversationSnapshot::get() const {
    std::lock_guard lock(mutex_);
    // Made under the lock, so simultaneous callers share one copy and end() waits for a copy in
    // progress.
    if (!copy_ && live_) copy_ = std::make_shared<const std::vector<Message>>(*live_);
    return copy_;
}

void ConversationSnapshot::end() {
    std::lock_guard lock(mutex_);
    live_ = nullptr;
}

PermissionDecision::PermissionDecision(Kind k) : kind(std::move(k)) {}
PermissionDecision::PermissionDecision(const PermissionDecision&) = default;
PermissionDecision::PermissionDecision(PermissionDecision&&) noexcept = default;
PermissionDecision& PermissionDecision::operator=(const PermissionDecision&) = default;
PermissionDecision& PermissionDecision::operator=(PermissionDecision&&) noexcept = default;
PermissionDecision::~PermissionDecision() = default;

PermissionDecision PermissionDecision::allow() { return PermissionDecision(Allow{}); }
PermissionDecision PermissionDecision::deny(std::string reason) { return PermissionDecision(Deny{std::move(reason)}); }
// Leaves `past_policy` false; a caller that needs it sets it on the result.
PermissionDecision PermissionDecision::ask(std::string reason) { return PermissionDecision(Ask{std::move(reason)}); }
bool PermissionDecision::operator==(const PermissionDecision&) const = default;

ProgressSender::ProgressSender(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

// Calls the sink on the caller's thread without a lock. An exception leaving this noexcept
// function would terminate the program, so all are swallowed, including the one an empty
// std::function throws.
void ProgressSender::send(ToolProgressUpdate update) const noexcept {
    try {
        (*sink_)(std::move(update));
    } catch (...) {
        // A report must never break the tool that makes it.
    }
}

Result<void> Tool::validate(const nlohmann::json&, const ToolContext&) const { return {}; }

Result<PermissionDecision> Tool::check_permission(const nlohmann::json&, const ToolContext&) const {
    return PermissionDecision::allow();
}

PermissionDecision Tool::review_rule_decision(PermissionDecision ruled, const nlohmann::json&,
                                              const ToolContext&) const {
    return ruled;
}

bool Tool::is_concurrency_safe(const nlohmann::json&) const { return false; }

// The definition is a temporary, so the view returned must not point into the name passed here.
std::optional<std::string_view> Tool::prompt_guidance() const { return builtin_guidance(definition().name); }

std::vector<std::string_view> Tool::aliases() const { return builtin_aliases(definition().name); }

void report_browser_progress(const ToolContext& context, std::string_view message, nlohmann::json data) {
    if (!context.progress) return;
    context.progress->send(ToolProgressUpdate{std::string(message), std::nullopt, std::move(data)});
}

}  // namespace orvik::tool
