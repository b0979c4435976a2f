// The metaschema documents of draft-04, -06, -07, 2019-09 and 2020-12.
#include "schema/metaschemas.hpp"

namespace orvik::schema {

std::string_view embedded_metaschema(std::string_view) { return {}; }

}  // namespace orvik::schema
