#include "corvane/todos/record.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::todos {

namespace {

std::string_view todoErrorName(TodoError::Kind kind) {
    switch (kind) {
        case TodoError::Kind::emptyText:
            return "emptyText";
        case TodoError::Kind::missing:
            return "missing";
        case TodoError::Kind::discarded:
            return "discarded";
        case TodoError::Kind::invalidRecord:
            return "invalidRecord";
        case TodoError::Kind::invalidChange:
            return "invalidChange";
        case TodoError::Kind::counterExhausted:
            return "counterExhausted";
        case TodoError::Kind::changed:
            return "changed";
    }
    return "unknown";
}

[[noreturn]] void failInvalidRecord() {
    throw TodoError(TodoError::Kind::invalidRecord);
}

bool isUnicodeWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Entries of every `words` version of a register, distinct and sorted.
std::vector<std::string> distinctWords(const std::vector<TodoVersion>& versions) {
    std::set<std::string> entries;
    for (const TodoVersion& version : versions) {
        if (const auto* words = std::get_if<TodoValue::Words>(&version.value.payload))
            entries.insert(words->begin(), words->end());
    }
    return {entries.begin(), entries.end()};
}

// Versions holding `none` are passed over, so when one writer clears a number while another sets
// it, the readers below see the number that was set.
std::vector<std::int64_t> numbersOf(const std::vector<TodoVersion>& versions) {
    std::vector<std::int64_t> numbers;
    for (const TodoVersion& version : versions) {
        if (const auto* number = std::get_if<std::int64_t>(&version.value.payload))
            numbers.push_back(*number);
    }
    return numbers;
}

// An empty clock passes, which is why validate() tests for emptiness separately.
bool allCountersPositive(const VectorClock& clock) {
    return std::all_of(clock.begin(), clock.end(),
                       [](const auto& entry) { return entry.second >= 1; });
}

// The inverse of fieldKey(); a key that names no field gives nullopt, which validate() refuses.
std::optional<TodoField> fieldNamed(std::string_view key) {
    return json::fromRawText<TodoField>(key);
}

constexpr std::array<std::pair<int, std::string_view>, 5> valueCaseNames{
    {{0, "words"}, {1, "state"}, {2, "number"}, {3, "context"}, {4, "none"}}};

}  // namespace

TodoError::TodoError(Kind kind)
    : std::runtime_error("todo error: " + std::string(todoErrorName(kind))), kind_(kind) {}

// Whether `a` has seen everything that `b` has. A writer missing from `a` counts as 0, so {A:2}
// contains {A:1} but not {B:1}, and every clock contains an empty one.
bool containsClock(const VectorClock& a, const VectorClock& b) {
    for (const auto& [writer, counter] : b) {
        auto found = a.find(writer);
        std::uint64_t have = found == a.end() ? 0 : found->second;
        if (have < counter) return false;
    }
    return true;
}

// This is a true order only while counters are positive: {A:1,B:0} and {A:1} differ yet contain
// each other, so each would dominate the other. validate() refuses such zero counters.
bool strictlyDominates(const VectorClock& a, const VectorClock& b) {
    return containsClock(a, b) && a != b;
}

// Takes the higher counter for each writer: {A:2,B:1} and {B:3} give {A:2,B:3}. A writer found
// only in `b` starts at 0 through operator[] and then takes b's counter.
VectorClock clockMaximum(const VectorClock& a, const VectorClock& b) {
    VectorClock result = a;
    for (const auto& [writer, counter] : b) {
        std::uint64_t& entry = result[writer];
        entry = std::max(entry, counter);
    }
    return result;
}

std::string fieldKey(TodoField field) {
    return std::string(json::rawText(field));
}

// Empty text is blank too. The loop ends because decodeNext moves `index` past each scalar it
// reads.
bool isBlank(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        if (!scalar) return false;  // invalid bytes are content, not white space
        if (!isUnicodeWhiteSpace(*scalar)) return false;
    }
    return true;
}

// ---- TodoValue ------------------------------------------------------------------------------

TodoValue TodoValue::fromJson(json::Value value) {
    std::size_t which = json::findSingleCase(value, valueCaseNames);
    std::string_view name = valueCaseNames[which].second;
    json::Value payload = *value.find(name);
    // `none` carries no value, so it returns before "_0" is required.
    if (name == "none") return none();
    std::optional<json::Value> inner = payload.find("_0");
    if (!inner || inner->isNull()) json::detail::throwMissing(std::string(name) + "._0");
    try {
        switch (which) {
            case 0:
                return words(json::decodeValue<Words>(*inner));
            case 1:
                return state(json::decodeValue<TodoState>(*inner));
            case 2:
                return number(json::decodeValue<std::int64_t>(*inner));
            default:
                return context(json::decodeValue<TodoContext>(*inner));
        }
    } catch (const json::DecodeError& error) {
        // The error is raised again with the place added, such as "number._0".
        json::detail::throwAt(std::string(name) + "._0", error);
    }
}

void TodoValue::toJson(json::Writer& writer) const {
    writer.beginObject();
    writer.key(valueCaseNames[payload.index()].second);
    writer.beginObject();
    std::visit(
        [&](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            // A number 5 is written as {"number":{"_0":5}}, while none leaves the inner object
            // empty: {"none":{}}.
            if constexpr (!std::is_same_v<Held, None>) {
                writer.key("_0");
                json::encodeInto(writer, held);
            }
        },
        payload);
    writer.endObject();
    writer.endObject();
}

// A field may hold only the kind of value listed for it here. Original, text and state cannot be
// `none`; the other fields use it to say that nothing is set.
bool accepts(TodoField field, const TodoValue& value) {
    const bool isNone = std::holds_alternative<TodoValue::None>(value.payload);
    switch (field) {
        case TodoField::original:
        case TodoField::text: {
            const auto* words = std::get_if<TodoValue::Words>(&value.payload);
            return words && !words->empty() &&
                   std::none_of(words->begin(), words->end(),
                                [](const std::string& entry) { return isBlank(entry); });
        }
        case TodoField::state: {
            const auto* state = std::get_if<TodoState>(&value.payload);
            // Discarded is never stored as a value. state() derives it from the deletion clock.
            return state && *state != TodoState::discarded;
        }
        case TodoField::priority: {
            const auto* number = std::get_if<std::int64_t>(&value.payload);
            return isNone || (number && *number >= 0 && *number <= 2);
        }
        case TodoField::due:
            return isNone || std::holds_alternative<std::int64_t>(value.payload);
        case TodoField::minutes: {
            const auto* number = std::get_if<std::int64_t>(&value.payload);
            return isNone || (number && *number > 0);
        }
        case TodoField::context:
            return isNone || std::holds_alternative<TodoContext>(value.payload);
    }
    return false;
}

// ---- TodoRecord: reading --------------------------------------------------------------------

const std::vector<TodoVersion>& TodoRecord::versions(TodoField field) const {
    // Lives for the whole program, so the returned reference stays valid when the field has no
    // register.
    static const std::vector<TodoVersion> noVersions;
    auto found = fields.find(fieldKey(field));
    return found == fields.end() ? noVersions : found->second;
}

std::vector<std::string> TodoRecord::texts() const {
    return distinctWords(versions(TodoField::text));
}

std::vector<std::string> TodoRecord::originals() const {
    return distinctWords(versions(TodoField::original));
}

// Among versions that stand side by side, done wins over open, and either wins over a deletion. A
// record with versions open and done therefore reads as done, whatever their order.
TodoState TodoRecord::state() const {
    bool anyOpen = false;
    for (const TodoVersion& version : versions(TodoField::state)) {
        if (const auto* state = std::get_if<TodoState>(&version.value.payload)) {
            if (*state == TodoState::done) return TodoState::done;
            if (*state == TodoState::open) anyOpen = true;
        }
    }
    if (anyOpen || deletion.empty()) return TodoState::open;
    return TodoState::discarded;
}

std::int64_t TodoRecord::priority() const {
    std::vector<std::int64_t> numbers = numbersOf(versions(TodoField::priority));
    // The highest of the concurrent priorities wins; 1 stands in when no number is set.
    return numbers.empty() ? 1 : *std::max_element(numbers.begin(), numbers.end());
}

std::optional<std::int64_t> TodoRecord::minutes() const {
    std::vector<std::int64_t> numbers = numbersOf(versions(TodoField::minutes));
    if (numbers.empty()) return std::nullopt;
    return *std::max_element(numbers.begin(), numbers.end());
}

std::optional<double> TodoRecord::dueUnixSeconds() const {
    std::vector<std::int64_t> numbers = numbersOf(versions(TodoField::due));
    if (numbers.empty()) return std::nullopt;
    // The earliest of the concurrent due times wins. The stored number is in milliseconds, so 1500
    // gives 1.5.
    return static_cast<double>(*std::min_element(numbers.begin(), numbers.end())) / 1000.0;
}

std::optional<TodoContext> TodoRecord::context() const {
    const std::vector<TodoVersion>& register_ = versions(TodoField::context);
    if (register_.empty()) return std::nullopt;
    const TodoValue& first = register_.front().value;
    for (const TodoVersion& version : register_) {
        // Contexts have no order to choose by, so any disagreement, including one between a
        // context and `none`, reads as no context.
        if (!(version.value == first)) return std::nullopt;
    }
    if (const auto* context = std::get_if<TodoContext>(&first.payload)) return *context;
    return std::nullopt;
}

// Hashes the canonical encoding, so copies with equal contents get the same revision. The order of
// versions inside a register counts too, which is why normalize() sorts them.
std::string TodoRecord::revision() const {
    return sha256Hex(asBytes(json::encode(*this, canonicalJson)));
}

// ---- TodoRecord: checks and merge -----------------------------------------------------------

void TodoRecord::validate() const {
    if (id.empty()) failInvalidRecord();
    // A NaN or infinite createdAt carries through the sum and is refused here.
    if (!std::isfinite(createdAt + referenceDateUnixSeconds)) failInvalidRecord();
    if (seen.empty() || !allCountersPositive(seen)) failInvalidRecord();
    // `seen` has to cover the deletion and, further down, the clock of every version, since it
    // stands for all that this record knows.
    if (!containsClock(seen, deletion)) failInvalidRecord();
    for (const auto& [key, register_] : fields) {
        std::optional<TodoField> field = fieldNamed(key);
        if (!field || register_.empty()) failInvalidRecord();
        for (const TodoVersion& version : register_) {
            if (version.writer.empty() || version.counter < 1 || version.clock.empty())
                failInvalidRecord();
            auto own = version.clock.find(version.writer);
            // A version's clock must include the write itself: writer A with counter 3 needs
            // exactly A:3 in its clock.
            if (own == version.clock.end() || own->second != version.counter) failInvalidRecord();
            if (!allCountersPositive(version.clock) || !containsClock(seen, version.clock))
                failInvalidRecord();
            if (!accepts(*field, version.value)) failInvalidRecord();
        }
    }
    // Only a record with a deletion may lack these fields, because normalize() empties the fields
    // of a discarded one.
    if (deletion.empty() &&
        (versions(TodoField::state).empty() || texts().empty() || originals().empty()))
        failInvalidRecord();
}

void TodoRecord::normalize() {
    for (auto entry = fields.begin(); entry != fields.end();) {
        std::vector<TodoVersion> kept;
        for (TodoVersion& version : entry->second) {
            // Writer and counter together identify a write. The same write arriving through both
            // copies is kept once, but two different contents under one identity cannot be
            // reconciled and are refused.
            auto repeat = std::find_if(kept.begin(), kept.end(), [&](const TodoVersion& other) {
                return other.writer == version.writer && other.counter == version.counter;
            });
            if (repeat == kept.end()) {
                kept.push_back(std::move(version));
            } else if (!(*repeat == version)) {
                failInvalidRecord();
            }
        }
        // A deletion removes just the versions it had seen. With deletion {A:2}, a version at
        // {A:1} goes, while one at {A:2,B:1} stays because B's write was unknown to it.
        std::erase_if(kept, [&](const TodoVersion& version) {
            return !containsClock(version.clock, deletion);
        });
        std::vector<TodoVersion> survivors;
        // Of {A:1} and {A:2} only the second survives; {A:2} and {A:1,B:1} both do, since neither
        // contains the other. Survivors are copied, not moved, because later rounds still compare
        // against every clock in `kept`.
        for (const TodoVersion& version : kept) {
            bool dominated = std::any_of(kept.begin(), kept.end(), [&](const TodoVersion& other) {
                return strictlyDominates(other.clock, version.clock);
            });
            if (!dominated) survivors.push_back(version);
        }
        // Identities are unique by now, so this order is total and does not depend on which copy
        // was merged into which.
        std::sort(survivors.begin(), survivors.end(),
                  [](const TodoVersion& a, const TodoVersion& b) {
                      return std::tie(a.writer, a.counter) < std::tie(b.writer, b.counter);
                  });
        if (survivors.empty()) {
            // An empty register is removed altogether, as validate() refuses one.
            entry = fields.erase(entry);
        } else {
            entry->second = std::move(survivors);
            ++entry;
        }
    }
    // Has to follow the loop, since state() reads the surviving state versions. Other versions
    // that outlived the deletion, such as a concurrent edit of the text, are dropped here when no
    // state version did.
    if (state() == TodoState::discarded) fields.clear();
}

void TodoRecord::merge(const TodoRecord& other) {
    // Tested first, so a record with another id is refused before anything changes.
    if (other.id != id) failInvalidRecord();
    // Both clocks are joined before normalize() runs, so that a deletion known to only one copy
    // also removes the versions held by the other.
    seen = clockMaximum(seen, other.seen);
    deletion = clockMaximum(deletion, other.deletion);
    createdAt = std::min(createdAt, other.createdAt);
    for (const auto& [key, register_] : other.fields) {
        // Creates the register when this copy lacks the field. Versions are simply appended, and
        // normalize() sorts out repeats and replaced ones.
        std::vector<TodoVersion>& mine = fields[key];
        mine.insert(mine.end(), register_.begin(), register_.end());
    }
    normalize();
}

}  // namespace corvane::todos
