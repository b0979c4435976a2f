// The drafts' own metaschemas, built in so a "$ref" to one never needs the network.
#pragma once

#include <string_view>

namespace orvik::schema {

// The JSON text of the metaschema document at `uri` (no fragment), or empty.
std::string_view embedded_metaschema(std::string_view uri);

// The same for the documents of one newer draft (its schema and vocabulary metaschemas).
std::string_view embedded_metaschema_2019(std::string_view uri);
std::string_view embedded_metaschema_2020(std::string_view uri);

}  // namespace orvik::schema
