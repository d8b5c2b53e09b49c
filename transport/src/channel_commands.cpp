// The action-plus-members command records, their JSON forms and their shape checks.
#include <array>
#include <cmath>
#include <regex>
#include <set>

#include "corvane/platform/utf8.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/secret.hpp"

namespace corvane::transport {

namespace {

// Matches upper-case hexadecimal only, so the same ID in lower case is refused. The pattern is
// compiled once, on first use.
const std::regex& recordingIDPattern() {
    static const std::regex pattern(
        "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return pattern;
}

// Lower-case only, the opposite of recording IDs, with 64 digits for the 32 bytes of a SHA-256.
const std::regex& recordingHashPattern() {
    static const std::regex pattern("^[0-9a-f]{64}$");
    return pattern;
}

// Every member of a JSON object as its raw text; throws DecodeError for anything but an object.
CommandFields readFields(json::Value value) {
    if (!value.isObject()) throw json::DecodeError("command must be a JSON object");
    CommandFields fields;
    // Keeps each member as its own text, unknown ones included, so that the shape checks can see
    // them and toJson can write them back.
    for (const auto& [name, member] : value.members())
        fields.insert_or_assign(std::string(name), member.dump());
    return fields;
}

// A string member, empty when absent or null.
std::string stringMember(json::Value object, std::string_view name) {
    std::optional<json::Value> member = object.find(name);
    if (!member || member->isNull()) return {};
    if (!member->isString()) throw json::DecodeError("must be a string", std::string(name));
    return std::string(member->asString());
}

// Writes `fields` with `typed` members replacing (or, when unset, removing) their raw forms.
void writeFields(json::Writer& writer, const CommandFields& fields,
                 const std::map<std::string_view, std::optional<std::string>>& typed) {
    writer.beginObject();
    for (const auto& [name, raw] : fields) {
        // A typed name is skipped here even when its value is unset, which is how an unset entry
        // removes the raw member. It also keeps a name from being written twice.
        if (typed.contains(name)) continue;
        writer.key(name);
        writer.raw(raw);
    }
    for (const auto& [name, text] : typed) {
        if (!text) continue;
        writer.key(name);
        // Typed values are inserted as finished JSON, so callers must quote strings first, as
        // jsonQuoted does.
        writer.raw(*text);
    }
    writer.endObject();
}

std::string jsonQuoted(std::string_view text) {
    std::string out;
    json::Writer writer(out);
    writer.string(text);
    return out;
}

// The members an action may carry besides action and id, which every terminal command may have.
struct TerminalAction {
    std::string_view name;
    std::set<std::string_view> members;
};

// The list of accepted terminal actions. The array size must match the number of entries: a
// missing one would leave an entry with an empty name, and a command without an action would then
// match it.
const std::array<TerminalAction, 18>& terminalActions() {
    static const std::array<TerminalAction, 18> actions{{
        {"list", {}},
        {"directories", {"directory"}},
        {"create", {"name", "provider", "directory", "size", "agent"}},
        {"rename", {"name"}},
        {"attach", {"epoch", "takeControl", "resumeEnded"}},
        {"read", {"epoch", "position", "checkpointOffset"}},
        {"input", {"epoch", "lease", "requestID", "data", "submit", "paste"}},
        {"receipt", {"requestID"}},
        {"resize", {"epoch", "lease", "size"}},
        {"release", {"epoch", "lease"}},
        {"interrupt", {"epoch", "lease", "requestID"}},
        {"reload", {"epoch", "lease", "requestID"}},
        {"end", {"epoch", "lease"}},
        {"delete", {}},
        {"follow", {"epoch", "position", "followVersion", "historyTail", "noRepair", "requestID"}},
        {"history",
         {"epoch", "position", "blocks", "anchor", "anchorText", "anchorDepth", "rows",
          "historyQuery"}},
        {"models", {}},
        {"activity", {"epoch", "lease"}},
    }};
    return actions;
}

// Returns nullptr for an unknown action. The pointer stays valid, as the table lives until the
// program ends.
const TerminalAction* findTerminalAction(std::string_view name) {
    for (const TerminalAction& action : terminalActions())
        if (action.name == name) return &action;
    return nullptr;
}

// Unlike the terminal table, a presentation command gets no implied id; only action is accepted
// beyond these members.
const std::map<std::string_view, std::set<std::string_view>>& presentationActions() {
    static const std::map<std::string_view, std::set<std::string_view>> actions{
        {"decks", {}},
        {"manifest", {"deck"}},
        {"register", {"path", "session"}},
        {"create", {"path", "title", "session"}},
        {"ask", {"deck", "session", "slide", "revision", "text", "requestID", "block", "intent"}},
        {"save", {"deck", "base", "text", "requestID"}},
        {"handoff", {"deck", "state"}},
        {"control", {"control"}},
        {"takeback", {}},
        {"watch", {"generation", "show", "outcomes"}},
        {"remove", {"deck", "trash"}},
        {"interrupt", {"deck", "session"}},
    };
    return actions;
}

const std::map<std::string_view, std::set<std::string_view>>& todoActions() {
    static const std::map<std::string_view, std::set<std::string_view>> actions{
        {"summary", {"generation", "after"}},
        {"records", {"generation", "ids"}},
        {"merge", {"records"}},
        {"watch", {"generation"}},
    };
    return actions;
}

}  // namespace

bool validRecordingID(std::string_view id) {
    return std::regex_match(id.begin(), id.end(), recordingIDPattern());
}

bool validRecordingHash(std::string_view hash) {
    return std::regex_match(hash.begin(), hash.end(), recordingHashPattern());
}

// ---- JSON forms -----------------------------------------------------------------------------

ActionCommand ActionCommand::fromJson(json::Value value) {
    ActionCommand command;
    command.fields = readFields(value);
    command.action = stringMember(value, "action");
    return command;
}

void ActionCommand::toJson(json::Writer& writer) const {
    writeFields(writer, fields, {{"action", jsonQuoted(action)}});
}

TerminalCommand TerminalCommand::fromJson(json::Value value) {
    TerminalCommand command;
    command.fields = readFields(value);
    command.action = stringMember(value, "action");
    command.id = stringMember(value, "id");
    // The payload now exists twice, decoded in data and as raw text in fields, so wipeData has to
    // deal with both.
    if (std::optional<json::Value> data = value.find("data"); data && !data->isNull()) {
        try {
            command.data = json::decodeValue<Bytes>(*data);
        } catch (const json::DecodeError& error) {
            // Wipes the raw text before the exception leaves, since the command is about to be
            // destroyed with it. The error is thrown again with the member's name.
            command.wipeData();
            throw json::DecodeError(error.reason(), "data");
        }
    }
    return command;
}

void TerminalCommand::toJson(json::Writer& writer) const {
    std::optional<std::string> encodedData;
    if (data) {
        encodedData.emplace();
        json::Writer dataWriter(*encodedData);
        json::encodeInto(dataWriter, *data);
    }
    std::optional<std::string> encodedID;
    // An empty ID is left unset, so the member is omitted rather than written as an empty string.
    if (!id.empty()) encodedID = jsonQuoted(id);
    writeFields(writer, fields,
                {{"action", jsonQuoted(action)}, {"id", encodedID}, {"data", encodedData}});
    if (encodedData) wipe(*encodedData);
}

// Clears the decoded payload and overwrites its raw text, but leaves the entry in fields. Writing
// the command afterwards omits data altogether, because toJson goes by the typed value.
void TerminalCommand::wipeData() noexcept {
    if (data) wipe(*data);
    data.reset();
    if (auto raw = fields.find("data"); raw != fields.end()) wipe(raw->second);
}

RemoteFileCommand RemoteFileCommand::fromJson(json::Value value) {
    RemoteFileCommand command;
    command.fields = readFields(value);
    command.action = stringMember(value, "action");
    command.id = stringMember(value, "id");
    return command;
}

void RemoteFileCommand::toJson(json::Writer& writer) const {
    std::optional<std::string> encodedID;
    if (!id.empty()) encodedID = jsonQuoted(id);
    writeFields(writer, fields, {{"action", jsonQuoted(action)}, {"id", encodedID}});
}

// ---- Shape checks ---------------------------------------------------------------------------

bool validTerminalCommand(const TerminalCommand& command) {
    const TerminalAction* action = findTerminalAction(command.action);
    if (action == nullptr) return false;
    // The count includes action and id, since fields holds every member.
    if (command.fields.size() > maximumTerminalMembers) return false;
    std::size_t total = 0;
    for (const auto& [name, raw] : command.fields) {
        if (name != "action" && name != "id" && !action->members.contains(name)) return false;
        // The raw payload has its own limit, separate from the limit on its decoded size below.
        const std::size_t limit =
            name == "data" ? maximumTerminalDataMemberBytes : maximumTerminalMemberBytes;
        if (raw.size() > limit) return false;
        // Names count as well as raw text, quotes included: a member data with the raw text "QUJD"
        // adds 4 + 6 = 10 bytes.
        total += name.size() + raw.size();
    }
    if (total > maximumTerminalCommandMemberBytes) return false;
    if (command.data && command.data->size() > maximumTerminalDataBytes) return false;
    // These three need no ID, and one that is given is not checked. Every other action, create
    // included, must carry an ID in the recording ID form.
    if (command.action == "list" || command.action == "directories" || command.action == "models")
        return true;
    return validRecordingID(command.id);
}

// Checks names and raw sizes only. The values themselves, such as a deck or a revision, are not
// looked at.
bool validPresentationCommand(const ActionCommand& command) {
    auto action = presentationActions().find(command.action);
    if (action == presentationActions().end()) return false;
    if (command.fields.size() > maximumPresentationMembers) return false;
    for (const auto& [name, raw] : command.fields) {
        if (name != "action" && !action->second.contains(name)) return false;
        // The general limit applies unless the member is one of those given their own limit below.
        std::size_t limit = maximumPresentationMemberBytes;
        if (name == "text") {
            limit = maximumPresentationTextBytes;
        } else if (name == "show" || name == "outcomes" || name == "state") {
            limit = maximumPresentationStateBytes;
        }
        if (raw.size() > limit) return false;
    }
    return true;
}

// Checks the action and member names but sets no size limits. Any of the actions may carry
// expectedListID.
bool validTodoCommand(const ActionCommand& command) {
    auto action = todoActions().find(command.action);
    if (action == todoActions().end()) return false;
    for (const auto& [name, raw] : command.fields) {
        if (name != "action" && name != "expectedListID" && !action->second.contains(name))
            return false;
    }
    return true;
}

// The limit counts bytes, not characters, so a note in a script with multi-byte characters reaches
// it sooner.
bool validRecordingNote(std::string_view note) {
    return note.size() <= maximumRecordingNoteBytes && utf8::isValid(note) &&
           note.find('\0') == std::string_view::npos;
}

// Each action allows its own set of members, and one that does not belong makes the command
// invalid rather than being ignored.
bool validRecordingCommand(const RecordingCommand& command) {
    if (!validRecordingID(command.id)) return false;
    // Only copy may carry a note of its own; for begin the note is part of the descriptor.
    if (command.note && (command.action != "copy" || !validRecordingNote(*command.note)))
        return false;
    if (command.action == "begin") {
        if (!command.descriptor || command.offset || !command.data.empty()) return false;
        const RecordingDescriptor& descriptor = *command.descriptor;
        // The ID appears in both the command and the descriptor, and the two must agree. An empty
        // recording, with no bytes or no duration, is refused.
        return descriptor.id == command.id && descriptor.createdUnix >= 1 &&
               descriptor.createdUnix <= maximumRecordingCreatedUnix && descriptor.byteCount >= 1 &&
               descriptor.byteCount <= maximumRecordingBytes &&
               std::isfinite(descriptor.durationSeconds) && descriptor.durationSeconds > 0 &&
               descriptor.durationSeconds <= maximumRecordingSeconds &&
               validRecordingHash(descriptor.sha256) && validRecordingNote(descriptor.note);
    }
    if (command.action == "append") {
        if (command.descriptor || !command.offset) return false;
        const std::int64_t length = static_cast<std::int64_t>(command.data.size());
        // Subtracting the length from the maximum avoids the overflow that adding it to a huge
        // offset could cause. With a maximum of 1000 and 100 bytes, offset 900 passes and 901 does
        // not. Empty appends are refused.
        return length >= 1 && command.data.size() <= maximumRecordingAppendBytes &&
               *command.offset >= 0 && *command.offset <= maximumRecordingBytes - length;
    }
    // These act on the ID alone, so any descriptor, offset or data is refused. A note on copy was
    // already checked above.
    if (command.action == "finish" || command.action == "status" || command.action == "copy")
        return !command.descriptor && !command.offset && command.data.empty();
    return false;
}

}  // namespace corvane::transport
