/*
 * Reads menu entries, snapshots and menu requests from JSON text, writes them back and compares
 * the records, with no host or client involved. A small builder wraps one innermost entry in as
 * many menus as a test asks for, so the same good or bad entry can be tried at several depths.
 * Accepted texts are checked by a round trip, and refused ones must raise the decode error. The
 * tests keep no state between them and can run in any order.
 */
#include "corvane/transport-bridge/menus.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::transport_bridge {
namespace {

using Item = RemoteApplicationMenuItem;

// The default innermost entry of the builder below. The nesting test recognises the bottom of the
// tree by this id and shortcut.
const std::string command = R"({"id":"quit","kind":"command","title":"Quit","enabled":true,)"
                            R"("state":"off","shortcut":"⌘Q"})";

// A snapshot whose one top-level menu nests `levels` deep, `innermost` at the bottom.
std::string nestedSnapshot(int levels, const std::string& innermost = command) {
    std::string opening, closing;
    // Counting starts at 1 because the innermost entry is itself a level: 1 gives the entry alone,
    // 3 gives M1 around M2 around the entry. Each opening adds one closing, so the text stays
    // balanced.
    for (int level = 1; level < levels; ++level) {
        opening += R"({"kind":"menu","title":"M)" + std::to_string(level) +
                   R"(","enabled":true,"state":"off","children":[)";
        closing += "]}";
    }
    return R"({"sessionID":"s","applicationName":"Finder","items":[)" + opening + innermost +
           closing + R"(],"canReturnToPreviousApplication":false})";
}

TEST(MenuRecords, AnEntryKeepsItsOptionalPartsAsGiven) {
    // A null id reads as unset and the unknown member is skipped, so neither makes the entry fail.
    Item text = json::decode<Item>(R"({"kind":"menu","title":"File","enabled":true,)"
                                   R"("state":"mixed","id":null,"unknown":[1]})");
    EXPECT_EQ(text, (Item{std::nullopt, Item::Kind::menu, "File", true, Item::State::mixed,
                          std::nullopt, std::nullopt}));
    // Unset members are left out of the text, not written as null.
    EXPECT_EQ(json::encode(text),
              R"({"kind":"menu","title":"File","enabled":true,"state":"mixed"})");

    // An empty list of children is not the same as no list: the two compare unequal, and the
    // difference has to survive writing and reading.
    Item withEmptyChildren = text;
    withEmptyChildren.children.emplace();
    EXPECT_NE(withEmptyChildren, text);
    EXPECT_EQ(json::decode<Item>(json::encode(withEmptyChildren)), withEmptyChildren);

    // These lack the kind, the title and the enabled flag in turn. The last has a null state,
    // which a required member refuses although the optional id above accepts it.
    for (std::string_view missing : {
             R"({"title":"t","enabled":true,"state":"off"})",
             R"({"kind":"menu","enabled":true,"state":"off"})",
             R"({"kind":"menu","title":"t","state":"off"})",
             R"({"kind":"menu","title":"t","enabled":true,"state":null})",
         })
        EXPECT_THROW(json::decode<Item>(missing), json::DecodeError) << missing;
}

TEST(MenuRecords, BadRawTextsFailAtAnyDepth) {
    // The raw texts are matched with their case, so Command and ON are refused. The last entry is
    // sound itself, but its child has no title, enabled flag or state, so the failure has to come
    // up from below.
    for (const std::string& innermost : {
             std::string(R"({"kind":"Command","title":"Quit","enabled":false,"state":"off"})"),
             std::string(R"({"kind":"command","title":"Quit","enabled":false,"state":"ON"})"),
             std::string(R"({"kind":"item","title":"Quit","enabled":false,"state":"off"})"),
             std::string(R"({"kind":"command","title":"Quit","enabled":false,"state":"off",)"
                         R"("children":[{"kind":"separator"}]})"),
         }) {
        EXPECT_THROW(json::decode<RemoteApplicationMenuSnapshot>(nestedSnapshot(1, innermost)),
                     json::DecodeError)
            << innermost;
        // The same entry under five menus: one bad value at the bottom fails the whole snapshot
        // instead of being dropped.
        EXPECT_THROW(json::decode<RemoteApplicationMenuSnapshot>(nestedSnapshot(6, innermost)),
                     json::DecodeError)
            << innermost;
    }
}

TEST(MenuRecords, NestingIsBoundedOnlyByTheReader) {
    // Deeper than the library allows a snapshot to be: the record still reads and writes it.
    RemoteApplicationMenuSnapshot deep =
        json::decode<RemoteApplicationMenuSnapshot>(nestedSnapshot(13));
    const Item* entry = &deep.items.at(0);
    // The top entry counts as the first level, so twelve wrapping menus and the command make 13.
    // The walk ends at the first entry whose children are unset.
    int levels = 1;
    while (entry->children) {
        entry = &entry->children->at(0);
        ++levels;
    }
    EXPECT_EQ(levels, 13);
    EXPECT_EQ(entry->id, "quit");
    EXPECT_EQ(entry->shortcut, "⌘Q");
    EXPECT_EQ(json::decode<RemoteApplicationMenuSnapshot>(json::encode(deep)), deep);

    // At 10000 levels the reader gives up with the ordinary decode error, so callers need no
    // separate handling for extreme depth.
    EXPECT_THROW(json::decode<RemoteApplicationMenuSnapshot>(nestedSnapshot(10000)),
                 json::DecodeError);
}

TEST(MenuRecords, RequestsCarryTheirSession) {
    RemoteApplicationMenuRequest snapshot = json::decode<RemoteApplicationMenuRequest>(
        R"({"requestID":"AAAAAAAAAAAAAAAAAAAAAA","controllerID":"phone","sourceID":"w-1",)"
        R"("action":"snapshot","menuSessionID":"BBBBBBBBBBBBBBBBBBBBBB"})");
    EXPECT_EQ(snapshot.action, RemoteApplicationMenuRequest::Action::snapshot);
    EXPECT_EQ(snapshot.menuSessionID, "BBBBBBBBBBBBBBBBBBBBBB");
    // A snapshot request names no item, so the item id is optional, while the menu session id is
    // required for both actions.
    EXPECT_FALSE(snapshot.itemID.has_value());

    RemoteApplicationMenuRequest invoke = json::decode<RemoteApplicationMenuRequest>(
        R"({"requestID":"r","controllerID":"p","sourceID":"s","action":"invoke",)"
        R"("menuSessionID":"m","itemID":"quit"})");
    EXPECT_EQ(invoke.itemID, "quit");
    EXPECT_EQ(json::decode<RemoteApplicationMenuRequest>(json::encode(invoke)), invoke);

    // The first has a capital in its action, the second lacks the menu session id and the third
    // lacks the source id.
    for (std::string_view text : {
             R"({"requestID":"r","controllerID":"p","sourceID":"s","action":"Invoke",)"
             R"("menuSessionID":"m"})",
             R"({"requestID":"r","controllerID":"p","sourceID":"s","action":"snapshot"})",
             R"({"requestID":"r","controllerID":"p","action":"snapshot","menuSessionID":"m"})",
         })
        EXPECT_THROW(json::decode<RemoteApplicationMenuRequest>(text), json::DecodeError) << text;
}

}  // namespace
}  // namespace corvane::transport_bridge
