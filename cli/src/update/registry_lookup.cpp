// One GET per registry; any transport error, 4xx/5xx status or unexpected body is a failed lookup.
#include "update/registry_lookup.hpp"

#include "command_definition.hpp"
#include "http/client.hpp"
#include "json/strict_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace orvik::cli {
namespace {

// Asks two registries for their newest version and reduces each answer to an optional string.
// fetch_latest_versions runs one request on a second thread and the other on the calling thread;
// each goes through get_body and then a parser that picks one nested string with member_string.
// The threads share the client and the bases but write to different members of the result, so the
// result needs no lock.
std::optional<std::string> member_string(std::string_view body, const char* outer, const char* inner) {
    const auto parsed = json::parse_strict(body, json::kOutsideText);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& value = *parsed;
    const auto o = value.find(outer);
    if (o == value.end() || !o->is_object()) return std::nullopt;
    const auto i = o->find(inner);
    if (i == o->end() || !i->is_string()) return std::nullopt;
    return i->get<std::string>();
}

std::optional<std::string> get_body(const http::Client& client, std::string url, std::chrono::milliseconds timeout) {
    http::Request request;
    request.url = std::move(url);
    request.headers.push_back({"User-Agent", fmt::format("{}/{}", kProgramName, kVersion)});
    request.timeout = timeout;
    auto response = client.send(std::move(request));
    if (!response) return std::nullopt;
    // A status below 400 goes on to the body, which the caller's parser must then accept.
    if (response->status() >= 400 && response->status() <= 599) return std::nullopt;
    auto body = response->read_all();
    if (!body) return std::nullopt;
    return std::move(*body);
}

}  // namespace

std::optional<std::string> parse_source_registry_reply(std::string_view body) {
    return member_string(body, "crate", "max_version");
}

std::optional<std::string> parse_package_index_reply(std::string_view body) {
    return member_string(body, "info", "version");
}

LatestVersions fetch_latest_versions(const http::Client& client, const RegistryBases& bases,
                                     std::chrono::milliseconds timeout) {
    LatestVersions out;
    {
        // The enclosing block ends the jthread's life, and its destructor joins. Both lookups are
        // therefore over before `out` is returned, and the captured references outlive the thread.
        std::jthread crates([&] {
            try {
                if (auto body = get_body(client, bases.crates_io + "/api/v1/crates/orvik-cli", timeout))
                    out.crates_io = parse_source_registry_reply(*body);
            } catch (...) {
                // A lookup that throws is a failed lookup, not the end of the process.
            }
        });
        // Runs on the calling thread, so an exception from here unwinds to the caller, with the
        // jthread joined on the way.
        if (auto body = get_body(client, bases.pypi + "/pypi/orvik-cli/json", timeout))
            out.pypi = parse_package_index_reply(*body);
    }
    return out;
}

}  // namespace orvik::cli
