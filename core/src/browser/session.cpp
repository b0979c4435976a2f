// Page evaluation, the readiness wait and the page summary.
#include "browser/session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser/page_scripts.hpp"
#include "browser/util.hpp"
#include "json/nesting.hpp"

namespace orvik::browser {

Result<nlohmann::json> decode_js_result(const nlohmann::json& result) {
    if (result.is_object()) {
        if (const auto details = result.find("exceptionDetails"); details != result.end()) {
            return std::unexpected(
                browser_io_error(fmt::format("browser JavaScript failed: {}",
                                             details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
        }
        const auto inner = result.find("result");
        if (inner != result.end() && inner->is_object()) {
            if (const auto value = inner->find("value"); value != inner->end()) {
                if (!value->is_string()) return *value;
                // The page may have replaced JSON.stringify with anything.
                if (orvik::json::nests_deeper_than(value->get_ref<const std::string&>()))
                    return std::unexpected(browser_io_error(
                        fmt::format("browser JavaScript returned invalid JSON: {}", orvik::json::too_deep_text())));
                try {
                    return nlohmann::json::parse(value->get_ref<const std::string&>());
                } catch (const nlohmann::json::parse_error& e) {
                    return std::unexpected(
                        browser_io_error(fmt::format("browser JavaScript returned invalid JSON: {}", e.what())));
                }
            }
        }
    }
    return std::unexpected(browser_io_error("browser JavaScript did not return a value"));
}

Result<nlohmann::json> BrowserSession::evaluate(std::string_view expression, std::stop_token stop) {
    auto result = cdp_call(cdp, "Runtime.evaluate",
                           {{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}}, stop);
    if (!result) return std::unexpected(result.error());
    return decode_js_result(*result);
}

Result<void> BrowserSession::wait_until_ready(std::stop_token stop) {
    auto result = cdp_call(cdp, "Runtime.evaluate",
                           {{"expression", std::string(kReadyStateScript)},
                            {"awaitPromise", true},
                            {"returnByValue", true},
                            {"timeout", 6000}},
                           stop);
    if (!result) return std::unexpected(result.error());
    return {};
}

Result<nlohmann::json> BrowserSession::page_summary(std::stop_token stop) {
    auto page = evaluate(kPageSummaryScript, stop);
    if (!page) return std::unexpected(page.error());
    const auto member = [&](const char* key) -> nlohmann::json {
        if (!page->is_object()) return nullptr;
        const auto it = page->find(key);
        return it == page->end() ? nlohmann::json() : *it;
    };
    return nlohmann::json{{"allowed_domains", allowed_domains},
                          {"browser_session_id", id},
                          {"prohibited_domains", prohibited_domains},
                          {"ready_state", member("ready_state")},
                          {"text_preview", member("text_preview")},
                          {"title", member("title")},
                          {"url", member("url")},
                          {"viewport", {{"height", viewport_height}, {"width", viewport_width}}}};
}

}  // namespace orvik::browser
