// The one request a phone sends the Mac about presentations, and the Mac's one answer. Both are
// written compactly with "/" escaped as "\/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/presentation_library_records.hpp"
#include "corvane/core/presentation_show.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

// Carries one request and one reply as flat records: the action says what is asked, and the
// remaining members are optional, so a sender fills in just those it needs. Decks, shows,
// controls, reports and receipts come from the records of the two included headers. Each type
// lists its members with their JSON keys in jsonFields, and the encodeWire overloads turn either
// record into text with the same settings. Nothing here checks that the members present suit the
// action, so that is left to the code that handles the record.
struct PresentationWireCommand {
    enum class Action {
        decks,
        manifest,
        // Spelled differently from its wire name "register", which is a reserved word in C++ and
        // cannot name an enumerator.
        registerDeck,
        create,
        watch,
        ask,
        save,
        handoff,
        control,
        takeback,
        remove,
        interrupt,
    };

    Action action = Action::decks;
    std::optional<std::string> deck;
    std::optional<std::string> path;
    std::optional<std::string> title;
    std::optional<std::string> session;
    std::optional<std::string> block;
    std::optional<std::string> intent;
    std::optional<std::string> text;
    std::optional<std::string> slide;
    std::optional<std::string> revision;
    std::optional<std::string> base;
    std::optional<std::string> requestID;
    std::optional<PresentationShow> state;
    // Brings its own commandID and showID. A control sent again needs the same commandID, since
    // that is how a show recognises the repeat.
    std::optional<PresentationControl> control;
    std::optional<std::uint64_t> generation;
    std::optional<PresentationShowReport> show;
    std::optional<std::vector<PresentationControlReceipt>> outcomes;
    // Has three states: absent, false and true. Testing the optional itself tells presence, not
    // the value.
    std::optional<bool> trash;

    // Has to be declared because the constructor below suppresses the implicit one.
    PresentationWireCommand() = default;
    explicit PresentationWireCommand(Action action, std::optional<std::string> deck = std::nullopt,
                                     std::optional<std::string> path = std::nullopt)
        : action(action), deck(std::move(deck)), path(std::move(path)) {}

    static constexpr auto jsonFields() {
        using S = PresentationWireCommand;
        // A member missing from this tuple is left out of the JSON, so a new member needs an entry
        // here too.
        return std::tuple{json::field("action", &S::action),
                          json::field("deck", &S::deck),
                          json::field("path", &S::path),
                          json::field("title", &S::title),
                          json::field("session", &S::session),
                          json::field("block", &S::block),
                          json::field("intent", &S::intent),
                          json::field("text", &S::text),
                          json::field("slide", &S::slide),
                          json::field("revision", &S::revision),
                          json::field("base", &S::base),
                          json::field("requestID", &S::requestID),
                          json::field("state", &S::state),
                          json::field("control", &S::control),
                          json::field("generation", &S::generation),
                          json::field("show", &S::show),
                          json::field("outcomes", &S::outcomes),
                          json::field("trash", &S::trash)};
    }
};

// Stays in the enum's namespace so that argument-dependent lookup finds it; the argument's value
// is unused. The array length must follow the rows: 13 with twelve rows would add a pair of
// `decks` and an empty name.
constexpr auto jsonEnumValues(PresentationWireCommand::Action) {
    using A = PresentationWireCommand::Action;
    return std::array<std::pair<A, std::string_view>, 12>{{
        {A::decks, "decks"},
        {A::manifest, "manifest"},
        {A::registerDeck, "register"},
        {A::create, "create"},
        {A::watch, "watch"},
        {A::ask, "ask"},
        {A::save, "save"},
        {A::handoff, "handoff"},
        {A::control, "control"},
        {A::takeback, "takeback"},
        {A::remove, "remove"},
        {A::interrupt, "interrupt"},
    }};
}

struct PresentationWireReply {
    // Starts as true, so a reply counts as accepted unless it is built by `failure` or changed by
    // hand.
    bool accepted = true;
    std::optional<std::string> error;
    std::optional<std::vector<PresentationDeckSummary>> decks;
    std::optional<std::vector<std::string>> themes;
    std::optional<PresentationManifest> manifest;
    std::optional<std::uint64_t> generation;
    std::optional<std::vector<PresentationControl>> controls;
    std::optional<std::string> delivery;
    std::optional<PresentationShowReport> hostShow;
    std::optional<PresentationControlReceipt> receipt;
    std::optional<PresentationShow> state;
    std::optional<bool> trashed;

    // Sets the flag and the sentence together and leaves every other member absent.
    static PresentationWireReply failure(std::string sentence) {
        PresentationWireReply reply;
        reply.accepted = false;
        reply.error = std::move(sentence);
        return reply;
    }

    static constexpr auto jsonFields() {
        using S = PresentationWireReply;
        // The key is not always the member name: `hostShow` travels as "macShow", so renaming the
        // member is harmless but changing the key breaks the peer.
        return std::tuple{
            json::field("accepted", &S::accepted), json::field("error", &S::error),
            json::field("decks", &S::decks),       json::field("themes", &S::themes),
            json::field("manifest", &S::manifest), json::field("generation", &S::generation),
            json::field("controls", &S::controls), json::field("delivery", &S::delivery),
            json::field("macShow", &S::hostShow),  json::field("receipt", &S::receipt),
            json::field("state", &S::state),       json::field("trashed", &S::trashed)};
    }
};

// The writer settings of both records: compact, keys in member order, "/" as "\/".
inline constexpr json::EncodeOptions presentationWireEncoding{.escapeSlash = true};

// A path `a/b` leaves as `a\/b`, which a JSON reader turns back into `a/b`.
inline std::string encodeWire(const PresentationWireCommand& command) {
    return json::encode(command, presentationWireEncoding);
}
inline std::string encodeWire(const PresentationWireReply& reply) {
    return json::encode(reply, presentationWireEncoding);
}

}  // namespace corvane::core
