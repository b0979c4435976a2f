// Writing JSON text: compact dumps that never fail, and records with a fixed field order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvik::json {

// A JSON value whose object members keep insertion order: for records whose
// layout fixes the field order. Dynamic objects placed inside keep the sorted
// order they already have.
using OrderedJson = nlohmann::ordered_json;

// Compact text (no white space between tokens, non-ASCII written as is,
// control characters escaped); ill-formed UTF-8 in strings becomes U+FFFD.
std::string dump(const nlohmann::json& value);
std::string dump(const OrderedJson& value);

// Appends `text` as a JSON string, exactly as dump would write it.
void append_string(std::string& out, std::string_view text);

// Builds one record member by member, in the order the record lays down.
class RecordWriter {
public:
    // Any JSON-convertible value; a nlohmann::json object keeps its sorted keys.
    template <class T>
    RecordWriter& field(const std::string& name, T&& value) {
        record_[name] = OrderedJson(std::forward<T>(value));
        return *this;
    }
    const OrderedJson& value() const { return record_; }
    std::string dump() const { return json::dump(record_); }

private:
    OrderedJson record_ = OrderedJson::object();
};

}  // namespace orvik::json
