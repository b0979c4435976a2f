// Typed reading of plugin JSON files: values checked against a record's rules, errors placed where they arise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_reader.hpp"

namespace orvik::plugin {

// Walks one located document. Messages follow the reader's style: "invalid
// type: integer `5`, expected a string", "missing field `name`", "duplicate
// field `name`", each with the line and column of the value concerned.
// Pointers address values as in json::LocatedDocument.
class Decoder {
public:
    using Error = orvik::json::ParseError;
    template <class T>
    using R = std::expected<T, Error>;

    explicit Decoder(const json::LocatedDocument& document) : document_(document) {}

    const nlohmann::json& root() const { return document_.value; }

    Error fail(std::string message, const std::string& pointer) const;
    Error invalid_type(const nlohmann::json& value, std::string_view expected, const std::string& pointer) const;
    Error missing(std::string_view field, const std::string& object_pointer) const;

    // `value` must be an object in which none of `known` occurs twice.
    R<void> record(const nlohmann::json& value, std::string_view expected, const std::string& pointer,
                   std::initializer_list<std::string_view> known) const;

    R<std::string> string(const nlohmann::json& value, const std::string& pointer) const;
    R<bool> boolean(const nlohmann::json& value, const std::string& pointer) const;
    R<std::uint64_t> u64(const nlohmann::json& value, const std::string& pointer) const;
    R<double> number(const nlohmann::json& value, const std::string& pointer) const;
    R<std::vector<std::string>> strings(const nlohmann::json& value, const std::string& pointer) const;
    R<std::map<std::string, std::string>> string_map(const nlohmann::json& value, const std::string& pointer) const;
    // A string map that is an environment: the values the sanitiser's name rule
    // calls secret are registered as they are read, used or not.
    R<std::map<std::string, std::string>> env_map(const nlohmann::json& value, const std::string& pointer) const;

private:
    const json::LocatedDocument& document_;
};

// "{pointer}/{key}" with the key escaped; "{pointer}/{index}".
std::string child_pointer(const std::string& pointer, std::string_view key);
std::string child_pointer(const std::string& pointer, std::size_t index);

// How a value is named in messages: integer `5`, string "x", map, sequence, null.
std::string describe_value(const nlohmann::json& value);

// The UTF-8 text of a plugin's file, nullopt when it does not exist. One open and
// fstat: FIFOs and devices in a cloned project are refused ("not a regular file")
// rather than read. Else the error is the system's text or "stream did not contain
// valid UTF-8".
std::expected<std::optional<std::string>, std::string> read_plugin_file(const std::filesystem::path& path);

}  // namespace orvik::plugin
