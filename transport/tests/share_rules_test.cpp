// The clipboard update and application menu snapshot rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/dispatch.hpp"

namespace corvane::transport {
namespace {

using test::failureOf;

// The text is `bytes` copies of the letter a, so it is UTF-8 at any length and a case fails only
// for its size or its id. Zero bytes give an update with neither text nor files, which is how the
// "no text and no files" case is made.
ClipboardUpdate textUpdate(std::size_t bytes, std::string id = "clip-1") {
    return {std::move(id), Bytes(bytes, 'a'), {}};
}

// The text stays empty and the id is a short valid one, so the files alone decide the result.
ClipboardUpdate filesUpdate(std::vector<ClipboardFile> files) {
    return {"clip-2", {}, std::move(files)};
}

TEST(ClipboardRules, UpdatesCarryTextOrFilesWithinTheLimits) {
    // Seven files of one byte that share a name, plus an empty one. The update is valid, so
    // neither a repeated name nor a file without content is refused.
    std::vector<ClipboardFile> eight(7, ClipboardFile{"a.txt", toBytes("x")});
    eight.push_back({"empty", {}});
    // A copy of the accepted eight, so that the count is the only thing the ninth file changes.
    std::vector<ClipboardFile> nine = eight;
    nine.push_back({"b.txt", toBytes("y")});
    // Text and file would each pass alone; only their combination is refused.
    ClipboardUpdate both = textUpdate(3);
    both.files.push_back({"a.txt", toBytes("x")});
    struct Case {
        std::string name;
        ClipboardUpdate update;
        bool valid;
    } cases[] = {
        {"text", textUpdate(5), true},
        {"text of 4 MiB", textUpdate(maximumClipboardTextBytes), true},
        {"text one byte over 4 MiB", textUpdate(maximumClipboardTextBytes + 1), false},
        {"no text and no files", textUpdate(0), false},
        {"broken UTF-8 text", {"clip", Bytes{0xc3}, {}}, false},
        {"text and files", both, false},
        {"id of 64 bytes", textUpdate(1, std::string(64, 'i')), true},
        {"id of 65 bytes", textUpdate(1, std::string(65, 'i')), false},
        {"id with a line feed", textUpdate(1, "a\nb"), false},
        {"no id", textUpdate(1, ""), false},
        {"eight files, one empty", filesUpdate(eight), true},
        {"nine files", filesUpdate(nine), false},
        {"a file named ..", filesUpdate({{"..", toBytes("x")}}), false},
        {"a file named .", filesUpdate({{".", toBytes("x")}}), false},
        {"a path", filesUpdate({{"a/b", toBytes("x")}}), false},
        {"a backslash", filesUpdate({{"a\\b", toBytes("x")}}), false},
        {"a control character", filesUpdate({{"a\tb", toBytes("x")}}), false},
        {"a name of 256 bytes", filesUpdate({{std::string(256, 'n'), {}}}), false},
        {"an empty file", filesUpdate({{"empty", {}}}), true},
        {"20 MiB of files",
         filesUpdate({{"a", Bytes(maximumClipboardFileBytes / 2, 1)},
                      {"b", Bytes(maximumClipboardFileBytes / 2, 2)}}),
         true},
        {"20 MiB and one byte of files",
         filesUpdate({{"a", Bytes(maximumClipboardFileBytes / 2, 1)},
                      {"b", Bytes(maximumClipboardFileBytes / 2 + 1, 2)}}),
         false},
    };
    // EXPECT rather than ASSERT, so one failing case doesn't hide those after it.
    for (const Case& c : cases)
        EXPECT_EQ(validClipboardUpdate(c.update), c.valid) << c.name;
}

// A command is enabled exactly when it has an id, so `command("")` is the valid disabled form. The
// id is copied, not moved: the braces are evaluated left to right, and `!id.empty()` still has to
// read it after the first member is set.
ApplicationMenuItem command(std::string id, std::string title = "Open") {
    return {id, "command", std::move(title), !id.empty(), "off", "", {}};
}

ApplicationMenuItem menu(std::string title, std::vector<ApplicationMenuItem> children) {
    return {"", "menu", std::move(title), true, "off", "", std::move(children)};
}

// A fresh request id serves as the session id, since it has the shape the check accepts.
ApplicationMenuSnapshot snapshotOf(std::vector<ApplicationMenuItem> items) {
    return {newRequestID(), "Notes", std::move(items), true};
}

// Menus nested `depth` deep, the innermost holding one command (at depth + 1).
ApplicationMenuItem nested(std::size_t depth) {
    // Built from the inside out: each pass wraps what exists so far in one more menu. `nested(11)`
    // puts the command at depth 12, the deepest allowed, and `nested(12)` puts it at 13.
    ApplicationMenuItem item = command("deep");
    for (std::size_t level = 0; level < depth; ++level)
        item = menu("Level", {item});
    return item;
}

// One menu of `items` items in all whose texts add up to `textBytes` with the app's name.
ApplicationMenuSnapshot largest(std::size_t items, std::size_t textBytes) {
    // The enclosing menu is itself one of the items.
    const std::size_t commands = items - 1;
    // The application name and the menu title use 9 bytes, so 262,144 leaves 262,135 for the
    // command titles. The ids are not counted.
    std::size_t left =
        textBytes - std::string_view("Notes").size() - std::string_view("File").size();
    std::vector<ApplicationMenuItem> children;
    for (std::size_t i = 0; i < commands; ++i) {
        // Dividing what is left by the commands still to come spreads the remainder: 262,135 bytes
        // over 2,047 commands give titles of 128 or 129 bytes. The last takes the rest, so the sum
        // is exact and no title is long enough to matter by itself.
        const std::size_t title = i + 1 == commands ? left : left / (commands - i);
        left -= title;
        children.push_back(command("c" + std::to_string(i), std::string(title, 't')));
    }
    return snapshotOf({menu("File", std::move(children))});
}

TEST(ApplicationMenuRules, SnapshotsAreCheckedItemByItem) {
    // The "open" command beside the item supplies the command with an id that a snapshot needs, so
    // a refusal is due to the item. It is also what `command("open")` collides with in the
    // repeated id case.
    const auto withItem = [](ApplicationMenuItem item) {
        return snapshotOf({menu("File", {command("open"), std::move(item)})});
    };
    ApplicationMenuItem separator{"", "separator", "", false, "off", "", {}};
    ApplicationMenuItem separatorOn = separator;
    separatorOn.state = "on";
    ApplicationMenuItem disabledWithID = command("save");
    disabledWithID.enabled = false;
    // `command("")` comes out disabled, so the flag is set by hand to break the pairing of id and
    // enabled.
    ApplicationMenuItem enabledWithoutID = command("");
    enabledWithoutID.enabled = true;
    ApplicationMenuItem shortcut = command("print");
    shortcut.shortcut = "⌘P";
    ApplicationMenuItem mixed = command("wrap");
    mixed.state = "mixed";
    ApplicationMenuItem unknownState = command("wrap");
    unknownState.state = "half";
    ApplicationMenuSnapshot otherSession = withItem(separator);
    otherSession.sessionID = "not-an-id";
    // The same disabled command passes next to "open"; here it is refused because no command in
    // the whole snapshot has an id.
    ApplicationMenuSnapshot noCommand = snapshotOf({menu("File", {command("")})});
    ApplicationMenuSnapshot emptyName = withItem(separator);
    emptyName.applicationName.clear();

    struct Case {
        std::string name;
        ApplicationMenuSnapshot snapshot;
        bool valid;
    } cases[] = {
        {"a separator", withItem(separator), true},
        {"a separator that is on", withItem(separatorOn), false},
        {"a disabled command without id", withItem(command("")), true},
        {"a disabled command with an id", withItem(disabledWithID), false},
        {"an enabled command without an id", withItem(enabledWithoutID), false},
        {"a repeated id", withItem(command("open")), false},
        {"a shortcut", withItem(shortcut), true},
        {"a mixed state", withItem(mixed), true},
        {"an unknown state", withItem(unknownState), false},
        {"a title with a trailing space", withItem(command("x", "Open ")), false},
        {"a title with a tab", withItem(command("x", "Op\ten")), false},
        {"an empty menu", withItem(menu("Recent", {})), false},
        {"a command at the top", snapshotOf({command("open")}), false},
        {"no items", snapshotOf({}), false},
        {"no command with an id", noCommand, false},
        {"a session id of the wrong shape", otherSession, false},
        {"no application name", emptyName, false},
        {"depth 12", snapshotOf({nested(11)}), true},
        {"depth 13", snapshotOf({nested(12)}), false},
        {"2,048 items and 262,144 text bytes", largest(2048, 262144), true},
        {"2,049 items", largest(2049, 262144), false},
        {"one text byte more", largest(2048, 262145), false},
    };
    // Every refusal has the same message, so the text can't show which rule fired. A new case
    // should therefore break one rule only.
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { validateApplicationMenuSnapshot(c.snapshot); }),
                  c.valid ? "no error" : "application menu snapshot is invalid")
            << c.name;

    // The enclosing menu has no id and adds nothing to the set.
    EXPECT_EQ(applicationMenuActionIDs(withItem(command("save"))),
              (std::set<std::string, std::less<>>{"open", "save"}));
    // The last argument decides whether empty text is accepted.
    EXPECT_TRUE(validApplicationMenuText("", 4, true));
    EXPECT_FALSE(validApplicationMenuText("", 4, false));
    // A leading no-break space is refused, so the rule on outer spaces is not limited to ASCII.
    EXPECT_FALSE(validApplicationMenuText("\u00a0Open", 64, false));
    EXPECT_FALSE(validApplicationMenuItemID(std::string(65, 'i')));
    // Unlike an item's text, an error code may be empty without any flag, but a carriage return is
    // refused.
    EXPECT_TRUE(validApplicationMenuErrorCode(""));
    EXPECT_FALSE(validApplicationMenuErrorCode("a\rb"));
}

}  // namespace
}  // namespace corvane::transport
