/*
 * Converts between JSON values and property-list values, and builds the errors that record
 * decoding reports. fromJson and toJson each switch on the kind of the value and call themselves
 * for the contents of arrays and dictionaries, so their stack depth follows the nesting of the
 * input. The two are not exact inverses: toJson accepts dates and data, but fromJson never
 * produces either kind.
 */
#include "corvane/platform/plist_records.hpp"

#include <cmath>

namespace corvane::plist::detail {

namespace {
std::string_view plistKindName(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::boolean:
            return "a boolean";
        case Value::Kind::integer:
            return "an integer";
        case Value::Kind::real:
            return "a real";
        case Value::Kind::date:
            return "a date";
        case Value::Kind::data:
            return "data";
        case Value::Kind::string:
            return "a string";
        case Value::Kind::array:
            return "an array";
        case Value::Kind::dictionary:
            return "a dictionary";
    }
    // Reached only when kind holds a value outside the cases above; the error text can then still
    // be built.
    return "an unknown value";
}
}  // namespace

// The path grows from the innermost segment outwards, so callers must add the deepest segment
// first. Starting empty, index 2, then key items, then key root give [2], items[2] and
// root.items[2].
void RecordError::prefix(std::string_view segment, bool index) {
    std::string head = index ? "[" + std::string(segment) + "]" : std::string(segment);
    // An index attaches directly to what precedes it, and an empty path needs no separator;
    // otherwise a dot joins the two.
    if (path_.empty() || path_.front() == '[') {
        path_ = head + path_;
    } else {
        path_ = head + "." + path_;
    }
}

DecodeError toDecodeError(const RecordError& error) {
    return DecodeError(error.path_.empty() ? error.reason_ : error.path_ + ": " + error.reason_);
}

void throwWrongKind(std::string_view expected, const Value& found) {
    throw RecordError("expected " + std::string(expected) + ", found " +
                      std::string(plistKindName(found.kind())));
}

void throwOutOfRange(std::string_view type) {
    throw RecordError("value does not fit the " + std::string(type) + " type");
}

Value fromJson(json::Value value) {
    switch (value.kind()) {
        // A null at any depth abandons the whole conversion; it is not dropped from its array or
        // object.
        case json::Value::Kind::null:
            throw EncodeError("null has no property-list form");
        case json::Value::Kind::boolean:
            return Value::boolean(value.asBool());
        case json::Value::Kind::integer:
            // Signed is tried first, so 9223372036854775808, one past the signed maximum, takes
            // the unsigned path. An exception from that second read leaves this function.
            try {
                return Value::integer(value.asInt64());
            } catch (const json::DecodeError&) {
                return Value::unsignedInteger(value.asUInt64());
            }
        case json::Value::Kind::floating:
            return Value::real(value.asDouble());
        case json::Value::Kind::string:
            return Value::string(std::string(value.asString()));
        case json::Value::Kind::array: {
            Array array;
            std::size_t count = value.size();
            array.reserve(count);
            for (std::size_t i = 0; i < count; ++i)
                array.push_back(fromJson(value[i]));
            return Value::array(std::move(array));
        }
        case json::Value::Kind::object: {
            Dictionary dictionary;
            for (const auto& [key, member] : value.members())
                dictionary.emplace_back(std::string(key), fromJson(member));
            return Value::dictionary(std::move(dictionary));
        }
    }
    throw EncodeError("unknown JSON value");
}

// Output goes to the writer as the walk proceeds, so an exception can leave it with partial text
// and unclosed arrays or objects.
void toJson(const Value& value, json::Writer& writer) {
    switch (value.kind()) {
        case Value::Kind::boolean:
            writer.boolean(value.asBoolean());
            return;
        case Value::Kind::integer:
            if (value.fitsInt64()) {
                writer.integer(value.asInt64());
            } else {
                writer.unsignedInteger(value.asUInt64());
            }
            return;
        case Value::Kind::real:
        // A date becomes a bare number of seconds, which fromJson would read back as a number, not
        // a date.
        case Value::Kind::date: {
            double number = value.kind() == Value::Kind::real
                                ? value.asReal()
                                : value.asDate().secondsSinceReferenceDate;
            // JSON has no notation for NaN or infinity.
            if (!std::isfinite(number)) throw RecordError("number is not finite");
            writer.floating(number);
            return;
        }
        case Value::Kind::data:
            json::encodeInto(writer, value.asData());
            return;
        case Value::Kind::string:
            // Turns the writer's exception into a RecordError, the type that can carry a path.
            try {
                writer.string(value.asString());
            } catch (const json::EncodeError&) {
                throw RecordError("text is not valid UTF-8");
            }
            return;
        case Value::Kind::array:
            writer.beginArray();
            for (const Value& element : value.asArray())
                toJson(element, writer);
            writer.endArray();
            return;
        case Value::Kind::dictionary:
            writer.beginObject();
            for (const auto& [key, member] : value.asDictionary()) {
                writer.key(key);
                toJson(member, writer);
            }
            writer.endObject();
            return;
    }
}

}  // namespace corvane::plist::detail
