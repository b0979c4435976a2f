// The build passes the source folder to this file alone.
#include "support/source_dir.hpp"

namespace orvik::test {

const std::filesystem::path& source_dir() {
    static const std::filesystem::path dir(ORVIK_TEST_SOURCE_DIR);
    return dir;
}

}  // namespace orvik::test
