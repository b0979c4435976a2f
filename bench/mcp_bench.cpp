// Round trip of an MCP bridge call against a server that answers at once: the client's own overhead.
//
// The benchmark starts itself as the server (`--mcp-echo-server`), a C++ loop
// that answers every request as soon as it is read, so the measured time is
// what orvik adds (pipes, the reader thread, JSON both ways) plus a minimal
// server's parse and write.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "mcp/bridge.hpp"

namespace {

using nlohmann::json;

int run_echo_server() {
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        const auto message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id")) continue;
        json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
        const std::string method = message.value("method", "");
        if (method == "tools/list") {
            reply["result"] = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
        } else if (method == "tools/call") {
            reply["result"] = {{"content", message["params"]["arguments"]}};
        } else {
            reply["result"] = json::object();
        }
        std::cout << reply.dump() << '\n' << std::flush;
    }
    return 0;
}

void BM_BridgeCallRoundTrip(benchmark::State& state) {
    orvik::mcp::McpServerConfig config;
    config.command = std::filesystem::read_symlink("/proc/self/exe").string();
    config.args = {"--mcp-echo-server"};
    auto manager = std::make_shared<orvik::mcp::McpManager>(orvik::mcp::ServerConfigs{{"bench", config}});
    manager->connect_all();
    orvik::tool::ToolRegistry registry;
    if (orvik::mcp::register_mcp_tools(manager, registry) != 1) {
        state.SkipWithError("the echo server did not connect");
        return;
    }
    const auto tool = *registry.get("mcp__bench__echo");
    const json arguments = {{"path", "src/main.cpp"}, {"limit", 200}, {"text", std::string(200, 'x')}};
    for (auto _ : state) {
        auto result = tool->execute(arguments, orvik::tool::ToolContext{});
        if (!result) {
            state.SkipWithError(result.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_BridgeCallRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--mcp-echo-server") == 0) return run_echo_server();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
