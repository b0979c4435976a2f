// Runs the official JSON-Schema-Test-Suite (required tests of five drafts) against the validator.
#include "schema/validator.hpp"
#include "support/prerequisites.hpp"
#include "support/temp_dir.hpp"
#include "support/source_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace orvik::schema {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs one parameterised test per draft over the ".json" files in that draft's suite folder. Each
// group's schema is compiled once, and each value goes through both is_valid and validate, which
// must agree with the suite and with each other. A mismatch is looked up by file, group and test
// name among the known failures: a listed one is only counted, any other fails the run. The suite
// location comes from ORVIK_SCHEMA_SUITE_DIR, with a fallback to a shared folder when that is
// unset or empty.
fs::path suite_dir() {
    if (const char* dir = std::getenv("ORVIK_SCHEMA_SUITE_DIR"); dir != nullptr && *dir != '\0') return dir;
    return test::source_dir() / ".." / "shared" / "json-schema-test-suite";
}

using Key = std::tuple<std::string, std::string, std::string>;  // file, group, test

// Lines of "file<TAB>group<TAB>test<TAB>reason"; "#" starts a comment.
std::set<Key> known_failures() {
    // If the file cannot be opened, the loop never runs and the set stays empty, so every mismatch
    // counts as a real failure.
    std::set<Key> out;
    std::ifstream in(test::source_dir() / "core" / "src" / "schema" / "known_failures.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // The reason is for readers and is not stored. A line with fewer than three fields is
        // dropped without a message.
        if (fields.size() >= 3) out.emplace(fields[0], fields[1], fields[2]);
    }
    return out;
}

struct DraftCase {
    const char* folder;
    Draft draft;
    double required_ratio;
};

class SchemaSuite : public testing::TestWithParam<DraftCase> {};

TEST_P(SchemaSuite, RequiredTestsPass) {
    const DraftCase& param = GetParam();
    fs::path root = suite_dir();
    fs::path folder = root / "tests" / param.folder;
    if (!fs::is_directory(folder)) {
        if (test::prerequisites_required()) FAIL() << "JSON-Schema-Test-Suite not found at " << root;
        GTEST_SKIP() << "JSON-Schema-Test-Suite not found at " << root;
    }
    SchemaStore store{"http://localhost:1234/", root / "remotes"};
    auto known = known_failures();

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting keeps the output the same from run to run.
    std::sort(files.begin(), files.end());
    int total = 0, passed = 0, skipped = 0;
    for (const auto& path : files) {
        // The folder is part of the key, as in "draft7/ref.json", because drafts share file names.
        std::string file = std::string(param.folder) + "/" + path.filename().string();
        json groups = json::parse(test::read_file(path));
        for (const auto& group : groups) {
            std::string group_name = group.at("description");
            // A schema that fails to compile does not end the loop: each test of its group is then
            // reported with the compile error.
            auto validator = Validator::compile(group.at("schema"), &store, param.draft);
            for (const auto& test : group.at("tests")) {
                ++total;
                std::string test_name = test.at("description");
                bool expected = test.at("valid");
                std::string problem;
                if (!validator) {
                    problem = "schema does not compile: " + validator.error();
                } else {
                    bool valid = validator->is_valid(test.at("data"));
                    // Asked separately because evaluation stops early when no errors are
                    // collected, so the two calls can take different paths through the keywords.
                    bool listed_none = validator->validate(test.at("data")).empty();
                    if (valid != expected) {
                        problem = expected ? "rejected a valid value" : "accepted an invalid value";
                    } else if (valid != listed_none) {
                        problem = "is_valid and validate disagree";
                    }
                }
                if (problem.empty()) {
                    ++passed;
                    // Only prints a notice, so an outdated entry stays in the list until someone
                    // removes it.
                    if (known.contains({file, group_name, test_name})) {
                        std::cout << "[ suite    ] listed as a known failure but passes: " << file << " | "
                                  << group_name << " | " << test_name << "\n";
                    }
                } else if (known.contains({file, group_name, test_name})) {
                    ++skipped;
                } else {
                    ADD_FAILURE() << file << " | " << group_name << " | " << test_name << ": " << problem;
                }
            }
        }
    }
    std::cout << "[ suite    ] " << param.folder << ": " << passed << "/" << total << " passed, " << skipped
              << " known failures\n";
    // Known failures still count in the total. With 1000 tests, a ratio of 0.98 needs 980 passes,
    // and at 1.0 a single listed failure is enough to fail the draft.
    EXPECT_GE(passed, total * param.required_ratio);
}

INSTANTIATE_TEST_SUITE_P(Drafts, SchemaSuite,
                         testing::Values(DraftCase{"draft4", Draft::Draft4, 1.0},
                                         DraftCase{"draft6", Draft::Draft6, 1.0},
                                         DraftCase{"draft7", Draft::Draft7, 1.0},
                                         DraftCase{"draft2019-09", Draft::Draft2019_09, 0.98},
                                         DraftCase{"draft2020-12", Draft::Draft2020_12, 0.98}),
                         [](const auto& info) {
                             // GoogleTest allows no "-" in a parameter name, so "draft2019-09"
                             // becomes "draft2019_09".
                             std::string name = info.param.folder;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace orvik::schema
