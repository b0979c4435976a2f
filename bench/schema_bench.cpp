// Time per validation of typical tool arguments: a 5-property object schema with a nested array.
#include <benchmark/benchmark.h>

#include "schema/validator.hpp"

namespace {

using nlohmann::json;

const json kSchema = json::parse(R"({
    "type": "object",
    "properties": {
        "file_path": {"type": "string", "minLength": 1},
        "old_string": {"type": "string"},
        "new_string": {"type": "string"},
        "replace_all": {"type": "boolean"},
        "edits": {
            "type": "array",
            "maxItems": 50,
            "items": {
                "type": "object",
                "properties": {"line": {"type": "integer", "minimum": 1}, "text": {"type": "string"}},
                "required": ["line", "text"],
                "additionalProperties": false
            }
        }
    },
    "required": ["file_path", "old_string", "new_string"],
    "additionalProperties": false
})");

// Passes every rule of kSchema: three edits stay under maxItems 50, each line is at least 1, and
// the required names are present. A validation of it therefore has no fault to report.
const json kArguments = json::parse(R"({
    "file_path": "src/main.cpp",
    "old_string": "int main() {",
    "new_string": "int main(int argc, char** argv) {",
    "replace_all": false,
    "edits": [{"line": 1, "text": "a"}, {"line": 2, "text": "b"}, {"line": 3, "text": "c"}]
})");

const json kBadArguments = json::parse(R"({
    "file_path": "",
    "old_string": 3,
    "edits": [{"line": 0, "text": "a"}, {"line": 2}],
    "extra": true
})");

void BM_ValidateToolArguments(benchmark::State& state) {
    // Compiled once ahead of the loop, so its cost stays out of the time per validation;
    // BM_CompileToolSchema measures that cost.
    auto validator = orvik::schema::Validator::compile(kSchema);
    if (!validator) {
        // SkipWithError only marks the run as failed, so the return is needed to keep the loop
        // from using a validator that does not exist.
        state.SkipWithError(validator.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto errors = validator->validate(kArguments);
        benchmark::DoNotOptimize(errors);
    }
}
BENCHMARK(BM_ValidateToolArguments)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_IsValidToolArguments(benchmark::State& state) {
    auto validator = orvik::schema::Validator::compile(kSchema);
    for (auto _ : state) benchmark::DoNotOptimize(validator->is_valid(kArguments));
}
BENCHMARK(BM_IsValidToolArguments)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_ValidateBadArguments(benchmark::State& state) {
    auto validator = orvik::schema::Validator::compile(kSchema);
    for (auto _ : state) {
        // The error list is built and destroyed inside the loop, so both count towards the time.
        auto errors = validator->validate(kBadArguments);
        benchmark::DoNotOptimize(errors);
    }
}
BENCHMARK(BM_ValidateBadArguments)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_CompileToolSchema(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orvik::schema::Validator::compile(kSchema));
}
BENCHMARK(BM_CompileToolSchema)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
