// The small tag-stripping converter that turns a fetched page into plain text.
#pragma once

#include <string>
#include <string_view>

namespace orvik::web {

// Drops tags and the content of script and style elements, starts a line at
// block elements, folds runs of white space other than line feeds into one
// space, trims every line and drops empty ones. Character references stay as
// written, and a lone '>' in text disappears. `body` must be valid UTF-8.
std::string html_to_text(std::string_view body);

}  // namespace orvik::web
