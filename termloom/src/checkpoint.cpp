// JSON shapes of the engine's values, buffer checkpoints, and the archive's property-list form.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "checkpoint_cells.hpp"
#include "corvane/platform/plist.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {
namespace {
// Converts terminal colors, attributes, bidi state and rows to and from JSON, turns a checkpoint
// archive into a property list and back, and saves and restores a whole buffer. Each JSON type has
// one writer and two readers, over a parsed tree and over a token stream; all three must agree on
// the member names. A buffer is saved either as row checkpoints or as a compact capture of packed
// cells and shared attribute lists, which becomes text later, whole or in pieces. Restoring
// validates the checkpoint first, builds the new rows aside, and only then changes the buffer.
class RepeatedCheckpointTexts;
// Writes a row as Codec<BufferLineCheckpoint> does, splicing repeated texts when given them.
void writeLineCheckpoint(json::Writer& writer, ByteView cells,
                         std::span<const Attribute> attributes, bool wrapped,
                         const BidiPresentationState& bidi, BufferLine::RenderLineMode mode,
                         RepeatedCheckpointTexts* texts);
}  // namespace
}  // namespace corvane::termloom

namespace corvane::json {

using termloom::Attribute;
using termloom::AttributeColor;

namespace {

// The error thrown for a bad value is rebuilt from the inner reason and this key, so the message
// tells which member was wrong. The color reader calls this with a payload object, the attribute
// reader with the attribute itself.
std::uint8_t readComponent(Value object, std::string_view key) {
    auto member = object.find(key);
    if (!member) throw DecodeError("required member is missing", std::string(key));
    std::uint8_t out = 0;
    try {
        Codec<std::uint8_t>::read(*member, out);
    } catch (const DecodeError& error) {
        throw DecodeError(error.reason(), std::string(key));
    }
    return out;
}

// Stands as the payload of the color cases that carry no data, so that every case has the same
// shape, a single key with an object under it.
void emptyObject(Writer& writer) {
    writer.beginObject();
    writer.endObject();
}

// Both color readers get an index into this table and switch on the case found there, so the order
// of the rows does not matter. The names do: write() spells them out again as literals, and a name
// changed in one place alone could not be read back.
constexpr std::array<std::pair<AttributeColor::Case, std::string_view>, 4> colorCases{
    {{AttributeColor::Case::ansi256, "ansi256"},
     {AttributeColor::Case::trueColor, "trueColor"},
     {AttributeColor::Case::defaultColor, "defaultColor"},
     {AttributeColor::Case::defaultInvertedColor, "defaultInvertedColor"}}};

// Reads the members `keys` of the object the reader stands at as 8-bit components, each
// required once; other members are skipped.
template <std::size_t N>
std::array<std::uint8_t, N> readComponentsFrom(Reader& reader,
                                               const std::array<std::string_view, N>& keys) {
    // Results are placed by the position of the key in `keys`, not by the order in the text:
    // {"blue":3,"red":1,"green":2} read with red, green, blue gives 1, 2, 3. The separate `seen`
    // flags are needed because 0 is a valid component and cannot mark a missing one.
    std::array<std::uint8_t, N> values{};
    std::array<bool, N> seen{};
    reader.beginObject();
    std::string_view key;
    while (reader.nextMember(key)) {
        std::size_t index = 0;
        while (index < N && keys[index] != key)
            ++index;
        if (index == N) {
            // The value of an unknown member has to be consumed before the next key can be read.
            reader.skip();
            continue;
        }
        if (seen[index]) Reader::refuse();
        seen[index] = true;
        Codec<std::uint8_t>::read(reader, values[index]);
    }
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) Reader::refuse();
    return values;
}

// Reads the value of a member that must be there once and not null.
template <class T>
void readRequiredMemberFrom(Reader& reader, bool& seen, T& out) {
    // The null test looks at the next token without consuming it, so it must come before the codec
    // reads the value. The caller keeps one flag for each member and checks after the object ends
    // that all the required ones were set.
    if (seen || reader.peek() == Reader::Token::null) Reader::refuse();
    seen = true;
    Codec<T>::read(reader, out);
}

}  // namespace

// A one-key object names the case and its payload holds the components. Components are read before
// the assignment, so an error in one of them leaves `out` as it was.
void Codec<AttributeColor>::read(Value json, AttributeColor& out) {
    std::size_t index = termloom::detail::findSingleCase(json, colorCases);
    // The dereference relies on findSingleCase having returned the index of a case whose key is
    // present in the object.
    Value data = *json.find(colorCases[index].second);
    switch (colorCases[index].first) {
        case AttributeColor::Case::ansi256:
            out = AttributeColor::ansi256(readComponent(data, "code"));
            break;
        case AttributeColor::Case::trueColor:
            out =
                AttributeColor::trueColor(readComponent(data, "red"), readComponent(data, "green"),
                                          readComponent(data, "blue"));
            break;
        case AttributeColor::Case::defaultColor:
            // The payload of the two default cases is not looked at, here or in the streaming
            // reader, so extra members inside it do no harm.
            out = AttributeColor::defaultColor();
            break;
        case AttributeColor::Case::defaultInvertedColor:
            out = AttributeColor::defaultInvertedColor();
            break;
    }
}

// The callback runs with the reader standing at the payload of the case, and each branch must
// consume exactly that one value. A branch that left it unread would put the rest of the document
// out of step.
void Codec<AttributeColor>::read(Reader& reader, AttributeColor& out) {
    termloom::detail::readSingleCase(reader, colorCases, [&](std::size_t index) {
        switch (colorCases[index].first) {
            case AttributeColor::Case::ansi256:
                out = AttributeColor::ansi256(readComponentsFrom<1>(reader, {"code"})[0]);
                break;
            case AttributeColor::Case::trueColor: {
                // The names bind in the order of the key list on the next line, so the two lists
                // must be changed together.
                const auto [red, green, blue] =
                    readComponentsFrom<3>(reader, {"red", "green", "blue"});
                out = AttributeColor::trueColor(red, green, blue);
                break;
            }
            case AttributeColor::Case::defaultColor:
                // There is nothing to take from the payload, but it still has to be passed over.
                reader.skip();
                out = AttributeColor::defaultColor();
                break;
            case AttributeColor::Case::defaultInvertedColor:
                reader.skip();
                out = AttributeColor::defaultInvertedColor();
                break;
        }
    });
}

// Palette color 7 becomes {"ansi256":{"code":7}} and the default color becomes
// {"defaultColor":{}}. Exactly one key is written, which is the shape the single-case readers look
// for.
void Codec<AttributeColor>::write(Writer& writer, const AttributeColor& value) {
    writer.beginObject();
    switch (value.kase) {
        case AttributeColor::Case::ansi256:
            writer.key("ansi256");
            writer.beginObject();
            writer.key("code");
            writer.unsignedInteger(value.code());
            writer.endObject();
            break;
        case AttributeColor::Case::trueColor:
            writer.key("trueColor");
            writer.beginObject();
            writer.key("red");
            writer.unsignedInteger(value.red);
            writer.key("green");
            writer.unsignedInteger(value.green);
            writer.key("blue");
            writer.unsignedInteger(value.blue);
            writer.endObject();
            break;
        case AttributeColor::Case::defaultColor:
            writer.key("defaultColor");
            emptyObject(writer);
            break;
        case AttributeColor::Case::defaultInvertedColor:
            writer.key("defaultInvertedColor");
            emptyObject(writer);
            break;
    }
    writer.endObject();
}

// Builds the attribute in a local and assigns it last, so a failed read leaves `out` untouched.
// Errors in the two colors are rethrown under "fg" or "bg", which tells the two apart when both
// hold the same kind of color.
void Codec<Attribute>::read(Value json, Attribute& out) {
    if (!json.isObject()) throw DecodeError("expected an object");
    // A null counts as missing here, so the color codec is not asked to explain a null with a less
    // helpful message.
    auto required = [&](std::string_view key) {
        auto member = json.find(key);
        if (!member || member->isNull())
            throw DecodeError("required member is missing", std::string(key));
        return *member;
    };
    Attribute attribute;
    try {
        Codec<AttributeColor>::read(required("fg"), attribute.fg);
    } catch (const DecodeError& e) {
        throw DecodeError(e.reason(), "fg");
    }
    try {
        Codec<AttributeColor>::read(required("bg"), attribute.bg);
    } catch (const DecodeError& e) {
        throw DecodeError(e.reason(), "bg");
    }
    attribute.style.rawValue = readComponent(json, "style");
    // The number is converted through underlineStyleFromRaw rather than cast, so a value that
    // names no style is reported instead of becoming an enumerator that does not exist.
    auto underline = termloom::underlineStyleFromRaw(readComponent(json, "underlineStyle"));
    if (!underline) throw DecodeError("not an underline style", "underlineStyle");
    attribute.underlineStyle = *underline;
    // The one optional member: both a missing key and an explicit null leave the attribute without
    // an underline color.
    if (auto color = json.find("underlineColor"); color && !color->isNull()) {
        AttributeColor underlineColor;
        Codec<AttributeColor>::read(*color, underlineColor);
        attribute.underlineColor = underlineColor;
    }
    out = attribute;
}

// Members may come in any order, and unknown ones are skipped. Each known member has a flag, which
// serves both to refuse a second occurrence and to find at the end what was missing.
void Codec<Attribute>::read(Reader& reader, Attribute& out) {
    Attribute attribute;
    bool fg = false;
    bool bg = false;
    bool style = false;
    bool underlineStyle = false;
    bool underlineColor = false;
    reader.beginObject();
    std::string_view key;
    while (reader.nextMember(key)) {
        if (key == "fg") {
            readRequiredMemberFrom(reader, fg, attribute.fg);
        } else if (key == "bg") {
            readRequiredMemberFrom(reader, bg, attribute.bg);
        } else if (key == "style") {
            if (style) Reader::refuse();
            style = true;
            Codec<std::uint8_t>::read(reader, attribute.style.rawValue);
        } else if (key == "underlineStyle") {
            if (underlineStyle) Reader::refuse();
            underlineStyle = true;
            // Read into a plain number first, because the style may only be set once the number is
            // known to name one.
            std::uint8_t raw = 0;
            Codec<std::uint8_t>::read(reader, raw);
            auto underline = termloom::underlineStyleFromRaw(raw);
            if (!underline) Reader::refuse();
            attribute.underlineStyle = *underline;
        } else if (key == "underlineColor") {
            if (underlineColor) Reader::refuse();
            underlineColor = true;
            // The optional codec is used so that null can be accepted. The flag is set even for a
            // null, so a null followed by a color is refused as a repeated member.
            Codec<std::optional<AttributeColor>>::read(reader, attribute.underlineColor);
        } else {
            reader.skip();
        }
    }
    // underlineColor is left out of this test because an attribute without one is complete.
    if (!fg || !bg || !style || !underlineStyle) Reader::refuse();
    out = attribute;
}

void Codec<Attribute>::write(Writer& writer, const Attribute& value) {
    writer.beginObject();
    writer.key("fg");
    Codec<AttributeColor>::write(writer, value.fg);
    writer.key("bg");
    Codec<AttributeColor>::write(writer, value.bg);
    writer.key("style");
    writer.unsignedInteger(value.style.rawValue);
    writer.key("underlineStyle");
    writer.unsignedInteger(static_cast<std::uint8_t>(value.underlineStyle));
    // The key is left out altogether when there is no color, which the readers take as "none".
    // This keeps the common attribute's text short.
    if (value.underlineColor) {
        writer.key("underlineColor");
        Codec<AttributeColor>::write(writer, *value.underlineColor);
    }
    writer.endObject();
}

namespace {
// Gives the member's value, or an error that carries its key. A null is treated as missing, so T
// should not be a type for which null is a meaningful value. Nested errors keep only their reason
// and get the outer key: a bad component deep inside "attributes" is reported at "attributes".
template <class T>
T requiredMember(Value object, std::string_view key) {
    auto member = object.find(key);
    if (!member || member->isNull())
        throw DecodeError("required member is missing", std::string(key));
    T out{};
    try {
        Codec<T>::read(*member, out);
    } catch (const DecodeError& error) {
        throw DecodeError(error.reason(), std::string(key));
    }
    return out;
}
}  // namespace

// The members are read one after another in a fixed order, so when several are bad the first in
// this order is the one reported. `out` is assigned only when all four were read.
void Codec<termloom::BidiPresentationState>::read(Value json,
                                                  termloom::BidiPresentationState& out) {
    if (!json.isObject()) throw DecodeError("expected an object");
    termloom::BidiPresentationState state;
    state.supportMode = requiredMember<termloom::BidiSupportMode>(json, "supportMode");
    state.autodetectDirection = requiredMember<bool>(json, "autodetectDirection");
    state.fallbackDirection = requiredMember<termloom::BidiDirection>(json, "fallbackDirection");
    state.boxMirroring = requiredMember<bool>(json, "boxMirroring");
    out = state;
}

void Codec<termloom::BidiPresentationState>::read(Reader& reader,
                                                  termloom::BidiPresentationState& out) {
    termloom::BidiPresentationState state;
    // One flag for each required member, by the index used in the branches below. A new member
    // needs a larger array, its own index, and a line in the tree reader and in write().
    std::array<bool, 4> seen{};
    reader.beginObject();
    std::string_view key;
    while (reader.nextMember(key)) {
        if (key == "supportMode") {
            readRequiredMemberFrom(reader, seen[0], state.supportMode);
        } else if (key == "autodetectDirection") {
            readRequiredMemberFrom(reader, seen[1], state.autodetectDirection);
        } else if (key == "fallbackDirection") {
            readRequiredMemberFrom(reader, seen[2], state.fallbackDirection);
        } else if (key == "boxMirroring") {
            readRequiredMemberFrom(reader, seen[3], state.boxMirroring);
        } else {
            reader.skip();
        }
    }
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) Reader::refuse();
    out = state;
}

void Codec<termloom::BidiPresentationState>::write(Writer& writer,
                                                   const termloom::BidiPresentationState& value) {
    writer.beginObject();
    writer.key("supportMode");
    Codec<termloom::BidiSupportMode>::write(writer, value.supportMode);
    writer.key("autodetectDirection");
    writer.boolean(value.autodetectDirection);
    writer.key("fallbackDirection");
    Codec<termloom::BidiDirection>::write(writer, value.fallbackDirection);
    writer.key("boxMirroring");
    writer.boolean(value.boxMirroring);
    writer.endObject();
}

// Only the shape is checked here. Whether the decoded row is usable is decided later, when
// BufferCheckpoint::validate calls validate on each row.
void Codec<termloom::BufferLineCheckpoint>::read(Value json, termloom::BufferLineCheckpoint& out) {
    if (!json.isObject()) throw DecodeError("expected an object");
    termloom::BufferLineCheckpoint checkpoint;
    checkpoint.cells = requiredMember<Bytes>(json, "cells");
    checkpoint.attributes = requiredMember<std::vector<Attribute>>(json, "attributes");
    checkpoint.wrapped = requiredMember<bool>(json, "wrapped");
    checkpoint.bidi = requiredMember<termloom::BidiPresentationState>(json, "bidi");
    checkpoint.mode = requiredMember<termloom::BufferLine::RenderLineMode>(json, "mode");
    out = std::move(checkpoint);
}

// Streams the row without building a value tree first. All five members are required and none may
// be null; they are collected in a local that is moved out only after the final check.
void Codec<termloom::BufferLineCheckpoint>::read(Reader& reader,
                                                 termloom::BufferLineCheckpoint& out) {
    termloom::BufferLineCheckpoint checkpoint;
    std::array<bool, 5> seen{};
    reader.beginObject();
    std::string_view key;
    while (reader.nextMember(key)) {
        if (key == "cells") {
            readRequiredMemberFrom(reader, seen[0], checkpoint.cells);
        } else if (key == "attributes") {
            readRequiredMemberFrom(reader, seen[1], checkpoint.attributes);
        } else if (key == "wrapped") {
            readRequiredMemberFrom(reader, seen[2], checkpoint.wrapped);
        } else if (key == "bidi") {
            readRequiredMemberFrom(reader, seen[3], checkpoint.bidi);
        } else if (key == "mode") {
            readRequiredMemberFrom(reader, seen[4], checkpoint.mode);
        } else {
            reader.skip();
        }
    }
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) Reader::refuse();
    out = std::move(checkpoint);
}

// Shares writeLineCheckpoint with the capture's writers, so a row has the same members in the same
// order whichever way the buffer was saved. The null argument means each attribute is written
// directly, without the text cache.
void Codec<termloom::BufferLineCheckpoint>::write(Writer& writer,
                                                  const termloom::BufferLineCheckpoint& value) {
    termloom::writeLineCheckpoint(writer, value.cells, value.attributes, value.wrapped, value.bidi,
                                  value.mode, nullptr);
}

}  // namespace corvane::json

namespace corvane::termloom {

namespace {

// The texts of the attributes and row states that earlier rows of a buffer wrote: the rows of a
// long scrollback mostly repeat a few, and splicing a text again is much faster than writing
// the record anew.
class RepeatedCheckpointTexts {
  public:
    // The options must be those of the writer that the texts are spliced into, since a cached text
    // is inserted as it stands and is not formatted again.
    explicit RepeatedCheckpointTexts(json::EncodeOptions options) : options_(options) {}

    // Looks the attribute up and splices its text, rendering it only on first sight. Once the
    // table is full, new attributes are written directly while those already known are still
    // spliced, so the output is the same and only the speed changes.
    void writeAttribute(json::Writer& writer, const Attribute& attribute) {
        auto found = attributes_.find(attribute);
        if (found == attributes_.end()) {
            if (attributes_.size() >= maxAttributes) {
                json::Codec<Attribute>::write(writer, attribute);
                return;
            }
            found = attributes_.emplace(attribute, textOf(attribute)).first;
        }
        writer.raw(found->second);
    }

    // Keeps just the last state, as neighbouring rows tend to share it. Rows with states A, A, B,
    // A render three texts: A, B, and A again.
    void writeBidi(json::Writer& writer, const BidiPresentationState& state) {
        if (!bidi_ || bidi_->first != state) bidi_.emplace(state, textOf(state));
        writer.raw(bidi_->second);
    }

  private:
    // Renders the value with a writer of its own into a separate string, so that the text can be
    // kept and reused after the target writer has moved on.
    template <class T>
    std::string textOf(const T& value) const {
        std::string text;
        json::Writer writer(text, options_);
        json::Codec<T>::write(writer, value);
        return text;
    }

    // Bounds the memory of the cache for a buffer in which nearly every cell has its own colors.
    static constexpr std::size_t maxAttributes = 4096;
    json::EncodeOptions options_;
    std::unordered_map<Attribute, std::string, AttributeHash> attributes_;
    std::optional<std::pair<BidiPresentationState, std::string>> bidi_;
};

// The member names written here are the ones both row readers require. With empty `cells` the
// result is the row's text except for the cell data, which is how capturedRowsTextBytes measures a
// row cheaply.
void writeLineCheckpoint(json::Writer& writer, ByteView cells,
                         std::span<const Attribute> attributes, bool wrapped,
                         const BidiPresentationState& bidi, BufferLine::RenderLineMode mode,
                         RepeatedCheckpointTexts* texts) {
    writer.beginObject();
    writer.key("cells");
    writer.bytes(cells);
    writer.key("attributes");
    writer.beginArray();
    for (const Attribute& attribute : attributes) {
        if (texts)
            texts->writeAttribute(writer, attribute);
        else
            json::Codec<Attribute>::write(writer, attribute);
    }
    writer.endArray();
    writer.key("wrapped");
    writer.boolean(wrapped);
    writer.key("bidi");
    if (texts)
        texts->writeBidi(writer, bidi);
    else
        json::Codec<BidiPresentationState>::write(writer, bidi);
    writer.key("mode");
    json::Codec<BufferLine::RenderLineMode>::write(writer, mode);
    writer.endObject();
}

}  // namespace

}  // namespace corvane::termloom

namespace corvane::termloom {

// ---- the archive as a property list ---------------------------------------------------------

namespace {

// One value of an archive's property list: held in the archive, or streamed.
struct ArchiveEntry {
    // archiveEntries sets exactly one of the two pointers, and writeArchive tests this one to
    // choose. Both only borrow, so the archive and the streamed values must outlive the entry.
    const Bytes* held = nullptr;
    const TerminalCheckpointArchive::StreamedValue* streamed = nullptr;
};

// Merges the two sources into one map sorted by key, so measuring and writing go through the
// entries in the same order. The keys are views into the arguments, which must therefore outlive
// the result.
std::map<std::string_view, ArchiveEntry> archiveEntries(
    const std::map<std::string, Bytes>& values,
    std::span<const TerminalCheckpointArchive::StreamedValue> streamed) {
    std::map<std::string_view, ArchiveEntry> entries;
    // The source map is sorted the same way, so each key belongs at the end and the hint avoids a
    // search.
    for (const auto& [key, bytes] : values)
        entries.emplace_hint(entries.end(), key, ArchiveEntry{&bytes, nullptr});
    // A streamed value replaces a held one with the same key, so a key is never written twice. If
    // two streamed values share a key, the later one wins.
    for (const auto& value : streamed)
        entries[value.key] = {nullptr, &value};
    return entries;
}

// The objects of the list: the root, its two keys and two values, and a key and a data object
// for each entry.
std::uint64_t archiveObjects(const std::map<std::string_view, ArchiveEntry>& entries) {
    // An archive with two entries has 5 + 2 * 2 = 9 objects. The writer is given this count before
    // anything is written, so it must match what writeArchive emits.
    return 5 + 2 * std::uint64_t{entries.size()};
}

// Writes the objects in the order plist::encode gives the tree {"version": integer,
// "values": {key: data}}: the root, its keys, its values, each dictionary's keys before its
// values.
std::uint64_t writeArchive(plist::ObjectWriter& writer, std::int64_t version,
                           const std::map<std::string_view, ArchiveEntry>& entries) {
    // Object numbers are fixed before the objects are written, so the calls below must follow this
    // numbering: root 0, the two root keys 1 and 2, the version 3, the inner dictionary 4. With
    // two entries their keys are 5 and 6 and their data 7 and 8.
    const std::uint64_t n = entries.size();
    const std::uint64_t rootKeys[] = {1, 2};
    const std::uint64_t rootValues[] = {3, 4};
    writer.dictionary(rootKeys, rootValues);
    writer.string("version");
    writer.string("values");
    writer.integer(version);
    std::vector<std::uint64_t> keys(n), values(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        keys[i] = 5 + i;
        values[i] = 5 + n + i;
    }
    writer.dictionary(keys, values);
    for (const auto& [key, entry] : entries)
        writer.string(key);
    // A second pass in the same map order, after all the keys, which makes the i-th data object
    // match the number 5 + n + i given to the dictionary above.
    for (const auto& [key, entry] : entries) {
        if (entry.held)
            writer.data(*entry.held);
        else
            writer.data(entry.streamed->bytes, entry.streamed->write);
    }
    return writer.finish();
}

}  // namespace

Bytes TerminalCheckpointArchive::toPropertyList() const {
    const auto entries = archiveEntries(values, {});
    Bytes out;
    // The list is laid out once just to learn its length, so that the real pass fills a buffer
    // that does not need to grow. The empty argument matches the empty list of streamed values
    // used here.
    out.reserve(propertyListBytes({}));
    plist::ObjectWriter writer(archiveObjects(entries), out);
    writeArchive(writer, version, entries);
    return out;
}

// Hands the list to the sink instead of building it in memory, and lets large values be produced
// while it is written. The bytes have the layout that propertyListBytes measures when given the
// same streamed values.
void TerminalCheckpointArchive::writePropertyList(const plist::Sink& sink,
                                                  std::span<const StreamedValue> streamed) const {
    const auto entries = archiveEntries(values, streamed);
    plist::ObjectWriter writer(archiveObjects(entries), sink);
    writeArchive(writer, version, entries);
}

std::size_t TerminalCheckpointArchive::propertyListBytes(
    std::span<const StreamedValue> streamed) const {
    const auto entries = archiveEntries(values, streamed);
    // A writer without a destination. Running the same writeArchive over it, rather than computing
    // the length separately, keeps the measured length in step with the real output.
    plist::ObjectWriter writer(archiveObjects(entries));
    return static_cast<std::size_t>(writeArchive(writer, version, entries));
}

// Checks the shape from the outside in and throws a DecodeError naming the member that failed. The
// decoded tree is local, so its data can be moved out. The version number is passed on as read;
// nothing is decided from it here.
TerminalCheckpointArchive TerminalCheckpointArchive::fromPropertyList(ByteView bytes) {
    plist::Value root = plist::decode(bytes);
    if (!root.isDictionary()) throw json::DecodeError("expected a dictionary");
    const plist::Value* version = root.find("version");
    if (!version) throw json::DecodeError("required member is missing", "version");
    // The first "values" entry, as find gives it, but writable: its data is moved out of the
    // decoded tree rather than copied.
    plist::Value* values = nullptr;
    for (auto& [key, value] : root.asDictionary()) {
        if (key == "values") {
            values = &value;
            break;
        }
    }
    if (!values) throw json::DecodeError("required member is missing", "values");
    TerminalCheckpointArchive archive;
    if (!version->isInteger() || !version->fitsInt64())
        throw json::DecodeError("expected a signed 64-bit integer", "version");
    archive.version = version->asInt64();
    if (!values->isDictionary()) throw json::DecodeError("expected a dictionary", "values");
    for (auto& [key, value] : values->asDictionary()) {
        // The path tells which entry was wrong, for instance "values._x" for an entry "_x" that is
        // not data.
        if (!value.isData()) throw json::DecodeError("expected data", "values." + key);
        archive.values[key] = std::move(value.asData());
    }
    return archive;
}

// ---- buffer checkpoints ---------------------------------------------------------------------

namespace {
using SavedCharset = std::optional<std::map<std::uint8_t, std::string>>;
}

// Saves every field relative to `first`, the oldest row that is kept, because the rows before it
// are not in the checkpoint. Callers keep `first` between 0 and yBase_, so the stored _yBase
// cannot be negative. The keys and value types must match those that restoreCheckpoint reads.
TerminalCheckpointArchive Buffer::checkpointFields(std::int64_t first) const {
    TerminalCheckpointArchive s;
    s.version = 1;
    s.store("_x", x_);
    s.store("_y", y_);
    s.store("_yBase", yBase_ - first);
    // The view may have been scrolled back to rows that are left out; it then starts at the oldest
    // kept row. With yBase_ 100, yDisp_ 30 and first 40, _yBase is stored as 60 and _yDisp as 0.
    s.store("_yDisp", std::max<std::int64_t>(0, yDisp_ - first));
    s.store("xDisp", xDisp);
    s.store("xBase", xBase);
    // The count is carried over only when the whole history is saved; a shortened checkpoint
    // starts counting again from 0.
    s.store("linesTop", first == 0 ? linesTop : std::int64_t{0});
    s.store("_scrollTop", scrollTop_);
    s.store("_scrollBottom", scrollBottom_);
    // Copied into a std::vector<bool>, the type restoreCheckpoint asks for. Its length must equal
    // the column count, or the restore is refused.
    s.store("tabStops", std::vector<bool>(tabStops.begin(), tabStops.end()));
    s.store("savedX", savedX);
    s.store("savedY", savedY);
    s.store("savedOriginMode", savedOriginMode);
    s.store("savedMarginMode", savedMarginMode);
    s.store("savedWraparound", savedWraparound);
    s.store("savedReverseWraparound", savedReverseWraparound);
    s.store("_marginLeft", marginLeft_);
    s.store("_marginRight", marginRight_);
    s.store("savedAttr", savedAttr);
    s.store("savedCharset", savedCharset);
    s.store("hasScrollback", hasScrollback);
    s.store("_cols", cols_);
    s.store("_rows", rows_);
    s.store("scrollback", scrollback);
    s.store("curAttr", curAttr());
    s.store("insertMode", insertMode);
    s.store("marginMode", marginMode);
    s.store("wraparound", wraparound);
    s.store("defaultBidiState", defaultBidiState);
    s.store("marginWrapY", marginWrapY_);
    return s;
}

Buffer::Checkpoint Buffer::checkpointState(std::int64_t fromLine) const {
    // Keeps the start within the history, so the screen rows are always saved. With yBase_ 100, a
    // request for -5 starts at 0 and one for 500 starts at 100.
    const std::int64_t first = std::min(std::max<std::int64_t>(fromLine, 0), yBase_);
    Checkpoint checkpoint;
    checkpoint.state = checkpointFields(first);
    auto& ring = const_cast<CircularBufferLineList&>(*lines_);
    // The difference is kept at 0 or above before the cast, as a negative count would turn into a
    // huge unsigned one.
    checkpoint.lines.reserve(
        static_cast<std::size_t>(std::max<std::int64_t>(0, ring.count() - first)));
    for (std::int64_t i = first; i < ring.count(); ++i)
        checkpoint.lines.push_back(ring[i].checkpointState(*attributes_));
    return checkpoint;
}

// Takes the rows in compact form without producing any text, leaving that to the write methods.
// Cells are packed into large blocks, and each row records where its attribute list starts in one
// shared array. Row lists [A], [A,B], [A] leave A, A, B in the array, with starts 0, 1 and 0.
BufferCheckpointCapture Buffer::captureCheckpoint(std::int64_t fromLine) const {
    const std::int64_t first = std::min(std::max<std::int64_t>(fromLine, 0), yBase_);
    BufferCheckpointCapture capture;
    capture.state = checkpointFields(first);
    auto& ring = const_cast<CircularBufferLineList&>(*lines_);
    const std::int64_t count = ring.count();
    capture.rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, count - first)));
    // Rows mostly repeat the attribute list of a row before them: each list is kept once, found
    // by its hash.
    std::unordered_map<std::size_t, std::pair<std::size_t, std::size_t>> listsByHash;
    // `to` is the next free byte of the last block and `room` the space left after it. Both start
    // empty, so the first row with cells opens a block.
    std::uint8_t* to = nullptr;
    std::size_t room = 0;
    for (std::int64_t i = first; i < count; ++i) {
        const BufferLine& line = ring[i];
        const auto cells = static_cast<std::size_t>(line.count());
        // The worst case is used to decide whether the row fits, because its packed size is known
        // only after packing. A row thus never spans two blocks.
        const std::size_t need = cells * PackedCellWriter::maxBytesPerCell;
        const bool startsBlock = need > room;
        if (startsBlock) {
            // Left uninitialised: only the packed cells are written, and read.
            room = std::max(BufferCheckpointCapture::blockBytes, need);
            // A row larger than the usual block size gets a block of its own size. Whatever was
            // left of the previous block stays unused.
            capture.blocks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(room));
            to = capture.blocks.back().get();
        }
        // packCheckpointCells appends this row's attributes to the shared array, so the size
        // before the call is where the row's list starts.
        const std::size_t attributesBefore = capture.attributes.size();
        std::uint8_t* const end =
            line.packCheckpointCells(to, capture.attributes, attributesBefore, *attributes_);
        // Only the bytes really written are taken off, not the worst case, so short rows pack
        // closely.
        room -= static_cast<std::size_t>(end - to);
        to = end;
        // Counts the size of the cells once unpacked to 8-byte records, not the packed size: a row
        // of 80 cells adds 640.
        capture.cellBytes += cells * 8;
        const std::size_t listSize = capture.attributes.size() - attributesBefore;
        const auto list =
            capture.attributes.begin() + static_cast<std::ptrdiff_t>(attributesBefore);
        // Starts from the length and mixes the attributes in order, so the same attributes in
        // another order normally hash differently.
        std::size_t hash = listSize;
        for (auto attribute = list; attribute != capture.attributes.end(); ++attribute)
            hash = hash * 0x9E3779B97F4A7C15u ^ attribute->hash();
        std::size_t listStart = attributesBefore;
        // Only the first list with a given hash is remembered. A different list that happens to
        // share the hash stays in the array and is used by its own row, but later rows will not
        // find it; that costs space, not correctness.
        const auto [known, added] = listsByHash.try_emplace(hash, attributesBefore, listSize);
        // An equal hash does not prove equal lists, so the contents are compared. The lengths are
        // compared first, which also keeps the comparison inside the earlier list.
        if (!added && known->second.second == listSize &&
            std::equal(
                list, capture.attributes.end(),
                capture.attributes.begin() + static_cast<std::ptrdiff_t>(known->second.first))) {
            listStart = known->second.first;
            // The new list is still the tail of the array, so it can be cut off without moving the
            // start of any other list.
            capture.attributes.erase(list, capture.attributes.end());
        }
        // Positions are stored as indices rather than pointers, since the array may move while
        // later rows are added. `startsBlock` is how the reading side knows when to go on to the
        // next block.
        capture.rows.push_back({static_cast<std::uint32_t>(cells),
                                static_cast<std::uint32_t>(listStart),
                                static_cast<std::uint16_t>(listSize), startsBlock, line.isWrapped(),
                                line.bidiState(), line.renderMode});
    }
    return capture;
}

namespace {

using CapturedRow = BufferCheckpointCapture::Row;

// Calls visit(row, its cells as 8-byte records, its attributes) for each captured row, oldest
// first; the cells are unpacked only when `withCells` is set (else they are empty).
template <class Visit>
void forEachCapturedRow(const BufferCheckpointCapture& capture, bool withCells, Visit visit) {
    // One buffer is reused for all rows, so the cells passed to `visit` are valid only during that
    // call.
    std::vector<std::uint8_t> records;
    const std::uint8_t* packed = nullptr;
    std::size_t block = 0;
    for (const CapturedRow& row : capture.rows) {
        const std::span<const Attribute> rowAttributes(
            capture.attributes.data() + row.attributesStart, row.attributes);
        if (!withCells) {
            visit(row, ByteView(), rowAttributes);
            continue;
        }
        // The blocks are taken in the order in which the capture made them. Rows carry no cell
        // offset, so the cells can be read only by walking from the first row on.
        if (row.startsBlock) packed = capture.blocks[block++].get();
        records.resize(std::size_t{row.cells} * 8);
        // Returns the position after this row's packed cells, which is where the next row begins
        // unless that row starts a block.
        packed = unpackCells(packed, row.cells, records.data());
        visit(row, ByteView(records), rowAttributes);
    }
}

// The rows' texts without the commas between them: each row's written without its cells, as a
// writer with `options` writes it, and the base64 text of its cells.
std::size_t capturedRowsTextBytes(const BufferCheckpointCapture& capture,
                                  const json::EncodeOptions& options,
                                  RepeatedCheckpointTexts* repeated) {
    std::size_t bytes = 0;
    std::string rest;
    forEachCapturedRow(
        capture, false,
        [&](const CapturedRow& row, ByteView, std::span<const Attribute> attributes) {
            // Cleared for each row, so the size read below is that of this row alone while the
            // string's memory is reused.
            rest.clear();
            json::Writer measuring(rest, options);
            writeLineCheckpoint(measuring, ByteView(), attributes, row.wrapped, row.bidi, row.mode,
                                repeated);
            // Base64 turns each started group of 3 bytes into 4 characters. A row of 80 cells has
            // 640 bytes, which makes 214 groups and 856 characters. The quotes around the cells
            // are already counted in `rest`.
            bytes += rest.size() + (std::size_t{row.cells} * 8 + 2) / 3 * 4;
        });
    return bytes;
}

// What the default writer writes around the state and the rows of a buffer checkpoint.
constexpr std::string_view capturedStateOpening = R"({"state":)";
// Begins with the comma that separates the two members, so the state's text can be put directly
// before it.
constexpr std::string_view capturedLinesOpening = R"(,"lines":[)";
constexpr std::string_view capturedLinesClosing = "]}";
// The text handed to a sink at a time.
constexpr std::size_t capturedTextPieceBytes = 64 * 1024;

// Uses the default options, since the text is placed between the constants above, which are
// written in the default form.
std::string capturedStateText(const BufferCheckpointCapture& capture) {
    std::string text;
    json::Writer writer(text);
    json::encodeInto(writer, capture.state);
    return text;
}

}  // namespace

// Goes through the rows twice, first to learn the length of the text and then to write it. The
// first pass also fills the cache of repeated texts, so the second mostly splices.
void BufferCheckpointCapture::write(json::Writer& writer) const {
    writer.beginObject();
    writer.key("state");
    json::encodeInto(writer, state);
    writer.key("lines");
    writer.beginArray();
    // Spliced texts are parsed again when keys are sorted; that writer writes each anew.
    std::optional<RepeatedCheckpointTexts> texts;
    if (!writer.options().sortKeys) texts.emplace(writer.options());
    // Null when keys are sorted, which makes writeLineCheckpoint write each attribute and bidi
    // state directly.
    RepeatedCheckpointTexts* const repeated = texts ? &*texts : nullptr;
    // The text is reserved at its length, so that a long scrollback's text never outgrows its
    // block: growing would copy the whole text into a new block while the old one is still held.
    // The rows are measured without their cells (which make most of the text and most of the
    // time); a comma follows each, and the array and the object close after them.
    writer.reserve(capturedRowsTextBytes(*this, writer.options(), repeated) + rows.size() + 2);
    forEachCapturedRow(*this, true,
                       [&](const Row& row, ByteView cells, std::span<const Attribute> attributes) {
                           writeLineCheckpoint(writer, cells, attributes, row.wrapped, row.bidi,
                                               row.mode, repeated);
                       });
    writer.endArray();
    writer.endObject();
}

// Gives the length of the text that write(sink) produces, without unpacking any cells. Three rows
// have two commas between them; the case of no rows is handled apart, because 0 - 1 on an unsigned
// size would wrap around. A change to how the sink version builds its text has to be made here
// too.
std::size_t BufferCheckpointCapture::textBytes() const {
    RepeatedCheckpointTexts texts{json::EncodeOptions{}};
    return capturedStateOpening.size() + capturedStateText(*this).size() +
           capturedLinesOpening.size() + capturedRowsTextBytes(*this, {}, &texts) +
           (rows.empty() ? 0 : rows.size() - 1) + capturedLinesClosing.size();
}

// The text json::Writer writes with the default options, put together here so that it can be
// handed on a piece at a time: no whole text of a long scrollback is ever held.
void BufferCheckpointCapture::write(const plist::Sink& sink) const {
    std::string piece(capturedStateOpening);
    piece += capturedStateText(*this);
    piece += capturedLinesOpening;
    RepeatedCheckpointTexts texts{json::EncodeOptions{}};
    bool first = true;
    forEachCapturedRow(
        *this, true, [&](const Row& row, ByteView cells, std::span<const Attribute> attributes) {
            // Each row gets a writer of its own, which knows nothing of the rows before it, so the
            // separating commas are added by hand.
            if (!first) piece.push_back(',');
            first = false;
            // The writer appends to `piece`, behind the opening text or the rows still waiting
            // there.
            json::Writer writer(piece);
            writeLineCheckpoint(writer, cells, attributes, row.wrapped, row.bidi, row.mode, &texts);
            if (piece.size() >= capturedTextPieceBytes) {
                // The sink gets a view into `piece`, which is cleared right after the call, so it
                // must be done with the bytes or have copied them when it returns.
                sink(asBytes(piece));
                piece.clear();
            }
        });
    // Added after the last row and sent with whatever has not yet been handed on. A small or empty
    // buffer therefore reaches the sink in this one call.
    piece += capturedLinesClosing;
    sink(asBytes(piece));
}

// Throws TerminalCheckpointError when the numbers do not fit together, before the rows are checked
// one by one. restoreCheckpoint calls this first and relies on these ranges in its arithmetic.
void BufferCheckpoint::validate() const {
    const auto cols = state.value<std::int64_t>("_cols");
    const auto rows = state.value<std::int64_t>("_rows");
    const auto yBase = state.value<std::int64_t>("_yBase");
    const auto x = state.value<std::int64_t>("_x");
    const auto y = state.value<std::int64_t>("_y");
    const auto scrollTop = state.value<std::int64_t>("_scrollTop");
    const auto scrollBottom = state.value<std::int64_t>("_scrollBottom");
    const auto marginLeft = state.value<std::int64_t>("_marginLeft");
    const auto marginRight = state.value<std::int64_t>("_marginRight");
    const auto yDisp = state.value<std::int64_t>("_yDisp");
    // May be null, in which case there is no history limit to check.
    const auto history = state.value<std::optional<std::int64_t>>("scrollback");
    const auto savedX = state.value<std::int64_t>("savedX");
    const auto savedY = state.value<std::int64_t>("savedY");
    const auto saved = static_cast<std::int64_t>(lines.size());

    // With 24 rows and a _yBase of 100, at least 124 saved rows are needed. A checkpoint without
    // rows passes only if _yBase is 0. The cursor column may equal the column count, one past the
    // last column, while the margins must stay inside. The order matters: _yBase is bounded by the
    // saved row count, itself bounded, before rows + yBase is computed, so that sum cannot
    // overflow.
    const bool sound = cols >= 2 && cols <= maxCols && rows >= 1 && rows <= maxRows &&
                       (!history || (*history >= 0 && *history <= maxScrollback)) && savedX >= 0 &&
                       savedX <= maxCols && savedY >= -maxSavedY && savedY <= maxSavedY &&
                       saved <= maxSavedRows && yBase >= 0 && saved >= yBase &&
                       (saved == 0 || saved >= rows + yBase) && yDisp >= 0 && yDisp <= yBase &&
                       x >= 0 && x <= cols && y >= 0 && y <= rows - 1 && scrollTop >= 0 &&
                       scrollTop <= scrollBottom && scrollBottom <= rows - 1 && marginLeft >= 0 &&
                       marginLeft <= marginRight && marginRight <= cols - 1;
    if (!sound) throw TerminalCheckpointError();
    for (const auto& line : lines)
        line.validate();
}

// Replaces the whole contents of the buffer with the checkpoint. The row checks and the reading of
// values can throw, so they are done before the first member is assigned, and a checkpoint refused
// there leaves the old contents in place.
void Buffer::restoreCheckpoint(const Checkpoint& checkpoint) {
    checkpoint.validate();
    const TerminalCheckpointArchive& s = checkpoint.state;

    // Everything is read and built aside first; the buffer changes only at the end.
    const auto x = s.value<std::int64_t>("_x");
    const auto y = s.value<std::int64_t>("_y");
    const auto yBase = s.value<std::int64_t>("_yBase");
    const auto yDisp = s.value<std::int64_t>("_yDisp");
    const auto newXDisp = s.value<std::int64_t>("xDisp");
    const auto newXBase = s.value<std::int64_t>("xBase");
    const auto newLinesTop = s.value<std::int64_t>("linesTop");
    const auto scrollTop = s.value<std::int64_t>("_scrollTop");
    const auto scrollBottom = s.value<std::int64_t>("_scrollBottom");
    const auto newTabStops = s.value<std::vector<bool>>("tabStops");
    const auto newSavedX = s.value<std::int64_t>("savedX");
    const auto newSavedY = s.value<std::int64_t>("savedY");
    const auto newSavedOriginMode = s.value<bool>("savedOriginMode");
    const auto newSavedMarginMode = s.value<bool>("savedMarginMode");
    const auto newSavedWraparound = s.value<bool>("savedWraparound");
    const auto newSavedReverseWraparound = s.value<bool>("savedReverseWraparound");
    const auto marginLeft = s.value<std::int64_t>("_marginLeft");
    const auto marginRight = s.value<std::int64_t>("_marginRight");
    const auto newSavedAttr = s.value<Attribute>("savedAttr");
    const auto newSavedCharset = s.value<SavedCharset>("savedCharset");
    const auto newHasScrollback = s.value<bool>("hasScrollback");
    const auto cols = s.value<std::int64_t>("_cols");
    const auto rows = s.value<std::int64_t>("_rows");
    const auto newScrollback = s.value<std::optional<std::int64_t>>("scrollback");
    const auto newCurAttr = s.value<Attribute>("curAttr");
    const auto newInsertMode = s.value<bool>("insertMode");
    const auto newMarginMode = s.value<bool>("marginMode");
    const auto newWraparound = s.value<bool>("wraparound");
    const auto newDefaultBidiState = s.value<BidiPresentationState>("defaultBidiState");
    // Checkpoints written before the engine told a pending wrap at a margin apart lack the key.
    const auto marginWrapY =
        s.values.contains("marginWrapY") ? s.value<std::int64_t>("marginWrapY") : -1;

    // With 24 rows and a scrollback of 1000 the ring holds 1024 rows; with no scrollback value it
    // holds just the 24. The outer max keeps room for the full screen whatever the upper bound on
    // saved rows is.
    const std::int64_t capacity =
        std::max(rows, std::min(rows + newScrollback.value_or(0), BufferCheckpoint::maxSavedRows));
    // Rows beyond the capacity are the oldest history rows, which the ring gives up as it would
    // have when they scrolled off (an alternate screen once kept more rows than its height); rows
    // below the screen are never given up. A tab-stop array of another length than the column
    // count would be indexed out of range.
    const std::int64_t excess =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(checkpoint.lines.size()) - capacity);
    // Only the _yBase rows above the screen may be dropped. With 1100 saved rows and room for
    // 1024, 76 have to go, which is accepted if _yBase is 80 but refused if it is 70.
    if (excess > yBase || static_cast<std::int64_t>(newTabStops.size()) != cols)
        throw TerminalCheckpointError();

    // Lives until the function returns, so it covers both the adding of the new rows' attributes
    // to the table and the replacement of the old rows near the end.
    AttributeTable::Hold hold(*attributes_);
    auto ring = makeRing(capacity);
    // Starts behind the dropped rows. The saved rows are ordered oldest first, so skipping from
    // the front loses only the oldest history.
    for (auto saved = checkpoint.lines.begin() + excess; saved != checkpoint.lines.end(); ++saved) {
        auto line =
            std::make_shared<BufferLine>(BufferLine::restoreCheckpoint(*saved, *attributes_));
        // Printing, editing and reflow address every column of the screen in each row.
        if (line->count() < cols) line->resize(cols, CharData::Null);
        ring->push(std::move(line));
    }
    // A checkpoint without rows gets blank screen rows, so the cursor row exists.
    for (std::int64_t i = ring->count(); i < rows; ++i)
        ring->push(std::make_shared<BufferLine>(cols, CharData::Null, false, newDefaultBidiState));

    x_ = x;
    y_ = y;
    // The dropped rows came before the screen, so its start moves up by as many: a _yBase of 80
    // with 76 rows dropped becomes 4. The check above keeps this from going below 0.
    yBase_ = yBase - excess;
    // If the view was on rows that have been dropped, it moves to the oldest one left.
    yDisp_ = std::max<std::int64_t>(0, yDisp - excess);
    xDisp = newXDisp;
    xBase = newXBase;
    // Rows dropped here are counted like rows that scrolled out of the history, but only for a
    // buffer that has one. A saved value of 10 with 76 rows dropped becomes 86, or stays 10
    // without scrollback.
    linesTop = newLinesTop + (newHasScrollback ? excess : 0);
    scrollTop_ = scrollTop;
    scrollBottom_ = scrollBottom;
    tabStops.assign(newTabStops.begin(), newTabStops.end());
    savedX = newSavedX;
    savedY = newSavedY;
    savedOriginMode = newSavedOriginMode;
    savedMarginMode = newSavedMarginMode;
    savedWraparound = newSavedWraparound;
    savedReverseWraparound = newSavedReverseWraparound;
    marginLeft_ = marginLeft;
    marginRight_ = marginRight;
    savedAttr = newSavedAttr;
    savedCharset = newSavedCharset;
    hasScrollback = newHasScrollback;
    cols_ = cols;
    rows_ = rows;
    scrollback = newScrollback;
    setCurAttr(newCurAttr);
    insertMode = newInsertMode;
    marginMode = newMarginMode;
    wraparound = newWraparound;
    defaultBidiState = newDefaultBidiState;
    // The new rows take effect only here, after all of them have been built.
    lines_ = std::move(ring);
    // A saved row holds cells, attributes, wrapping, bidi state and render mode but no images, so
    // the count starts again at 0.
    linesWithImagesCount_ = 0;
    // validate() does not look at this value, so its range is checked here: on 24 rows 0 to 23 are
    // kept, and anything else becomes -1, the same value used when the key is absent.
    marginWrapY_ = marginWrapY >= 0 && marginWrapY < rows ? marginWrapY : -1;
}

}  // namespace corvane::termloom
