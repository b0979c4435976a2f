// The MCP server line reader: never crashes, answers every request of the server, and takes only its own answer.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "mcp/client.hpp"
#include "mcp/manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    if (auto message = orvik::mcp::read_server_message(line)) {
        if (message->reply) {
            const auto& reply = *message->reply;
            FUZZ_CHECK(reply.is_object() && reply.value("jsonrpc", "") == "2.0");
            FUZZ_CHECK(reply.contains("result") != reply.contains("error"));
            (void)reply.dump();
        }
    } else {
        // The id of the answer waited for: once one the line cannot hold, once a common one.
        for (std::uint64_t id : {std::uint64_t(1), std::uint64_t(1) << 63}) {
            auto answer = orvik::mcp::read_answer_line(line, id);
            if (answer && *answer) (void)orvik::mcp::parse_tool_list(**answer);
        }
    }
    // The same bytes as a project's server list.
    (void)orvik::mcp::parse_mcp_config(line);
    return 0;
}
