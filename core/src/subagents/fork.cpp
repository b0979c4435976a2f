// Fork lenses: the entries, the shared conversation context, one model call per lens and the results in lens order.
#include "subagents/fork.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "async/task_set.hpp"
#include "runtime/child_usage.hpp"
#include "json/strict_reader.hpp"
#include "util/ascii.hpp"
#include "util/truncate.hpp"

namespace orvik::subagents {

namespace {

constexpr std::size_t kContextMessages = 6;
// Counted in characters, not bytes: 2000 two-byte letters take 4000 bytes.
constexpr std::size_t kContextLineChars = 2000;

// The pointer refers into `object` and is good only while that value lives unchanged. A missing
// key and a value of another type both give null.
const std::string* string_at(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// An empty `allowed` means no restriction. Names must match exactly, and allowed names that the
// registry lacks are ignored.
std::vector<ToolDefinition> offered_tools(const tool::ToolRegistry& tools, const std::vector<std::string>& allowed) {
    auto definitions = tools.definitions();
    // Sorting gives requests the same tool order whatever order the registry returns.
    std::ranges::stable_sort(definitions, {}, &ToolDefinition::name);
    if (allowed.empty()) return definitions;
    std::erase_if(definitions,
                  [&](const ToolDefinition& d) { return std::ranges::find(allowed, d.name) == allowed.end(); });
    return definitions;
}

}  // namespace

std::optional<ForkLens> ForkLens::from_json(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto* lens = string_at(entry, "lens");
    const auto* system_prompt = string_at(entry, "system_prompt");
    const auto* task = string_at(entry, "task");
    if (!lens || !system_prompt || !task) return std::nullopt;
    ForkLens result{*lens, *system_prompt, *task, entry.contains("output_schema"), {}};
    // A value that is not an array is ignored, and so are items that are not strings. The list can
    // thus end up empty, which offers every tool: [1, 2] has the same effect as no list.
    if (auto tools = entry.find("allowed_tools"); tools != entry.end() && tools->is_array()) {
        for (const auto& name : *tools)
            if (name.is_string()) result.allowed_tools.push_back(name.get<std::string>());
    }
    return result;
}

// Unusable entries are skipped without an error, so positions here can differ from those in
// `entries`.
std::vector<ForkLens> collect_fork_lenses(const nlohmann::json::array_t& entries) {
    std::vector<ForkLens> lenses;
    for (const auto& entry : entries)
        if (auto lens = ForkLens::from_json(entry)) lenses.push_back(std::move(*lens));
    return lenses;
}

std::string fork_conversation_context(const std::vector<Message>& history) {
    if (history.empty()) return {};
    std::string context = "## Recent Conversation";
    // With ten messages this starts at index 4, with three at 0; the min keeps the unsigned
    // subtraction from wrapping.
    const std::size_t first = history.size() - std::min(history.size(), kContextMessages);
    for (std::size_t i = first; i < history.size(); ++i) {
        const std::string text = history[i].text();
        // A message without text still uses up one of the six places, so fewer lines can come out,
        // or the heading alone.
        if (text.empty()) continue;
        context += fmt::format("\n[{}]: {}", util::ascii_lower(role_name(history[i].role)),
                               util::truncate_chars(text, kContextLineChars));
    }
    return context;
}

LensOutcome run_fork_lens(const ForkContext& context, const ForkLens& lens) {
    // Stands in for a null history, which is then treated like an empty one.
    static const std::vector<Message> kNoHistory;
    const std::string conversation = fork_conversation_context(context.history ? *context.history : kNoHistory);
    provider::ChatRequest request;
    // The lens's prompt travels as a system message, not in the request's separate prompt field.
    request.messages = {Message::system(lens.system_prompt),
                        Message::user(fmt::format("## Context\n\n{}\n\n## Task\n\n{}", conversation, lens.task))};
    request.tools = offered_tools(context.tools, lens.allowed_tools);

    // Only a starting value: the try block either replaces it or leaves through the catch.
    Result<provider::ChatResponse> reply = std::unexpected(AgentError::cancelled());
    try {
        reply = context.provider->complete(std::move(request), context.stop);
    } catch (...) {
        // Nothing may escape into the task set, so an exception costs this lens its result and
        // leaves the others alone.
        return {LensOutcome::Failed{}};
    }
    if (!reply) return {LensOutcome::Failed{}};
    // Counted before the text is examined, so a reply that does not parse is still paid for.
    if (reply->usage && context.usage) context.usage->add(reply->model, *reply->usage);
    std::string text = reply->message.text();
    if (lens.has_output_schema) {
        // The whole text has to be JSON. A fenced block such as ```json fails the parse and falls
        // through to plain text.
        if (auto value = orvik::json::parse_strict(text, orvik::json::kOutsideText))
            return {LensOutcome::Structured{std::move(*value)}};
    }
    return {LensOutcome::Plain{std::move(text)}};
}

std::vector<LensOutcome> run_forked_subagents(const ForkContext& context, const std::vector<ForkLens>& lenses) {
    // Sized before any job starts, so each job writes its own element without a lock or
    // reallocation. A lens whose job never runs keeps the Failed it starts with.
    std::vector<LensOutcome> outcomes(lenses.size(), LensOutcome{LensOutcome::Failed{}});
    {
        // The set starts jobs in spawn order as earlier ones finish: the four-permit semaphore.
        async::TaskSet runs(kMaxParallelLenses, context.stop);
        for (std::size_t i = 0; i < lenses.size(); ++i) {
            // The index is captured by value because the loop moves on; the references hold
            // because the join comes before this function returns.
            runs.spawn([&, i](std::stop_token) { outcomes[i] = run_fork_lens(context, lenses[i]); });
        }
        runs.join();
    }
    return outcomes;
}

std::vector<nlohmann::json> collect_fork_results(const std::vector<LensOutcome>& outcomes) {
    std::vector<nlohmann::json> results;
    results.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        if (const auto* plain = std::get_if<LensOutcome::Plain>(&outcome.kind)) {
            results.push_back({{"text", plain->text}});
        } else if (const auto* structured = std::get_if<LensOutcome::Structured>(&outcome.kind)) {
            // The text is the parsed value written compactly, not the model's own spelling. The
            // replace handler substitutes invalid UTF-8, where the default would throw.
            results.push_back({{"structured", structured->value},
                               {"text", structured->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
        } else {
            results.push_back({{"error", "lens execution failed"}});
        }
    }
    return results;
}

}  // namespace orvik::subagents
