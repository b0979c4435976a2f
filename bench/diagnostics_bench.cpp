// The end-of-session pass over a full pair of rotated logs (20 MB of records), building one record, and sanitising.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "diagnostics/pass.hpp"
#include "sanitize/sanitize.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik::diagnostics;
using namespace orvik::sanitize;

// A record as a real session leaves it: a path, an error of a few lines, one
// of a few dozen signatures.
ToolFailureEvent sample(int i) {
    const std::string path = "<PROJECT>/src/module_" + std::to_string(i % 40) + "/file.rs";
    std::string error =
        "tool `Read` failed: File does not exist. Current working directory: <PROJECT>. "
        "Requested path: " +
        path + " while loading the configuration of the build step number " + std::to_string(i % 40);
    return {1'700'000'000u + static_cast<std::uint64_t>(i),
            "session-" + std::to_string(i / 50),
            3,
            "call_" + std::to_string(i),
            "Read",
            FailureKind::ExecutionError,
            path,
            error,
            std::nullopt,
            failure_signature("Read", FailureKind::ExecutionError, std::nullopt, path, error)};
}

// Both logs at the rotation size, written directly (the recorder's rotation is tested elsewhere).
void fill(const DiagnosticsPaths& paths) {
    for (std::string_view name : {kPreviousLogName, kLogName}) {
        std::string text;
        for (int i = 0; text.size() < kRotateBytes; ++i) text += failure_event_line(sample(i));
        const int fd = ::open((paths.dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        ::close(fd);
    }
}

struct TempProject {
    fs::path path;
    TempProject() {
        std::string pattern = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~TempProject() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct FullLogs {
    TempProject project;
    DiagnosticsPaths paths = *diagnostics_dir(project.path);
    std::int64_t bytes = 0;
    FullLogs() {
        if (!paths.open_dir(true)) std::abort();
        fill(paths);
        bytes = static_cast<std::int64_t>(fs::file_size(paths.dir / kLogName) +
                                          fs::file_size(paths.dir / kPreviousLogName));
    }
};

// Reading and grouping alone.
void BM_LoadTwentyMegabytes(benchmark::State& state) {
    FullLogs logs;
    for (auto _ : state) benchmark::DoNotOptimize(load_failure_events(logs.paths));
    state.SetBytesProcessed(state.iterations() * logs.bytes);
}

// The whole pass: reading, grouping and rewriting the drafts (each one synced).
void BM_PassOverTwentyMegabytes(benchmark::State& state) {
    FullLogs logs;
    for (auto _ : state) process_diagnostics(logs.paths, {});
    state.SetBytesProcessed(state.iterations() * logs.bytes);
}

void BM_BuildOneRecord(benchmark::State& state) {
    RedactionRoots roots;
    roots.project_root = "/home/dev/work/project";
    roots.home = "/home/dev";
    roots.env_values = {"/usr/local/bin:/usr/bin:/bin", "/home/dev", "en_US.UTF-8", "xterm-256color"};
    orvik::executor::ToolFailureEvent failure{
        "s",
        1,
        "call_1",
        "Bash",
        FailureKind::ExecutionError,
        {{"command", "cargo build --release"}},
        "Command failed with exit code 101\nstdout:\n   Compiling x v0.1.0 (/home/dev/work/project)\nstderr:\n"
        "error[E0425]: cannot find value `y` in this scope\n  --> src/main.rs:2:5 see https://doc.rust-lang.org/?q=1",
        "/home/dev/work/project",
        {}};
    for (auto _ : state) benchmark::DoNotOptimize(ToolFailureEvent::create(failure, roots));
}

// The sanitiser on a long tool output (80 compiler messages, about 21 KB), as it runs on every failed call.
void BM_SanitizeToolOutput(benchmark::State& state) {
    RedactionRoots roots;
    roots.project_root = "/home/dev/work/project";
    roots.home = "/home/dev";
    roots.env_values = {"/usr/local/bin:/usr/bin:/bin", "/home/dev", "en_US.UTF-8", "xterm-256color"};
    std::string text;
    for (int i = 0; i < 80; ++i)
        text += "   Compiling crate_" + std::to_string(i) + " v0.1." + std::to_string(i) +
                " (/home/dev/work/project/crates/c" + std::to_string(i) +
                ")\nerror[E0425]: cannot find value `y` in this scope --> src/main.rs:2:5 see "
                "https://doc.rust-lang.org/?q=1\n  = note: commit 3f2a9c1e7b4d5a6f8e9d0c1b2a3f4e5d6c7b8a9f, password=x1\n";
    for (auto _ : state) benchmark::DoNotOptimize(sanitize_text(text, roots));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Ordinary tool output, about 8 MB: build logs, test runs and `git log -p`, with no secret in it.
std::string ordinary_output() {
    std::string text;
    for (int i = 0; text.size() < 8u * 1024 * 1024; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                text += "[" + n + "/2048] Building CXX object core/src/module_" + n +
                        "/CMakeFiles/orvik_module.dir/file_" + n + ".cpp.o\n"
                        "/home/dev/work/project/core/src/module_" + n + "/file.cpp:" + n +
                        ":12: warning: unused variable 'max_token_length' [-Wunused-variable]\n"
                        "    const int max_token_length = 512; // token_count: 4096, retries=3\n";
                break;
            case 1:
                text += "[ RUN      ] Suite" + n + ".ParsesTheConfig\n[       OK ] Suite" + n +
                        ".ParsesTheConfig (3 ms)\nPASS: tests/check_" + n + ".sh 1 of 12 passed, password_required: true\n"
                        "npm warn deprecated glob@7.2.3: integrity sha512-q9T3lYbXdjRJ0RZb0JqLtKa6LV2VdQhY+NLKu1B3gMKB9X0Y1CSz2pWKgg==\n";
                break;
            default:
                text += "commit 3f2a9c1e7b4d5a6f8e9d0c1b2a3f4e5d6c7b8a9" + std::to_string(i % 10) +
                        "\nAuthor: Dev Person <dev@example.org>\nDate:   Mon Dec 14 10:0" + std::to_string(i % 10) +
                        ":00 2026 +0100\n\n    Parser: accept the token_type field (" + n +
                        ")\n\ndiff --git a/src/parse.cpp b/src/parse.cpp\nindex 1a2b3c4..5d6e7f8 100644\n"
                        "--- a/src/parse.cpp\n+++ b/src/parse.cpp\n@@ -10,7 +10,8 @@ namespace parse {\n"
                        "-    if (auto it = object.find(\"token_type\"); it != object.end()) return *it;\n"
                        "+    if (auto it = object.find(\"token_type\"); it != object.end() && it->is_string()) return *it;\n"
                        "     return std::nullopt; // id 123e4567-e89b-12d3-a456-426614174000 v1.2.3\n";
        }
    }
    return text;
}

// The sanitiser over ordinary tool output, as the memory and failure routes run it.
void BM_SanitizeOrdinaryOutput(benchmark::State& state) {
    RedactionRoots roots;
    roots.project_root = "/home/dev/work/project";
    roots.home = "/home/dev";
    const std::string text = ordinary_output();
    for (auto _ : state) benchmark::DoNotOptimize(sanitize_text(text, roots));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Texts made to cost a scan that re-reads ahead once per value: one line of
// JSON members under secret names whose values are masked (random, 12
// characters, so every rule's allowlist is asked), and bare "password " words.
std::string random_value(std::mt19937& random) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string value(12, ' ');
    for (char& c : value) c = kAlphabet[random() % kAlphabet.size()];
    return value;
}

std::string secret_named_json(std::size_t bytes) {
    std::mt19937 random(42);
    std::string text = "{";
    while (text.size() < bytes)
        text += "\"token\":\"" + random_value(random) + "\",\"password\":\"" + random_value(random) + "\",";
    text += "\"end\":1}";
    return text;
}

std::string password_words(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "password ";
    return text;
}

void BM_SanitizeSecretNamedJsonLine(benchmark::State& state) {
    const std::string text = secret_named_json(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(redact_secrets(text, {}));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_SanitizePasswordWords(benchmark::State& state) {
    const std::string text = password_words(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(redact_secrets(text, {}));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Shapes made to cost a scan that searches ahead once per occurrence, each at
// two sizes (double the input: about double the time), beside ordinary text of
// the same size: key-block openers that never close, names whose values are
// never reached (a quote, a tag, an operator that never ends), names in
// markup, and shell quote splices.
enum Shape : int {
    kOrdinary, kSsh2Begin, kPemBegin, kOpenQuotes, kOpenTags, kOperators, kMarkup, kSplices, kColours, kHeredocs,
    kBase64Lines
};

std::string shaped_text(Shape shape, std::size_t bytes) {
    static const char* const kUnits[] = {
        "",
        "---- BEGIN ",
        "-----BEGIN ",
        "password = \"",
        "token <a b=\"",
        "api_key ||= ?= += := => ",
        "<td>DB_PASSWORD</td><td class=\"v\">",
        "'\"'\"'X-Api-Key'\"'\"' ",
        "DB_\x1b[01;31m\x1b[KPASSWORD\x1b[m\x1b[K=",
        "password = <<EOT\n",
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\n",
    };
    if (shape == kOrdinary) {
        std::string text = ordinary_output();
        text.resize(bytes);
        return text;
    }
    std::string text;
    while (text.size() < bytes) text += kUnits[shape];
    return text;
}

void BM_SanitizeShape(benchmark::State& state) {
    const std::string text = shaped_text(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(redact_secrets(text, {}));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void shapes(benchmark::internal::Benchmark* bench) {
    for (int shape = kOrdinary; shape <= kBase64Lines; ++shape)
        for (std::int64_t bytes : {512 << 10, 1 << 20}) bench->Args({shape, bytes});
}

BENCHMARK(BM_LoadTwentyMegabytes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PassOverTwentyMegabytes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BuildOneRecord);
BENCHMARK(BM_SanitizeToolOutput);
BENCHMARK(BM_SanitizeOrdinaryOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeSecretNamedJsonLine)->Arg(512 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizePasswordWords)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeShape)->Apply(shapes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
