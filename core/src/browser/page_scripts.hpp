// The scripts the browser tools run inside the page. Each returns JSON text so its value arrives whole.
#pragma once

#include <string_view>

namespace orvik::browser {

// A promise of document.readyState once the page is interactive, loaded, or 5 s have passed.
extern const std::string_view kReadyStateScript;
// {url, title, ready_state, text_preview (4000 code units)}.
extern const std::string_view kPageSummaryScript;
// Marks the visible interactive elements with data-orvik-id and lists them (at most 120).
extern const std::string_view kElementCollectorScript;
// Defines findOrvikElement(args) and describeOrvikElement(el) for the action scripts.
extern const std::string_view kElementHelpersScript;
// Asynchronous functions of the call's arguments.
extern const std::string_view kClickActionScript;
extern const std::string_view kTypeActionScript;
extern const std::string_view kSelectActionScript;

}  // namespace orvik::browser
