// Building a JSON record whose layout fixes the order of its fields.
#pragma once

#include <string>
#include <utility>

#include "json/writer.hpp"

namespace orvik::json {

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
    std::string dump() const { return orvik::json::dump(record_); }

private:
    OrderedJson record_ = OrderedJson::object();
};

}  // namespace orvik::json
