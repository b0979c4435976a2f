// Until the diagnostics sanitiser offers its redaction steps without flattening white space,
// only the service secrets of this process's environment are replaced.
#include "memory/redaction.hpp"

#include "platform/env.hpp"

namespace orvik::memory {

std::string redact_secrets(std::string_view text) {
    std::string out(text);
    for (const auto& [name, value] : platform::current_env()) {
        if (!platform::is_secret_env_var(name) || value.size() <= 3) continue;
        for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + 1)) {
            out.replace(at, value.size(), "<ENV_VALUE>");
        }
    }
    return out;
}

}  // namespace orvik::memory
