// The daemon's command-line reader: never crashes; errors always carry their position.
#include "fuzz_check.hpp"
#include "serve/serve_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto command = orvik::cli::parse_serve_command(line);
    if (!command) FUZZ_CHECK(command.error().find(" at line ") != std::string::npos);
    return 0;
}
