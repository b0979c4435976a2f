// The scripts the browser tools run in orvik's own world of the page. Each
// returns JSON text so its value arrives whole; the page's URL and title come
// from the browser, not from them.
#pragma once

#include <string_view>

namespace orvik::browser {

// Run in the page's own world of every new document: alert, confirm and
// prompt answer at once as a dismissed dialog would (undefined, false, null).
// A dialog shown holds the page's thread where DevTools cannot stop it, so a
// loop of them would hold the session; the dialogs that open anyway are
// dismissed as their events arrive.
extern const std::string_view kDialogStubScript;
// A promise of document.readyState once the page is interactive, loaded, or 5 s have passed.
extern const std::string_view kReadyStateScript;
// {ready_state, text_preview (4000 code units)}.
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
