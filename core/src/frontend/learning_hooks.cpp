// The four learning hooks and the runners' event walk over them.
#include "frontend/learning_hooks.hpp"

#include <fmt/format.h>

#include "executor/summary.hpp"
#include "frontend/memory_runtime.hpp"
#include "sanitize/sanitize.hpp"
#include "sanitize/word_gate.hpp"
#include "trace/trace.hpp"
#include "util/unicode.hpp"

namespace orvik::frontend {

namespace {

constexpr std::string_view kTarget = "orvik_agent::frontend::memory_runtime";
constexpr std::string_view kReportSeparator = "\n\n---\n\n";

memory::MemoryEntry learned(std::string name, std::string description, memory::MemoryCategory category,
                            std::vector<std::string> tags, std::string confidence, std::string body) {
    memory::MemoryEntry e;
    e.name = std::move(name);
    e.description = std::move(description);
    e.category = category;
    e.tags = std::move(tags);
    e.created = e.updated = memory::unix_timestamp_string();
    e.confidence = std::move(confidence);
    e.body = std::move(body);
    return e;
}

// Runs one hook's job; a job that throws is a warning, never the runner's failure.
template <class Job>
void run_job(std::string_view hook, Job&& job) {
    try {
        job();
    } catch (const std::exception& e) {
        trace::warn(kTarget, fmt::format("{}: running the blocking memory job failed: {}", hook, e.what()));
    }
}

// The newest `limit` reports of a body whose reports are joined by the merge separator.
std::optional<std::string> newest_reports(std::string_view body, std::size_t limit) {
    std::vector<std::string_view> reports;
    for (std::size_t pos = 0;;) {
        const auto at = body.find(kReportSeparator, pos);
        reports.push_back(body.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) break;
        pos = at + kReportSeparator.size();
    }
    if (reports.size() <= limit) return std::nullopt;
    std::string kept;
    for (std::size_t i = reports.size() - limit; i < reports.size(); ++i) {
        if (!kept.empty()) kept += kReportSeparator;
        kept += reports[i];
    }
    return kept;
}

// A text is learned only when the sanitiser masks nothing in it and no value
// standing where a secret would (beside a word that says secret, after a
// secret-taking option) fails the word gate: a password the rules miss is
// still not kept.
std::optional<std::string> learnable(std::string_view text, const Secrets& secrets) {
    auto safe = sanitize::redact_secrets(text, secrets);
    if (sanitize::masked_a_secret(text, safe) || safe.find("<SECRET>") != std::string::npos ||
        safe.find("<ENV_VALUE>") != std::string::npos || sanitize::holds_ungated_secret_value(safe))
        return std::nullopt;
    return safe;
}

// The JSON value with its decoded strings redacted, before it is written out.
nlohmann::json redacted(const nlohmann::json& value, const Secrets& secrets) {
    return sanitize::sanitize_json(value,
                                      [&](std::string_view text) { return sanitize::redact_secrets(text, secrets); });
}

}  // namespace

void record_user_preference(memory::MemoryStore& store, std::string_view text, const Secrets& secrets) {
    const auto trimmed = util::trim_white_space(text);
    if (trimmed.empty() || !has_preference_cue(trimmed)) return;
    // A preference that holds a secret is not learned at all, not even redacted.
    const auto safe = learnable(trimmed, secrets);
    if (!safe) return;
    run_job("record_user_preference", [&] {
        record_memory(store, learned("preference-" + fnv1a64_hex(*safe), "User preference", memory::MemoryCategory::Fact,
                                     {"auto-learned", "preference"}, "high", *safe));
    });
}

void record_successful_tool(memory::MemoryStore& store, const std::optional<std::string>& detail,
                            std::string_view tool_name, std::string_view tool_call_id, const Secrets& secrets) {
    if (!detail || util::trim_white_space(*detail).empty()) return;
    const auto lower = util::to_lower(tool_name);
    const bool shell = lower == "shell" || lower == "bash";
    if (!shell && lower != "write" && lower != "edit") return;
    // The detail comes redacted from the call's arguments: a secret masked there
    // means the command took one, and a command holding a secret is not learned.
    const auto learned_detail = learnable(*detail, secrets);
    if (!learned_detail) return;
    const auto& safe = *learned_detail;
    run_job("record_successful_tool", [&] {
        record_memory(
            store,
            learned(fmt::format("tool-{}-{}", lower, fnv1a64_hex(tool_call_id)),
                    fmt::format("Successful {} usage: {}", tool_name, safe),
                    shell ? memory::MemoryCategory::Command : memory::MemoryCategory::Workflow, {"auto-learned", lower},
                    "medium", fmt::format("Tool `{}` completed successfully.\n\nDetail: `{}`", tool_name, safe)));
    });
}

void record_tool_error(memory::MemoryStore& store, const std::optional<std::string>& detail, const ToolResult& block,
                       const Secrets& secrets) {
    run_job("record_tool_error", [&] {
        // The name of a call that named no tool is the model's text too.
        const auto name = sanitize::redact_secrets(block.name, secrets);
        const auto shown = sanitize::redact_secrets(detail && !detail->empty() ? *detail : block.name, secrets);
        const auto payload = error_payload_text(redacted(block.content, secrets));
        const auto entry = learned(
            "tool-error-" + fnv1a64_hex(block.tool_call_id), fmt::format("Tool execution failed: {}", name),
            memory::MemoryCategory::Fact, {"tool-error", "auto-feedback", util::to_lower(name)}, "high",
            fmt::format("Tool `{}` execution failed.\n\nDetail: `{}`\n\nError payload:\n```json\n{}\n```\n\n"
                        "This is execution context for future runs, not a bug-fix task.",
                        name, shown, payload));
        // Failures of one tool gather in one entry; only the newest reports stay.
        auto stored = store.with_index(memory::MemoryStore::Access::Write,
                                       [&](memory::MemoryIndex& index) -> std::expected<void, std::string> {
                                           auto outcome = index.upsert(entry);
                                           if (!outcome) return std::unexpected(outcome.error());
                                           auto merged = index.get(outcome->name);
                                           if (!merged) return {};
                                           auto kept = newest_reports(merged->body, kMaxToolErrorReports);
                                           if (!kept) return {};
                                           merged->body = std::move(*kept);
                                           return index.save(*merged);
                                       });
        if (!stored) trace::warn(kTarget, fmt::format("failed to write memory: {}", stored.error()));
    });
}

void record_subagent_learning(memory::MemoryStore& store, const ToolResult& block, const Secrets& secrets) {
    if (block.is_error || !is_subagent_result(block)) return;
    const auto final_text = block.content.find("final_text");
    if (final_text == block.content.end() || !final_text->is_string()) return;
    auto learning = extract_reusable_learning(final_text->get_ref<const std::string&>());
    if (!learning) return;
    auto text_member = [&](const char* key, std::string_view fallback) {
        const auto found = block.content.find(key);
        return found != block.content.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
    };
    const auto agent_type = sanitize::redact_secrets(text_member("agent_type", "subagent"), secrets);
    const auto task = sanitize::redact_secrets(text_member("description", "delegated task"), secrets);
    // A learning that holds a secret is not kept, as a preference is not.
    const auto kept = learnable(*learning, secrets);
    if (!kept) return;
    run_job("record_subagent_learning", [&] {
        const auto& safe = *kept;
        record_memory(store, learned("subagent-learning-" + fnv1a64_hex(fmt::format("{}:{}", block.tool_call_id, safe)),
                                     fmt::format("Subagent learning from {}: {}", agent_type, task),
                                     memory::MemoryCategory::Workflow,
                                     {"auto-learned", "subagent", util::to_lower(agent_type)}, "medium", safe));
    });
}

TurnLearner::TurnLearner(memory::MemoryStorePtr store, const std::vector<std::string>& configured_secrets)
    : store_(std::move(store)), secrets_(sanitize::known_secrets(configured_secrets)) {}

void TurnLearner::before_turn(std::string_view input) {
    details_.clear();
    if (store_) record_user_preference(*store_, input, secrets_);
}

std::optional<std::string> TurnLearner::detail_of(const std::string& tool_call_id) const {
    auto found = details_.find(tool_call_id);
    return found == details_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void TurnLearner::on_event(const runtime::TurnEvent& event) {
    namespace ev = runtime::event;
    // A call's detail is built again from its redacted arguments: the event's
    // own detail is cut for display, and a cut can split a secret.
    if (const auto* reply = std::get_if<ev::Assistant>(&event)) {
        for (const auto& block : reply->message.get().blocks)
            if (const auto* call = std::get_if<ToolCall>(&block))
                details_.insert_or_assign(call->id,
                                          executor::summarize_tool_arguments(call->name, redacted(call->arguments, secrets_)));
        return;
    }
    if (const auto* call = std::get_if<ev::ToolCall>(&event)) {
        // A call the reply did not carry: its detail redacted as it stands.
        details_.try_emplace(call->tool_call_id, sanitize::redact_secrets(call->detail, secrets_));
        return;
    }
    if (!store_) return;
    if (const auto* done = std::get_if<ev::ToolCompleted>(&event)) {
        if (!done->is_error)
            record_successful_tool(*store_, detail_of(done->tool_call_id), done->name, done->tool_call_id, secrets_);
    } else if (const auto* result = std::get_if<ev::ToolResult>(&event)) {
        for (const auto& block : result->message.blocks) {
            const auto* tool_result = std::get_if<ToolResult>(&block);
            if (!tool_result) continue;
            record_subagent_learning(*store_, *tool_result, secrets_);
            if (tool_result->is_error)
                record_tool_error(*store_, detail_of(tool_result->tool_call_id), *tool_result, secrets_);
        }
    }
}

}  // namespace orvik::frontend
