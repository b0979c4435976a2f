// The code-index reader: a file from disk never crashes it, and what it reads serialises and reads back the same.
#include "code_index/index_json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t visited = 0;
    (void)orvik::code_index::visit_code_index(text, [&](const orvik::code_index::IndexedFile&) { return ++visited > 0; });
    auto files = orvik::code_index::parse_code_index(text);
    if (!files) return 0;
    orvik::code_index::CodeIndex index{.root = "/", .files = std::move(*files)};
    auto written = orvik::code_index::serialize_code_index(index);
    if (!written) return 0;
    auto again = orvik::code_index::parse_code_index(*written);
    FUZZ_CHECK(again && again->size() == index.files.size());
    for (std::size_t i = 0; i < again->size(); ++i) {
        FUZZ_CHECK((*again)[i].path == index.files[i].path);
        FUZZ_CHECK((*again)[i].size == index.files[i].size);
    }
    return 0;
}
