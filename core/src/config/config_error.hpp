// The error of loading or saving a configuration file: a context sentence and its cause.
#pragma once

#include <string>

namespace orvik::config {

struct ConfigError {
    std::string context;  // "failed to parse config file: /home/u/.config/orvik/config.toml"
    std::string cause;    // empty when the context says it all

    std::string display() const { return cause.empty() ? context : context + ": " + cause; }
};

}  // namespace orvik::config
