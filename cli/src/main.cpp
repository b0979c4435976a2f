// Process entry of the orvik executable.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            fmt::print("orvik {}\n", ORVIK_VERSION);
            return 0;
        }
    }
    fmt::print(stderr, "orvik {}: only --version works in this build\n", ORVIK_VERSION);
    return 2;
}
