// The task file reader: never crashes, and a record it accepts saves to text that loads back the same.
#include "fuzz_check.hpp"
#include "tasks/task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto task = orvik::tasks::parse_task_text(text);
    if (!task) return 0;
    const std::string saved = orvik::tasks::task_file_text(*task);
    auto loaded = orvik::tasks::parse_task_text(saved);
    FUZZ_CHECK(loaded);
    FUZZ_CHECK(*loaded == *task);
    FUZZ_CHECK(orvik::tasks::task_file_text(*loaded) == saved);
    FUZZ_CHECK(!saved.empty() && saved.back() == '}');
    return 0;
}
