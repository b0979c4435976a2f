// The page scripts.
#include "browser/page_scripts.hpp"

namespace orvik::browser {

// Holds the JavaScript that answers dialogs, reads a page and acts on its elements. The reading
// scripts are expressions that yield their result when evaluated, while the action scripts are
// functions that wait for an argument object. The actions call findOrvikElement and
// describeOrvikElement, so the helper text has to be in scope where they run. The collector writes
// data-orvik-id marks into the document and the finder looks elements up by them, so an element_id
// belongs to the document and the collection it came from.
const std::string_view kDialogStubScript = R"JS((() => {
  const answers = { alert: undefined, confirm: false, prompt: null };
  for (const name of Object.keys(answers)) {
    const stub = { [name]() { return answers[name]; } }[name];
    Object.defineProperty(window, name, { value: stub, writable: true, configurable: true });
  }
})())JS";

// The load event and the timer may both call resolve; a promise keeps the first, so neither has to
// be cancelled. When the timer wins the answer can still be "loading".
const std::string_view kReadyStateScript = R"JS(new Promise((resolve) => {
  const state = document.readyState;
  if (state === "complete" || state === "interactive") { resolve(state); return; }
  window.addEventListener("load", () => resolve(document.readyState), { once: true });
  setTimeout(() => resolve(document.readyState), 5000);
}))JS";

// White space is collapsed before the cut, so the 4000 code units are spent on text and not on
// indentation. A document without a body gives an empty preview.
const std::string_view kPageSummaryScript = R"JS((() => {
  const body = document.body;
  const text = String((body && body.innerText) || "").replace(/\s+/g, " ").trim().slice(0, 4000);
  return JSON.stringify({ ready_state: document.readyState, text_preview: text });
})())JS";

// Ids count visible elements alone, from e1 up in document order, so a later run may give the same
// id to another element. Collapsing first cuts to four times the limit: a label of at most 300
// code units is made from the first 1200 of its source. The label is the first non-empty one of
// inner text, aria-label, title and value, and the value is blanked for password and hidden inputs
// before it can serve as one. The element that would pass the 64 KiB budget is left out and ends
// the list.
const std::string_view kElementCollectorScript = R"JS((() => {
  // Every string is cut before it is worked on or kept, and the list stops at
  // a byte budget: a page's huge attributes never grow the result.
  const cut = (value, max) => String(value == null ? "" : value).slice(0, max);
  const collapse = (value, max) => cut(value, max * 4).replace(/\s+/g, " ").trim().slice(0, max);
  const kListBudget = 64 * 1024;
  let listBytes = 0;
  const typeOf = (el) => el.tagName.toLowerCase() === "input" ? (cut(el.getAttribute("type"), 300).toLowerCase() || "text") : null;
  const safeValue = (el) => {
    const type = typeOf(el);
    if (type === "password" || type === "hidden") return "";
    return cut(el.value, 300);
  };
  const candidates = document.querySelectorAll('a,button,input,textarea,select,[role="button"],[role="link"],[onclick],[contenteditable="true"]');
  const elements = [];
  let counter = 0;
  for (const el of candidates) {
    if (elements.length >= 120) break;
    const rect = el.getBoundingClientRect();
    const style = window.getComputedStyle(el);
    if (!(rect.width > 0 && rect.height > 0) || style.visibility === "hidden" || style.display === "none") continue;
    counter += 1;
    const id = "e" + counter;
    el.setAttribute("data-orvik-id", id);
    const value = safeValue(el);
    const label = [el.innerText, el.getAttribute("aria-label"), el.getAttribute("title"), value]
      .map((t) => collapse(t, 300)).find((t) => t !== "") || "";
    const entry = {
      element_id: id,
      tag: el.tagName.toLowerCase(),
      type: typeOf(el),
      text: label,
      placeholder: cut(el.getAttribute("placeholder"), 300),
      name: cut(el.getAttribute("name"), 300),
      href: typeof el.href === "string" ? cut(el.href, 2048) : "",
      value,
      disabled: el.disabled === true || el.getAttribute("aria-disabled") === "true",
      rect: { x: Math.round(rect.x), y: Math.round(rect.y), width: Math.round(rect.width), height: Math.round(rect.height) },
    };
    listBytes += JSON.stringify(entry).length;
    if (listBytes > kListBudget) break;
    elements.push(entry);
  }
  const body = document.body;
  return JSON.stringify({
    ready_state: document.readyState,
    scroll: { x: window.scrollX, y: window.scrollY, max_y: (document.documentElement ? document.documentElement.scrollHeight : 0) - window.innerHeight },
    viewport: { width: window.innerWidth, height: window.innerHeight },
    text_preview: body ? collapse(body.innerText, 8000) : "",
    elements,
  });
})())JS";

// The description leaves out the value of password and hidden inputs, as BrowserState does.
const std::string_view kElementHelpersScript = R"JS(function findOrvikElement(args) {
  if (args.element_id) {
    const hit = document.querySelector('[data-orvik-id="' + CSS.escape(String(args.element_id)) + '"]');
    if (hit) return hit;
  }
  if (args.selector) {
    const hit = document.querySelector(args.selector);
    if (hit) return hit;
  }
  if (args.text) {
    const target = String(args.text).toLowerCase();
    const candidates = document.querySelectorAll('a,button,input,textarea,select,[role="button"],[role="link"],[onclick],[contenteditable="true"]');
    for (const el of candidates) {
      const label = String(el.innerText || el.value || el.getAttribute("aria-label") || el.getAttribute("title") || "").toLowerCase();
      if (label.includes(target)) return el;
    }
  }
  return null;
}
function describeOrvikElement(el) {
  const tag = el.tagName.toLowerCase();
  const type = tag === "input" ? (el.getAttribute("type") || "").toLowerCase() : "";
  const value = type === "password" || type === "hidden" ? "" : el.value;
  const text = String(el.innerText || value || el.getAttribute("aria-label") || "").replace(/\s+/g, " ").trim().slice(0, 200);
  return { element_id: el.getAttribute("data-orvik-id") || "", tag, text };
})JS";

// The finder tries id, selector and text in turn, so a stale id can still succeed through the
// others. A miss is a normal JSON answer, but a malformed selector makes querySelector throw and
// rejects the promise. The element is described after the click, so the text shows what its
// handlers changed at once.
const std::string_view kClickActionScript = R"JS(async (args) => {
  const el = findOrvikElement(args);
  if (!el) return JSON.stringify({ ok: false, error: "element not found" });
  el.scrollIntoView({ block: "center", inline: "center" });
  await new Promise((resolve) => setTimeout(resolve, 60));
  el.click();
  return JSON.stringify({ ok: true, action: "click", element: describeOrvikElement(el) });
})JS";

// Clearing is the default and only a literal false turns it off: with "ab" in the field and text
// "c", the result is "c", or "abc" when clear is false. Assigning value or textContent from script
// fires no events, so input and change are sent by hand for the page's listeners. One input event
// covers the whole text, and no key events are sent. The length counts the UTF-16 code units of
// the argument, not the field's final content.
const std::string_view kTypeActionScript = R"JS(async (args) => {
  const el = findOrvikElement(args);
  if (!el) return JSON.stringify({ ok: false, error: "element not found" });
  const text = args.text == null ? "" : String(args.text);
  el.scrollIntoView({ block: "center", inline: "center" });
  el.focus();
  const clear = args.clear !== false;
  if (el.isContentEditable) {
    if (clear) el.textContent = "";
    el.textContent = (el.textContent || "") + text;
  } else {
    if (clear) el.value = "";
    el.value = (el.value || "") + text;
  }
  el.dispatchEvent(new InputEvent("input", { bubbles: true, data: text, inputType: "insertText" }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  return JSON.stringify({ ok: true, action: "type", element: describeOrvikElement(el), length: text.length });
})JS";

// Assigning a value that no option has leaves the select without a selection and its value empty.
// The value is therefore read back from the element, so the caller sees what was selected and not
// what it asked for. Script assignment fires no events, so both are sent by hand.
const std::string_view kSelectActionScript = R"JS(async (args) => {
  const el = findOrvikElement(args);
  if (!el) return JSON.stringify({ ok: false, error: "element not found" });
  if (el.tagName.toLowerCase() !== "select") return JSON.stringify({ ok: false, error: "element is not a select" });
  el.scrollIntoView({ block: "center", inline: "center" });
  el.value = args.value == null ? "" : String(args.value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  return JSON.stringify({ ok: true, action: "select", element: describeOrvikElement(el), value: el.value });
})JS";

}  // namespace orvik::browser
