// Cost of one command-safety verdict, parse included: typical Bash and PowerShell commands.
#include <benchmark/benchmark.h>

#include "bash_security/analyzer.hpp"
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

}  // namespace

BENCHMARK_MAIN();
