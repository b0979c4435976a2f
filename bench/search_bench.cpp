// Drives the Grep, Glob and code index tools over a folder for bench/search_vs_peers.sh:
// prints each result set to a file and the fastest of N warm runs to stdout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tool/tool.hpp"
#include "tools/code_index.hpp"
#include "tools/glob.hpp"
#include "tools/glob_scope.hpp"
#include "tools/grep.hpp"
#include "tools/grep_search.hpp"
#include "tools/read_state.hpp"

namespace {

using orvik::tool::Tool;
using orvik::tool::ToolContext;

// Grep as it searched before files were read ahead (each file in turn on the
// caller's thread, the reference of the early-stop row), or ahead on N
// threads; `walk_threads` list folders ahead of the walk.
class OneByOneGrep final : public Tool {
public:
    // Zero for threads selects the one-by-one search in execute.
    explicit OneByOneGrep(unsigned threads = 0, unsigned walk_threads = 0)
        : threads_(threads), walk_threads_(walk_threads) {}
    orvik::ToolDefinition definition() const override { return orvik::tools::GrepTool().definition(); }
    // Both arguments must be present: a missing key reads as null here, and get then throws
    // instead of returning an error. main fills in both for each grep mode.
    orvik::Result<nlohmann::json> execute(nlohmann::json arguments, ToolContext context) const override {
        auto walk = orvik::tools::start_confined_walk(context.cwd, "**/*", walk_threads_);
        if (!walk) return std::unexpected(walk.error());
        const auto pattern = arguments["pattern"].get<std::string>();
        const orvik::tools::GrepQuery query{pattern, arguments["max_results"].get<std::uint64_t>(),
                                            context.max_file_read_bytes};
        // A thread count of 0 also sets files to 1, which gives the one-by-one reference. Any
        // other count leaves files at its default.
        auto matches = orvik::tools::search_walk(*walk, context.cwd, query, context.stop,
                                                 threads_ ? orvik::tools::SearchAhead{.threads = threads_}
                                                          : orvik::tools::SearchAhead{.threads = 0, .files = 1});
        if (!matches) return std::unexpected(matches.error());
        // Wrapped under "matches" because write_results looks there for the hits of every grep
        // mode.
        return nlohmann::json{{"matches", std::move(*matches)}};
    }

private:
    unsigned threads_;
    unsigned walk_threads_;
};

int usage() {
    std::cerr << "usage: search_bench RUNS OUT_FILE grep CWD PATTERN [LIMIT]\n"
                 "       search_bench RUNS OUT_FILE grep-one-by-one CWD PATTERN [LIMIT]\n"
                 "       search_bench RUNS OUT_FILE grep-threads-N CWD PATTERN [LIMIT]\n"
                 "       search_bench RUNS OUT_FILE grep-walk-N CWD PATTERN [LIMIT]\n"
                 "       search_bench RUNS OUT_FILE glob CWD PATTERN\n"
                 "       search_bench RUNS OUT_FILE refresh CWD\n"
                 "       search_bench RUNS OUT_FILE search CWD QUERY\n";
    // Exit status 2 means a bad command line; a tool that fails makes main return 1.
    return 2;
}

// One result per line: "path:line" for Grep and CodeSearch hits, the path for Glob.
void write_results(const std::string& mode, const nlohmann::json& result, const std::string& out_file) {
    std::ofstream out(out_file);
    if (mode == "glob") {
        // Taking the string out of the JSON value drops the quotes that streaming the value itself
        // would print.
        for (const auto& m : result["matches"]) out << m.get<std::string>() << '\n';
    } else if (mode.starts_with("grep") || mode == "search") {
        for (const auto& m : result["matches"]) out << m["path"].get<std::string>() << ':' << m["line"] << '\n';
    } else {
        // Only refresh gets here; its result has no list to walk, so the whole JSON goes out on
        // one line.
        out << result.dump() << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Every mode needs the folder in argv[4]. Those that also need a pattern or query check for
    // argv[5] in their own branch, and without it fall through to the usage text.
    if (argc < 5) return usage();
    const int runs = std::atoi(argv[1]);
    const std::string out_file = argv[2];
    const std::string mode = argv[3];
    ToolContext context;
    context.cwd = argv[4];
    context.read_state = std::make_shared<orvik::tools::ReadStateMap>();

    std::unique_ptr<Tool> tool;
    nlohmann::json args;
    // The default of one billion is in effect no limit. A limit that is not a number parses as 0.
    const std::uint64_t grep_limit = argc >= 7 ? std::strtoull(argv[6], nullptr, 10) : 1000000000;
    if (mode == "grep" && argc >= 6) {
        tool = std::make_unique<orvik::tools::GrepTool>();
        args = {{"pattern", argv[5]}, {"max_results", grep_limit}};
    } else if (mode == "grep-one-by-one" && argc >= 6) {
        tool = std::make_unique<OneByOneGrep>();
        args = {{"pattern", argv[5]}, {"max_results", grep_limit}};
    } else if (mode.starts_with("grep-threads-") && argc >= 6) {
        // 13 is the length of "grep-threads-", so "grep-threads-8" gives 8. A suffix of 0, or one
        // that is not a number, gives 0 and so runs the one-by-one search.
        tool = std::make_unique<OneByOneGrep>(static_cast<unsigned>(std::atoi(mode.c_str() + 13)));
        args = {{"pattern", argv[5]}, {"max_results", grep_limit}};
    } else if (mode.starts_with("grep-walk-") && argc >= 6) {
        // 10 is the length of "grep-walk-", so "grep-walk-4" gives 4 walk threads. The search
        // threads stay at the default, which leaves the walk as the only thing that varies.
        tool = std::make_unique<OneByOneGrep>(orvik::tools::default_search_threads(),
                                              static_cast<unsigned>(std::atoi(mode.c_str() + 10)));
        args = {{"pattern", argv[5]}, {"max_results", grep_limit}};
    } else if (mode == "glob" && argc >= 6) {
        tool = std::make_unique<orvik::tools::GlobTool>();
        args = {{"pattern", argv[5]}, {"max_results", 1000000000}};
    } else if (mode == "refresh") {
        tool = std::make_unique<orvik::tools::CodeIndexRefreshTool>();
        args = nlohmann::json::object();
    } else if (mode == "search" && argc >= 6) {
        tool = std::make_unique<orvik::tools::CodeSearchTool>();
        args = {{"query", argv[5]}, {"max_results", 500}};
    } else {
        return usage();
    }

    // Larger than any real run, so the first run always replaces it.
    double best = 1e30;
    nlohmann::json result;
    // At least one run happens even when RUNS is 0, negative or not a number. With a single run,
    // the figure is that of the first, possibly cold, run.
    for (int i = 0; i < std::max(runs, 1); ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = tool->execute(args, context);
        // The clock stops before the error check and before the result is moved, so neither is
        // timed.
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r) {
            std::cerr << r.error().display() << '\n';
            // One failed run ends the program with no time printed and no result file written.
            return 1;
        }
        best = std::min(best, secs);
        // Each run overwrites the last, so the file holds the final run's result, which need not
        // be the fastest run's.
        result = std::move(*r);
    }
    write_results(mode, result, out_file);
    // In seconds: a best run of 12.3 ms prints as 0.0123.
    std::printf("%.4f\n", best);
    return 0;
}
