// Chat-API streamed bodies for tests.
#include "support/sse_script.hpp"

namespace orvik::test::sse {
namespace {

nlohmann::json base_chunk(std::string_view model) {
    return {{"id", "chatcmpl-test"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", model},
            {"system_fingerprint", "fp_test"}};
}

nlohmann::json delta_chunk(nlohmann::json delta, std::string_view model) {
    nlohmann::json c = base_chunk(model);
    c["choices"] = nlohmann::json::array(
        {{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", nullptr}}});
    return c;
}

}  // namespace

nlohmann::json text_chunk(std::string_view text, std::string_view model) {
    return delta_chunk({{"content", text}}, model);
}

nlohmann::json reasoning_chunk(std::string_view text, std::string_view model) {
    return delta_chunk({{"content", nullptr}, {"reasoning_content", text}}, model);
}

nlohmann::json tool_call_chunk(std::int64_t index, std::optional<std::string> id, std::optional<std::string> name,
                               std::optional<std::string> arguments) {
    nlohmann::json call = {{"index", index}};
    if (id) call["id"] = *id, call["type"] = "function";
    nlohmann::json function = nlohmann::json::object();
    if (name) function["name"] = *name;
    if (arguments) function["arguments"] = *arguments;
    if (name || arguments) call["function"] = function;
    return delta_chunk({{"tool_calls", nlohmann::json::array({call})}}, kModel);
}

nlohmann::json finish_chunk(std::optional<std::string> reason) {
    nlohmann::json c = delta_chunk(nlohmann::json::object(), kModel);
    c["choices"][0]["finish_reason"] = reason ? nlohmann::json(*reason) : nlohmann::json(nullptr);
    return c;
}

nlohmann::json usage_chunk(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                           std::optional<std::uint64_t> total_tokens) {
    nlohmann::json c = base_chunk(kModel);
    c["choices"] = nlohmann::json::array();
    c["usage"] = {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}};
    if (total_tokens) c["usage"]["total_tokens"] = *total_tokens;
    return c;
}

Body& Body::chunk(const nlohmann::json& chunk) {
    bytes_ += "data: " + chunk.dump() + eol() + eol();
    return *this;
}

Body& Body::done() {
    bytes_ += "data: [DONE]" + eol() + eol();
    return *this;
}

Body& Body::raw(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
}

Body& Body::crlf(bool on) {
    crlf_ = on;
    return *this;
}

std::vector<std::string> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t at : offsets) {
        at = std::min(at, bytes.size());
        if (at < from) continue;
        pieces.emplace_back(bytes.substr(from, at - from));
        from = at;
    }
    pieces.emplace_back(bytes.substr(from));
    return pieces;
}

std::vector<std::string> split_every(std::string_view bytes, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < bytes.size(); i += size) pieces.emplace_back(bytes.substr(i, size));
    return pieces;
}

}  // namespace orvik::test::sse
