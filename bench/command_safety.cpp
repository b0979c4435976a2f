// command_safety: the command-safety verdicts for JSON lines on stdin, or (--bench) their cost.
//
//   {"shell":"bash","command":"ls -la"}         ->  allow
//   {"shell":"powershell","command":"rm x"}     ->  ask<TAB>Remove-Item is not provably read-only
//
// With --bench it reads the same lines and prints, per shell, the median time
// of one verdict (parse included, one thread).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bash_security/analyzer.hpp"
#include "bash_security/powershell.hpp"

namespace {

using namespace orvik::bash_security;

// Turns each line of stdin into a verdict or a timing. main reads a line, read_input makes it an
// Input or an error text, and verdict hands it to the analyzer for its shell, where an empty
// optional means allow and a string is the reason to ask. Under --bench, time_one repeats verdict
// and main gathers the medians by shell until the input ends. A malformed line prints an error row
// and the loop goes on, so it does not change the exit status.
struct Input {
    bool powershell = false;
    std::string command;
};

std::optional<Input> read_input(const std::string& line, std::string& error) {
    // The final false turns exceptions off: bad JSON comes back as a discarded value, tested on
    // the next line.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    auto shell = value.find("shell");
    auto command = value.find("command");
    // The end() tests come first in each pair, since an end iterator must not be dereferenced. The
    // string tests matter too, as get_ref below throws on another type.
    if (shell == value.end() || !shell->is_string() || command == value.end() || !command->is_string()) {
        error = "expected string members \"shell\" and \"command\"";
        return std::nullopt;
    }
    const auto& name = shell->get_ref<const std::string&>();
    if (name != "bash" && name != "powershell") {
        error = "shell must be \"bash\" or \"powershell\"";
        return std::nullopt;
    }
    return Input{name == "powershell", command->get<std::string>()};
}

std::optional<std::string> verdict(const Input& input) {
    return input.powershell ? classify_powershell_command(input.command) : analyze_bash_command(input.command);
}

// Takes a copy because it sorts. An odd count gives the middle value; an even one the mean of the
// middle two, so {10, 1, 4, 2} sorts to {1, 2, 4, 10} and gives (2 + 4) / 2 = 3. Empty input gives
// 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median of many timed runs of one command, in microseconds.
double time_one(const Input& input) {
    using Clock = std::chrono::steady_clock;
    // An odd count, so the median is one measured run, the sorted value at index 100, and not an
    // average of two.
    constexpr int kRuns = 201;
    std::vector<double> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        auto result = verdict(input);
        const auto stop = Clock::now();
        if (result && result->empty()) std::abort();  // keeps the call from being optimised away
        runs.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    return median(std::move(runs));
}

}  // namespace

int main(int argc, char** argv) {
    const bool bench = argc > 1 && std::strcmp(argv[1], "--bench") == 0;
    if (argc > 2 || (argc == 2 && !bench)) {
        std::cerr << "usage: command_safety [--bench] < lines of {\"shell\":...,\"command\":...}\n";
        return 2;
    }
    std::vector<double> bash_times, powershell_times;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines print nothing, so output rows match the non-empty input lines in order.
        if (line.empty()) continue;
        std::string error;
        auto input = read_input(line, error);
        if (!input) {
            std::cout << "error\t" << error << '\n';
            continue;
        }
        if (bench) {
            (input->powershell ? powershell_times : bash_times).push_back(time_one(*input));
            continue;
        }
        auto reason = verdict(*input);
        if (reason)
            std::cout << "ask\t" << *reason << '\n';
        else
            std::cout << "allow\n";
    }
    if (bench) {
        auto report = [](const char* shell, const std::vector<double>& times) {
            // Also guards max_element below, whose result may not be dereferenced for an empty
            // range.
            if (times.empty()) return;
            fmt::print("{}: {} commands, median {:.1f} us per command (slowest command {:.1f} us)\n", shell,
                       times.size(), median(times), *std::max_element(times.begin(), times.end()));
        };
        report("bash", bash_times);
        report("powershell", powershell_times);
    }
    std::cout.flush();
    return 0;
}
