/*
 * Exercises a tree of named folders with sessions placed in them, through two entrances: JSON text
 * that is read leniently, and calls that create folders or move sessions and throw when they
 * refuse. The reader drops or repairs entries it cannot use, whereas a refused call leaves the
 * tree as it was. Helpers join JSON from pieces and reduce trees to short name lists, so an
 * expected value shows order and parentage at once. Stored order decides which duplicate survives
 * and where a loop is cut, while display order is worked out from the names.
 */
#include "corvane/terminal/folder_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvane/platform/uuid.hpp"

namespace corvane::terminal {
namespace {

using ::testing::ElementsAre;
using Failure = TerminalFolderTree::Failure;

// The fixed part has 24 characters and the number is padded to 12, which makes the 36 of a UUID;
// the array's 37th place holds the terminating null.
std::string folderID(int number) {
    char id[37];
    std::snprintf(id, sizeof id, "F0000000-0000-4000-8000-%012d", number);
    return id;
}

// The name goes in without escaping, so it must hold no quotes or backslashes. All folders share
// one creation date, which therefore cannot decide their order in a test.
std::string storedFolder(int number, const std::string& name,
                         std::optional<int> parent = std::nullopt) {
    std::string text = R"({"id":")" + folderID(number) + R"(","name":")" + name + R"(")";
    if (parent) text += R"(,"parentID":")" + folderID(*parent) + R"(")";
    return text + R"(,"createdAt":12.5})";
}

// Both arguments are pasted in as raw JSON, which lets a test pass entries of the wrong type that
// a typed builder could not express.
TerminalFolderTree decodedTree(const std::vector<std::string>& folders,
                               const std::string& placement = "{}") {
    std::string text = R"({"folders":[)";
    for (std::size_t index = 0; index < folders.size(); ++index)
        text += (index ? "," : "") + folders[index];
    return json::decode<TerminalFolderTree>(text + R"(],"placement":)" + placement + "}");
}

std::vector<std::string> namesOf(const std::vector<TerminalFolder>& folders) {
    std::vector<std::string> names;
    for (const auto& folder : folders)
        names.push_back(folder.name);
    return names;
}

// Each folder's name and the name of its parent, "-" at the top level, in list order.
std::vector<std::string> shapeOf(const TerminalFolderTree& tree) {
    std::vector<std::string> shape;
    for (const auto& folder : tree.folders()) {
        // A top-level folder has no parent id; the lookup then finds nothing and "-" is written.
        auto parent = tree.folder(folder.parentID);
        shape.push_back(folder.name + "<" + (parent ? parent->name : "-"));
    }
    return shape;
}

// The `missing` returned at the end is only a filler. Some tests do expect that value, but the
// failure recorded just before it fails them all the same.
Failure folderFailureOf(const std::function<void()>& change) {
    try {
        change();
    } catch (const TerminalFolderTree::Error& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no failure";
    return Failure::missing;
}

TEST(TerminalFolderTreeTest, ReaderDropsWhatIsNotAFolder) {
    EXPECT_EQ(json::decode<TerminalFolderTree>("{}"), TerminalFolderTree());
    // Members of the wrong type count as absent, but text that is not a JSON object is an error.
    EXPECT_EQ(json::decode<TerminalFolderTree>(R"({"folders":3,"placement":[]})"),
              TerminalFolderTree());
    EXPECT_THROW(json::decode<TerminalFolderTree>("[]"), json::DecodeError);
    EXPECT_THROW(json::decode<TerminalFolderTree>("not json"), json::DecodeError);

    // An entry needs its date, and a parent id that is present must be text or null. Null means
    // the top level, so "null parent" stays, and its id "z" shows that an id need not be a UUID.
    auto tree = decodedTree({storedFolder(1, "Kept"), R"({"id":"x","name":"no date"})",
                             R"({"id":"y","name":"bad parent","parentID":4,"createdAt":1})",
                             R"({"id":"z","name":"null parent","parentID":null,"createdAt":1})",
                             R"("text")"});
    EXPECT_THAT(shapeOf(tree), ElementsAre("Kept<-", "null parent<-"));
    EXPECT_EQ(tree.folders()[0].createdAt, ReferenceDate{12.5});

    // One value of the wrong type empties the whole map.
    auto placements =
        decodedTree({storedFolder(1, "A")}, R"({"s1":")" + folderID(1) + R"(","s2":3})");
    EXPECT_TRUE(placements.placement().empty());
}

// The limit is applied before repeated ids are removed. In the second half, entries 101 to 110
// repeat the ids 1 to 10, so 500 entries are read and 490 remain; f500 to f509 do not move up into
// the gaps. With the opposite order the last name would be f509.
TEST(TerminalFolderTreeTest, ReaderKeepsTheFirst500AndTheFirstOfEachId) {
    std::vector<std::string> stored;
    for (int number = 0; number < 600; ++number)
        stored.push_back(storedFolder(number, "f" + std::to_string(number)));
    auto tree = decodedTree(stored);
    ASSERT_EQ(tree.folders().size(), 500u);
    EXPECT_EQ(tree.folders().back().name, "f499");

    for (int number = 1; number <= 10; ++number)
        stored[100 + number] = storedFolder(number, "repeat");
    auto repeated = decodedTree(stored);
    ASSERT_EQ(repeated.folders().size(), 490u);
    EXPECT_EQ(repeated.folders()[1].name, "f1");
    EXPECT_EQ(repeated.folders().back().name, "f499");
}

// Folders are settled in list order, each losing its parent if the way up from it never reaches
// the top. In the longer loop A leads to C, to B and back to A, so A is cut; B then ends at A, and
// C ends at A through B, so both keep their parents.
TEST(TerminalFolderTreeTest, ReaderDetachesDanglingParentsAndCutsCycles) {
    // A folder under itself or under an unknown folder becomes a top-level folder.
    EXPECT_THAT(shapeOf(decodedTree({storedFolder(1, "Self", 1), storedFolder(2, "Orphan", 9)})),
                ElementsAre("Self<-", "Orphan<-"));
    // A and B under each other: the first listed of the loop goes to the top.
    EXPECT_THAT(shapeOf(decodedTree({storedFolder(1, "A", 2), storedFolder(2, "B", 1)})),
                ElementsAre("A<-", "B<A"));
    // C hangs below the loop and is listed first: it is cut loose before the loop is.
    EXPECT_THAT(shapeOf(decodedTree(
                    {storedFolder(3, "C", 1), storedFolder(1, "A", 2), storedFolder(2, "B", 1)})),
                ElementsAre("C<-", "A<-", "B<A"));
    // A longer loop.
    EXPECT_THAT(shapeOf(decodedTree(
                    {storedFolder(1, "A", 3), storedFolder(2, "B", 1), storedFolder(3, "C", 2)})),
                ElementsAre("A<-", "B<A", "C<B"));

    auto placed =
        decodedTree({storedFolder(1, "A"), storedFolder(1, "A again")},
                    R"({"gone-session":")" + folderID(1) + R"(","s2":")" + folderID(7) + R"("})");
    // The tree does not know which sessions exist, so a placement of an unknown session is kept.
    // One that points to a folder not in the tree is dropped, since folder 7 was never listed.
    EXPECT_EQ(placed.placement(),
              (std::map<std::string, std::string>{{"gone-session", folderID(1)}}));
}

TEST(TerminalFolderTreeTest, CreateChecksInOrder) {
    TerminalFolderTree tree;
    const ReferenceDate now{1000};
    // White space around the name is removed before it is checked and stored, which is also why a
    // name of blanks alone is invalid further down.
    TerminalFolder work = tree.create(" Work \n", std::nullopt, now);
    EXPECT_EQ(work.name, "Work");
    EXPECT_EQ(work.parentID, std::nullopt);
    EXPECT_EQ(work.createdAt, now);
    EXPECT_EQ(work.id.size(), 36u);
    // Parsing the id and writing it again must give the same text, so a new id is already in the
    // canonical spelling.
    EXPECT_EQ(work.id, Uuid::parse(work.id)->text());
    EXPECT_EQ(tree.folders(), std::vector<TerminalFolder>{work});

    EXPECT_EQ(folderFailureOf([&] { tree.create("  \t\n", std::nullopt, now); }),
              Failure::invalidName);
    EXPECT_EQ(folderFailureOf([&] { tree.create(std::string(81, 'x'), std::nullopt, now); }),
              Failure::invalidName);
    EXPECT_NO_THROW(tree.create(std::string(80, 'x'), std::nullopt, now));
    // The limit of 80 counts characters as a reader sees them. Each of these is three scalars and
    // 11 bytes of UTF-8, so the accepted name has 240 scalars and 880 bytes, and one more letter
    // makes it the 81st character.
    std::string emoji;
    for (int index = 0; index < 80; ++index)
        emoji += "\U0001F469\u200D\U0001F4BB";  // one character of several scalars
    EXPECT_NO_THROW(tree.create(emoji, std::nullopt, now));
    EXPECT_EQ(folderFailureOf([&] { tree.create(emoji + "a", std::nullopt, now); }),
              Failure::invalidName);
    // Names are compared without regard to case, and only among folders with the same parent:
    // "work" clashes with "Work" at the top but is allowed inside it.
    EXPECT_EQ(folderFailureOf([&] { tree.create("work", std::nullopt, now); }),
              Failure::duplicateName);
    TerminalFolder inner = tree.create("work", work.id, now);
    EXPECT_EQ(inner.parentID, work.id);
    EXPECT_EQ(folderFailureOf([&] { tree.create("WORK", work.id, now); }), Failure::duplicateName);

    // An unknown parent is reported before a full tree, a full tree before a bad name.
    EXPECT_EQ(folderFailureOf([&] { tree.create("", std::string("nowhere"), now); }),
              Failure::missing);
    // Four folders exist by now, so the names run from "f4" upwards; the growing count keeps each
    // one unique under the same parent.
    while (tree.folders().size() < TerminalFolderTree::maximumFolders)
        tree.create("f" + std::to_string(tree.folders().size()), work.id, now);
    const TerminalFolderTree full = tree;
    EXPECT_EQ(folderFailureOf([&] { tree.create("", std::string("nowhere"), now); }),
              Failure::missing);
    // The empty name would be refused too, so getting `full` proves which check comes first. The
    // copy taken above shows that the refusals changed nothing.
    EXPECT_EQ(folderFailureOf([&] { tree.create("", work.id, now); }), Failure::full);
    EXPECT_EQ(tree, full);
}

// The wording is compared in full, so a changed text must be changed here as well. The last one is
// read through the exception, whose what() has to carry the same kind of user-facing text.
TEST(TerminalFolderTreeTest, FailureDescriptions) {
    EXPECT_EQ(TerminalFolderTree::description(Failure::invalidName),
              "Enter a folder name of up to 80 characters.");
    EXPECT_EQ(TerminalFolderTree::description(Failure::duplicateName),
              "A folder with this name already exists here.");
    EXPECT_EQ(TerminalFolderTree::description(Failure::missing), "This folder no longer exists.");
    EXPECT_STREQ(TerminalFolderTree::Error(Failure::full).what(),
                 "This iPhone cannot keep more folders for the computer.");
}

TEST(TerminalFolderTreeTest, DisplayOrderPathAndFlattening) {
    auto tree =
        decodedTree({storedFolder(5, "Folder 10"), storedFolder(4, "Folder 2"),
                     storedFolder(3, "Beta"), storedFolder(2, "alpha"), storedFolder(9, "same"),
                     storedFolder(8, "Same"), storedFolder(20, "deep", 21),
                     storedFolder(21, "inner", 4), storedFolder(22, "Inner b", 4)});
    // Case is ignored, or "Beta" would precede "alpha", and digits compare as numbers, which puts
    // 2 before 10. "Same" and "same" tie on that basis; the result does not follow the list, where
    // "same" stands first.
    EXPECT_THAT(namesOf(tree.children(std::nullopt)),
                ElementsAre("alpha", "Beta", "Folder 2", "Folder 10", "Same", "same"));
    EXPECT_THAT(namesOf(tree.children(folderID(4))), ElementsAre("inner", "Inner b"));
    // The path runs from the top down to the folder itself. "deep" is stored before its parent
    // "inner", so the reader must accept a parent that is listed later.
    EXPECT_THAT(namesOf(tree.path(folderID(20))), ElementsAre("Folder 2", "inner", "deep"));
    EXPECT_TRUE(tree.path(std::nullopt).empty());
    EXPECT_TRUE(tree.path(std::string("unknown")).empty());

    std::vector<std::string> flat;
    // A folder is followed at once by everything beneath it before its next sibling; the dots show
    // the depth, with none at the top level.
    for (const auto& [folder, depth] : tree.flattened())
        flat.push_back(std::string(depth, '.') + folder.name);
    EXPECT_THAT(flat, ElementsAre("alpha", "Beta", "Folder 2", ".inner", "..deep", ".Inner b",
                                  "Folder 10", "Same", "same"));
}

TEST(TerminalFolderTreeTest, MoveSession) {
    TerminalFolderTree tree;
    TerminalFolder folder = tree.create("A", std::nullopt, ReferenceDate{1});
    tree.moveSession("S1", folder.id);
    EXPECT_EQ(tree.placement(), (std::map<std::string, std::string>{{"S1", folder.id}}));
    // An unknown target is refused before the old placement is touched, so the session stays in
    // its folder.
    EXPECT_EQ(folderFailureOf([&] { tree.moveSession("S1", std::string("nowhere")); }),
              Failure::missing);
    EXPECT_EQ(tree.placement().at("S1"), folder.id);
    // Moving to no folder removes the entry altogether instead of storing an empty one.
    tree.moveSession("S1", std::nullopt);
    EXPECT_TRUE(tree.placement().empty());
}

TEST(TerminalFolderTreeTest, JsonRoundTripLeavesOutAbsentParents) {
    TerminalFolderTree empty;
    EXPECT_EQ(json::encode(empty), R"({"folders":[],"placement":{}})");

    TerminalFolderTree tree;
    TerminalFolder top = tree.create("Top", std::nullopt, ReferenceDate{0.25});
    TerminalFolder inner = tree.create("Inner", top.id, ReferenceDate{2});
    tree.moveSession("S", inner.id);
    const std::string text = json::encode(tree);
    // The exact text fixes the order of the members, leaves out `parentID` at the top level rather
    // than writing null, and writes a whole number without a decimal point.
    EXPECT_EQ(text, R"({"folders":[{"id":")" + top.id + R"(","name":"Top","createdAt":0.25},)" +
                        R"({"id":")" + inner.id + R"(","name":"Inner","parentID":")" + top.id +
                        R"(","createdAt":2}],"placement":{"S":")" + inner.id + R"("}})");
    EXPECT_EQ(json::decode<TerminalFolderTree>(text), tree);
}

}  // namespace
}  // namespace corvane::terminal
