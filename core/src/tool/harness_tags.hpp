// Text from outside (pages, search results, MCP servers, memories) made unable to pass for the harness's tags.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace orvik::tool {

// The system prompt tells the model that <system-reminder> tags come from the
// harness. In text that is data, every such tag, opening or closing, in any
// case and with blanks or attributes, becomes "[system-reminder]" or
// "[/system-reminder]"; so do its look-alikes: invisible characters inside
// it, fullwidth or other angle-bracket and hyphen forms, and HTML entities
// (`&lt;system-reminder&gt;`, `&#60;`). All other text stays as it is.
std::string defuse_harness_tags(std::string_view text);

// The same for every string in a JSON value (object keys stay).
void defuse_harness_tags_in(nlohmann::json& value);

}  // namespace orvik::tool
