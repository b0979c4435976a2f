// The tool-failure log line and the report state readers: never crash, and what they accept writes back to the same.
#include "diagnostics/failure_event.hpp"
#include "diagnostics/report_state.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto event = orvik::diagnostics::parse_failure_event_line(text)) {
        const std::string line = orvik::diagnostics::failure_event_line(*event);
        FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
        auto again = orvik::diagnostics::parse_failure_event_line(line);
        FUZZ_CHECK(again && *again == *event);
    }
    if (auto state = orvik::diagnostics::parse_report_state(text)) {
        const std::string saved = orvik::diagnostics::report_state_text(*state);
        auto again = orvik::diagnostics::parse_report_state(saved);
        FUZZ_CHECK(again && *again == *state);
    }
    return 0;
}
