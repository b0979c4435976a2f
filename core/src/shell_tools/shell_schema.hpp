// The input schema both shell tools share.
#pragma once

#include <nlohmann/json.hpp>

namespace orvik::shell_tools {

inline nlohmann::json shell_input_schema() {
    return {{"type", "object"},
            {"properties",
             {{"command", {{"type", "string"}}},
              {"description", {{"type", "string"}}},
              {"timeout_ms",
               {{"type", "integer"}, {"description", "Maximum runtime in milliseconds. Defaults to 120000."}}}}},
            {"required", {"command"}}};
}

}  // namespace orvik::shell_tools
