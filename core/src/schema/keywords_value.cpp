// Checks on a value itself: type, enum, const, numeric bounds and string length and pattern.
#include "schema/keywords.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/utf8.hpp"

#include <cmath>

namespace orvik::schema::detail {
namespace {

// Scalar values are tested here against type, enumeration, constant, numeric and string rules. The
// evaluate methods lean on a few helpers: compare_numbers orders two numbers for the bounds,
// is_multiple decides divisibility, is_integer_value gives one definition of an integer to both
// the type check and type_name, and short_dump keeps messages short. Numeric and string rules let
// values of other kinds pass, leaving it to TypeKeyword to reject them. Where a message needs a
// dump of the value, it is built only while failures are being collected.
long double as_long_double(const json& number) {
    // Unsigned has to be tested first: is_number_integer() is true for unsigned values too, and
    // reading one above the int64 maximum as signed would turn it negative.
    if (number.is_number_unsigned()) return static_cast<long double>(number.get<std::uint64_t>());
    if (number.is_number_integer()) return static_cast<long double>(number.get<std::int64_t>());
    return number.get<double>();
}

// Exact for integers of either signedness; long double otherwise.
int compare_numbers(const json& a, const json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        // Differing signs settle the order without a conversion, so -1 sorts below
        // 18446744073709551615, a value int64 cannot hold.
        if (a_negative != b_negative) return a_negative ? -1 : 1;
        if (a_negative) {
            auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        // Neither value is negative here, so both fit uint64 whichever way they are stored.
        auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    long double x = as_long_double(a), y = as_long_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool is_multiple(const json& value, const json& divisor) {
    if (value.is_number_integer() && divisor.is_number_integer() && !value.is_number_unsigned() &&
        !divisor.is_number_unsigned()) {
        auto d = divisor.get<std::int64_t>();
        // The zero test guards the remainder operation. A divisor of -1 is answered directly
        // because the lowest int64 % -1 overflows; every integer is a multiple of -1 anyway.
        return d != 0 && (d == -1 || value.get<std::int64_t>() % d == 0);
    }
    double q = static_cast<double>(as_long_double(value) / as_long_double(divisor));
    if (!std::isfinite(q)) {
        // The quotient overflowed; fall back on the exact remainder of the two doubles.
        double v = static_cast<double>(as_long_double(value)), d = static_cast<double>(as_long_double(divisor));
        // A zero divisor ends up here too, as its quotient is infinite or NaN. fmod(v, 0) is NaN,
        // which never equals 0.0, so the answer is false.
        return std::isfinite(v) && std::fmod(v, d) == 0.0;
    }
    // Decimal fractions have no exact binary form, so 0.3 / 0.1 may land just beside 3 and still
    // has to count. 0.35 / 0.1 is about 3.5, half a unit from a whole number, and is refused.
    return std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

std::string short_dump(const json& value) {
    std::string text = orvik::json::dump(value);
    // The limit is in bytes and includes the dots: 200 bytes pass unchanged, 201 become 197 plus
    // three.
    if (text.size() > 200) {
        text.resize(197);
        text.append("...");
    }
    return text;
}

}  // namespace

bool is_integer_value(const json& instance) {
    if (instance.is_number_integer()) return true;
    if (!instance.is_number_float()) return false;
    double x = instance.get<double>();
    // A float with no fraction counts as an integer, so 3.0 does and 3.5 does not. The finite test
    // is needed because the floor of infinity is infinity itself.
    return std::isfinite(x) && std::floor(x) == x;
}

std::string_view type_name(const json& instance) {
    switch (instance.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::string:
            return "string";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            // The same test as in TypeKeyword, so the type named in a message agrees with the
            // verdict: 3.0 is called "integer".
            return is_integer_value(instance) ? "integer" : "number";
        default:
            return "unknown";
    }
}

bool TypeKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    unsigned bit = 0;
    switch (instance.type()) {
        case json::value_t::null:
            bit = kNull;
            break;
        case json::value_t::boolean:
            bit = kBoolean;
            break;
        case json::value_t::object:
            bit = kObject;
            break;
        case json::value_t::array:
            bit = kArray;
            break;
        case json::value_t::string:
            bit = kString;
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            // An integer carries both bits and so satisfies a mask asking for either type.
            bit = kNumber | kInteger;
            break;
        case json::value_t::number_float:
            bit = is_integer_value(instance) ? (kNumber | kInteger) : kNumber;
            break;
        default:
            // With no bit set, a value of any other kind fails whatever the mask holds.
            break;
    }
    if ((bit & mask) != 0) return true;
    if (ctx.collecting()) {
        static constexpr std::pair<unsigned, std::string_view> kNames[] = {
            {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"},  {kArray, "array"},
            {kNumber, "number"}, {kString, "string"},   {kInteger, "integer"}};
        std::string expected;
        for (auto [b, name] : kNames) {
            // "integer" is left out when "number" is listed, since it adds nothing. A mask of
            // string and integer given 2.5 yields "expected string or integer, got number".
            if ((mask & b) == 0 || (b == kInteger && (mask & kNumber) != 0)) continue;
            if (!expected.empty()) expected.append(" or ");
            expected.append(name);
        }
        ctx.fail("expected {}, got {}", expected, type_name(instance));
    }
    return false;
}

bool EnumKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    for (const auto& value : values) {
        // JSON equality compares numbers by value across storage types, so 1 matches 1.0. An empty
        // list matches nothing.
        if (value == instance) return true;
    }
    if (ctx.collecting()) ctx.fail("value must be one of {}", short_dump(json(values)));
    return false;
}

bool ConstKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (value == instance) return true;
    if (ctx.collecting()) ctx.fail("value must be {}", short_dump(value));
    return false;
}

bool NumberBoundKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_number()) return true;
    // The sign of c tells where the instance lies. With instance and limit both 5, c is 0: the
    // inclusive kinds pass and the exclusive ones fail.
    int c = compare_numbers(instance, limit);
    bool ok = false;
    std::string_view text;
    switch (kind) {
        case Kind::Minimum:
            ok = c >= 0;
            text = "{} is less than the minimum of {}";
            break;
        case Kind::ExclusiveMinimum:
            ok = c > 0;
            text = "{} must be greater than {}";
            break;
        case Kind::Maximum:
            ok = c <= 0;
            text = "{} is greater than the maximum of {}";
            break;
        case Kind::ExclusiveMaximum:
            ok = c < 0;
            text = "{} must be less than {}";
            break;
    }
    // fmt checks format strings at compile time; this one is picked at run time, so it has to be
    // wrapped in fmt::runtime.
    if (!ok && ctx.collecting()) ctx.fail(fmt::runtime(text), instance.dump(), limit.dump());
    return ok;
}

bool MultipleOfKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_number() || is_multiple(instance, divisor)) return true;
    if (ctx.collecting()) ctx.fail("{} is not a multiple of {}", instance.dump(), divisor.dump());
    return false;
}

bool StringLengthKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_string()) return true;
    // The limits are in characters, so the string's size() would not do: it counts bytes, and a
    // non-ASCII character takes several in UTF-8.
    std::size_t length = util::count_chars(instance.get_ref<const std::string&>());
    if (min && length < *min) {
        ctx.fail("string is shorter than {} characters", *min);
        return false;
    }
    if (max && length > *max) {
        ctx.fail("string is longer than {} characters", *max);
        return false;
    }
    return true;
}

bool PatternKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    // The compiled regex does the matching; source serves only to show the pattern in the message.
    if (!instance.is_string() || regex.search(instance.get_ref<const std::string&>())) return true;
    ctx.fail("string does not match the pattern \"{}\"", source);
    return false;
}

}  // namespace orvik::schema::detail
