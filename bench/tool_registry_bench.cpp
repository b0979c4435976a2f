// Start-up cost of the tool list: registering the built-in and task tools into a fresh
// registry, then the sorted definitions a model request carries.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "frontend/tool_registration.hpp"
#include "runtime/tool_phase.hpp"
#include "tasks/task_manager.hpp"

namespace {

namespace fs = std::filesystem;

// Either registration failing aborts the process, so no benchmark ever times a partly filled
// registry.
orvik::tool::ToolRegistry filled_registry(const std::shared_ptr<orvik::tasks::TaskManager>& tasks) {
    orvik::tool::ToolRegistry registry;
    if (!orvik::frontend::register_builtin_tools(registry, false)) std::abort();
    if (!orvik::frontend::register_task_tools(registry, tasks)) std::abort();
    return registry;
}

std::shared_ptr<orvik::tasks::TaskManager> task_manager() {
    // Both benchmarks open this one fixed directory, and nothing here deletes it, so whatever a
    // run leaves there is still present for the next.
    static const fs::path root = fs::temp_directory_path() / "orvik-tool-registry-bench";
    return orvik::tasks::TaskManager::open(root);
}

void BM_RegisterBuiltinTools(benchmark::State& state) {
    // Opened before the loop to keep its cost out of the timing. Each iteration then fills a new
    // registry and also destroys it, so teardown is measured too.
    const auto tasks = task_manager();
    for (auto _ : state) benchmark::DoNotOptimize(filled_registry(tasks));
}
BENCHMARK(BM_RegisterBuiltinTools)->Unit(benchmark::kMicrosecond);

void BM_SortedToolDefinitions(benchmark::State& state) {
    // Filled once, outside the timed loop, so only building the sorted definitions is measured.
    const auto registry = filled_registry(task_manager());
    for (auto _ : state) benchmark::DoNotOptimize(orvik::runtime::sorted_tool_definitions(registry));
}
BENCHMARK(BM_SortedToolDefinitions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
