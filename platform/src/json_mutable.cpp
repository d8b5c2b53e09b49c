/*
 * Implements an editable JSON tree in which each node is a variant holding null, a boolean, a
 * number, a string, an array or an object. Trees are built recursively, either from a parsed
 * document or straight from a reader, then edited in place and written back through a Writer.
 * Numbers stay as text from input to output and become doubles only when asked for or compared.
 * Object members form a sequence in insertion order, so lookups scan it and editing keeps the
 * order.
 */
#include "corvane/platform/json_mutable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace corvane::json {

namespace {

// Shared empty containers let members() and elements() return a reference for a value of another
// kind, so callers can loop without checking the kind first.
const MutableValue::Members noMembers;
const MutableValue::Elements noElements;

}  // namespace

MutableValue MutableValue::integer(std::int64_t value) {
    return MutableValue(Number{fmt::format("{}", value), true});
}

MutableValue MutableValue::unsignedInteger(std::uint64_t value) {
    return MutableValue(Number{fmt::format("{}", value), true});
}

MutableValue MutableValue::floating(double value) {
    // JSON has no spelling for NaN or infinity, so they are refused before any text is made.
    if (!std::isfinite(value)) throw EncodeError("A number is not finite.");
    std::string text;
    Writer(text).floating(value);
    // The flag is false even for a whole number such as 2.0, so kind() reports floating however
    // the text looks.
    return MutableValue(Number{std::move(text), false});
}

MutableValue MutableValue::from(Value value) {
    switch (value.kind()) {
        case Kind::null:
            return {};
        case Kind::boolean:
            return MutableValue(value.asBool());
        case Kind::integer:
            // Going through text rather than a double keeps an integer such as 9007199254740993
            // from being rounded here.
            return MutableValue(Number{value.dump(), true});
        case Kind::floating:
            return MutableValue(Number{value.dump(), false});
        case Kind::string:
            return MutableValue(std::string(value.asString()));
        case Kind::array: {
            Elements elements;
            elements.reserve(value.size());
            for (std::size_t index = 0; index < value.size(); ++index)
                elements.push_back(from(value[index]));
            return MutableValue(std::move(elements));
        }
        case Kind::object: {
            MutableValue object = MutableValue::object();
            // Should a key repeat, set() overwrites the earlier member: a=1, b=2, a=3 ends as a=3,
            // b=2.
            for (const auto& [key, member] : value.members())
                object.set(key, from(member));
            return object;
        }
    }
    return {};
}

MutableValue MutableValue::parse(std::string_view text, const ParseOptions& options) {
    const Document document = Document::parse(text, options);
    // The tree owns its strings, so it stays usable after the document is destroyed on return.
    return from(document.root());
}

// Takes one value from the reader and leaves whatever follows it to the caller. Arrays and objects
// recurse, so call depth grows with nesting.
MutableValue MutableValue::read(Reader& reader) {
    switch (reader.peek()) {
        case Reader::Token::null:
            reader.readNull();
            return {};
        case Reader::Token::boolean:
            return MutableValue(reader.readBool());
        case Reader::Token::number: {
            // The captured text is what gets stored; the second reader runs over it only to learn
            // whether the number is integral. A number written 1.50 therefore keeps its final
            // zero.
            const std::string_view text = reader.capture();
            Reader number(text);
            const bool integral = number.readNumber().form != Reader::Number::Form::floating;
            return MutableValue(Number{std::string(text), integral});
        }
        case Reader::Token::string:
            return MutableValue(std::string(reader.readString()));
        case Reader::Token::array: {
            MutableValue array = MutableValue::array();
            reader.beginArray();
            while (reader.nextElement())
                array.push(read(reader));
            return array;
        }
        case Reader::Token::object: {
            MutableValue object = MutableValue::object();
            reader.beginObject();
            for (std::string_view key; reader.nextMember(key);) {
                std::string name(key);  // the view lasts only until the reader moves on
                object.set(name, read(reader));
            }
            return object;
        }
    }
    return {};
}

MutableValue::Kind MutableValue::kind() const {
    // The indexes follow the order of the variant's alternatives, so reordering those means
    // changing this switch too.
    switch (value_.index()) {
        case 0:
            return Kind::null;
        case 1:
            return Kind::boolean;
        case 2:
            return std::get<Number>(value_).integral ? Kind::integer : Kind::floating;
        case 3:
            return Kind::string;
        case 4:
            return Kind::array;
        default:
            return Kind::object;
    }
}

std::optional<bool> MutableValue::boolean() const {
    if (const bool* flag = std::get_if<bool>(&value_)) return *flag;
    return std::nullopt;
}

// The pointer refers to text inside this value, so don't keep it across an assignment to the
// value.
const std::string* MutableValue::numberText() const {
    if (const Number* number = std::get_if<Number>(&value_)) return &number->text;
    return nullptr;
}

std::optional<double> MutableValue::number() const {
    const Number* number = std::get_if<Number>(&value_);
    if (!number) return std::nullopt;
    // strtod reads the JSON number grammar whole; out-of-range texts become infinity or zero.
    return std::strtod(number->text.c_str(), nullptr);
}

bool MutableValue::sameValue(const MutableValue& other) const {
    // Numbers compare as doubles, so 1 and 1.0 are the same value although their text and kind
    // differ. A number against anything else gives false, because the other side's number() is
    // empty.
    if (std::holds_alternative<Number>(value_) || std::holds_alternative<Number>(other.value_))
        return number() && other.number() && *number() == *other.number();
    // Past this check both sides hold the same alternative, so the std::get calls below cannot
    // throw.
    if (value_.index() != other.value_.index()) return false;
    if (const Elements* elements = std::get_if<Elements>(&value_)) {
        const Elements& others = std::get<Elements>(other.value_);
        return std::equal(
            elements->begin(), elements->end(), others.begin(), others.end(),
            [](const MutableValue& a, const MutableValue& b) { return a.sameValue(b); });
    }
    if (const Members* members = std::get_if<Members>(&value_)) {
        const Members& others = std::get<Members>(other.value_);
        // Member order doesn't matter. Equal sizes plus a match for each key are enough as long as
        // keys are unique, which set() maintains.
        if (members->size() != others.size()) return false;
        for (const auto& [key, value] : *members) {
            const MutableValue* match = other.find(key);
            if (!match || !value.sameValue(*match)) return false;
        }
        return true;
    }
    return *this == other;
}

const MutableValue::Members& MutableValue::members() const {
    if (const Members* members = std::get_if<Members>(&value_)) return *members;
    return noMembers;
}

// Returns null for a missing key and also for a value that is no object, since members() is then
// empty. Adding or removing members may invalidate the pointer.
const MutableValue* MutableValue::find(std::string_view key) const {
    const Members& all = members();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const auto& member) { return member.first == key; });
    return found == all.end() ? nullptr : &found->second;
}

MutableValue* MutableValue::find(std::string_view key) {
    // as_const picks the const overload; without it this function would call itself forever.
    // Casting const away is sound because this object is not const here.
    return const_cast<MutableValue*>(std::as_const(*this).find(key));
}

void MutableValue::set(std::string_view key, MutableValue value) {
    Members* members = std::get_if<Members>(&value_);
    // A null value is not turned into an object on demand; callers start from object().
    if (members == nullptr) throw std::logic_error("A member is set on a value that is no object.");
    // Replacing in place keeps the member's position; only a new key goes to the end.
    if (MutableValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members->emplace_back(std::string(key), std::move(value));
}

std::optional<MutableValue> MutableValue::remove(std::string_view key) {
    Members* members = std::get_if<Members>(&value_);
    if (members == nullptr) return std::nullopt;
    const auto found = std::find_if(members->begin(), members->end(),
                                    [&](const auto& member) { return member.first == key; });
    if (found == members->end()) return std::nullopt;
    // The value is moved out first, because erase() destroys the member and invalidates the
    // iterator.
    MutableValue removed = std::move(found->second);
    members->erase(found);
    return removed;
}

const MutableValue::Elements& MutableValue::elements() const {
    if (const Elements* elements = std::get_if<Elements>(&value_)) return *elements;
    return noElements;
}

void MutableValue::push(MutableValue value) {
    Elements* elements = std::get_if<Elements>(&value_);
    if (elements == nullptr)
        throw std::logic_error("An element is appended to a value that is no array.");
    elements->push_back(std::move(value));
}

void MutableValue::toJson(Writer& writer) const {
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                writer.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                writer.boolean(value);
            } else if constexpr (std::is_same_v<T, Number>) {
                // The stored text goes out unchanged, so it must already be a valid JSON number.
                writer.raw(value.text);
            } else if constexpr (std::is_same_v<T, std::string>) {
                writer.string(value);
            } else if constexpr (std::is_same_v<T, Elements>) {
                writer.beginArray();
                for (const MutableValue& element : value)
                    element.toJson(writer);
                writer.endArray();
            } else {
                // Only objects are left for this branch; an alternative added to the variant would
                // land here too and needs its own case.
                writer.beginObject();
                for (const auto& [key, member] : value) {
                    writer.key(key);
                    member.toJson(writer);
                }
                writer.endObject();
            }
        },
        value_);
}

std::string MutableValue::encode(EncodeOptions options) const {
    std::string out;
    // The writer fills out while toJson() walks the tree, so out must outlive it.
    Writer writer(out, options);
    toJson(writer);
    return out;
}

}  // namespace corvane::json
