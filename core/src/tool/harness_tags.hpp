// Text from outside (pages, search results, MCP servers, plugins, memories) made unable to pass for the harness's tags.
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

// Whether `text` holds such a tag or a look-alike.
bool holds_harness_tag(std::string_view text);

// An outside tool's argument schema, whose texts reach the model: its
// annotations (`description`, `title`, `$comment`, `examples`) are defused at
// any depth. Its other values (`enum`, `const`, `default`, `pattern`, types,
// property names) are the tool's contract with its server and stay as they
// are; false when one of them holds a tag, and then the tool must not be offered.
bool defuse_schema_annotations(nlohmann::json& schema);

}  // namespace orvik::tool
