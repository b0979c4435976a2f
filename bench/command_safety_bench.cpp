// Cost of one command-safety verdict, parse included: typical Bash and PowerShell commands.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bash_security/analyzer.hpp"
#include "bash_security/path_reach.hpp"
#include "bash_security/powershell.hpp"

namespace {

using namespace orvik::bash_security;

constexpr const char* kBash[] = {
    "ls -la",
    "git status",
    "git log --oneline -n 20",
    "grep -rn 'TODO' src",
    "find . -name '*.cpp' -print",
    "sed -n '1,20p' src/main.cpp",
    "rm -rf build",
    "cat README.md | head -n 5",
    "echo $(whoami) > out.txt",
    "FOO=1 sort -k2 data.txt",
    // Side by side: the first asks whether the clone is partial, the second reads only the index.
    "git log -1",
    "git ls-files",
};

constexpr const char* kPowerShell[] = {
    "Get-ChildItem -Recurse",
    "Get-Content README.md | Select-String TODO",
    "Remove-Item -Recurse -Force build",
    "Write-Output (Get-Date)",
    "Get-Process > $null",
    "dir; pwd",
};

void BM_AnalyzeBash(benchmark::State& state) {
    const char* command = kBash[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(analyze_bash_command(command));
    state.SetLabel(command);
}
BENCHMARK(BM_AnalyzeBash)->DenseRange(0, std::size(kBash) - 1)->Unit(benchmark::kMicrosecond);

void BM_ClassifyPowerShell(benchmark::State& state) {
    const char* command = kPowerShell[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(classify_powershell_command(command));
    state.SetLabel(command);
}
BENCHMARK(BM_ClassifyPowerShell)->DenseRange(0, std::size(kPowerShell) - 1)->Unit(benchmark::kMicrosecond);

// A tree outside the project is judged entry by entry: range(0) files in
// folders of 100, every user may read them all, so the whole tree is walked.
void BM_AnalyzeTreeOutsideProject(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "orvik-bench-tree-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fs::path root(pattern), tree = root / "tree";
    for (int64_t i = 0; i < state.range(0); ++i) {
        const fs::path folder = tree / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(i))) << "x\n";
    }
    for (const fs::path& path : {root, tree}) fs::permissions(path, fs::perms(0755));
    fs::create_directories(root / "project");
    const auto site = command_site(root / "project", {{"HOME", (root / "home").native()}});
    const std::string command = "grep -rn x " + tree.native();
    for (auto _ : state) benchmark::DoNotOptimize(analyze_bash_command(command, site));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    fs::remove_all(root);
}
BENCHMARK(BM_AnalyzeTreeOutsideProject)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
