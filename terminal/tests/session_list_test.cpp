/*
 * Checks how a list of sessions is narrowed and ordered, and how single incoming records are
 * merged into a catalog kept newest first. The list tests go through listed, which wraps
 * TerminalSessionList::sessions, and compare names; the catalog tests compare the numbers that
 * listSession writes into the ids and numbersOf reads back. update and replacement get the same
 * input and must agree, one editing the catalog and the other returning a new one. The staleness
 * rule, from epoch and position, is also checked on its own through isNotOlder.
 */
#include "corvane/terminal/session_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace corvane::terminal {
namespace {

using ::testing::ElementsAre;
using SessionState = TerminalSession::State;

constexpr double listNow = 800'000'000;

// A session with a canonical id ending in `number`, created `age` seconds before listNow.
TerminalSession listSession(int number, std::string name,
                            TerminalProvider provider = TerminalProvider::shell, double age = 100,
                            std::string directory = "/Users/me") {
    // Holds 36 characters and the terminating null: a fixed prefix of 24 and the number padded
    // with zeros to 12, which any int fits. These ids contain no letters, so the rule about letter
    // case in ids does not affect them.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", number);
    return TerminalSession::make(id, "me", std::move(name), provider, std::move(directory),
                                 {80, 24}, ReferenceDate{listNow - age});
}

std::vector<std::string> sessionNamesOf(const std::vector<TerminalSession>& sessions) {
    std::vector<std::string> names;
    for (const auto& session : sessions)
        names.push_back(session.name);
    return names;
}

// sort comes second here but fifth in the wrapped call, after query, provider and state. The
// defaults mean no restriction, no known use and no preserved ids.
std::vector<TerminalSession> listed(const std::vector<TerminalSession>& sessions,
                                    TerminalSessionSort sort, std::string_view query = {},
                                    std::string_view provider = {},
                                    TerminalSessionFilter state = TerminalSessionFilter::all,
                                    const std::map<std::string, ReferenceDate>& lastUsedAt = {},
                                    const std::vector<std::string>& preserving = {}) {
    return TerminalSessionList::sessions(sessions, query, provider, state, sort, lastUsedAt,
                                         preserving);
}

TEST(TerminalSessionListTest, ChoicesHaveRawValuesAndTitles) {
    EXPECT_THAT(json::allCases<TerminalSessionSort>(),
                ElementsAre(TerminalSessionSort::activity, TerminalSessionSort::name,
                            TerminalSessionSort::created));
    EXPECT_EQ(json::fromRawText<TerminalSessionSort>("created"), TerminalSessionSort::created);
    // Raw texts match exactly, so the capital is enough to refuse "Name".
    EXPECT_EQ(json::fromRawText<TerminalSessionSort>("Name"), std::nullopt);
    EXPECT_EQ(json::fromRawText<TerminalSessionFilter>("running"), TerminalSessionFilter::running);
    EXPECT_EQ(title(TerminalSessionSort::activity), "Recent Use");
    EXPECT_EQ(title(TerminalSessionSort::created), "Newest First");
    EXPECT_EQ(title(TerminalSessionFilter::all), "All States");
    EXPECT_EQ(title(TerminalSessionFilter::running), "Active");
    EXPECT_EQ(title(TerminalSessionFilter::ended), "Ended");
}

TEST(TerminalSessionListTest, SortsByNameAsAFileBrowser) {
    // Plain byte order would put "Beta" before "alpha" and "build 10" before "build 9"; here
    // letter case is ignored and digit runs compare as numbers. "same" is given before "Same" and
    // must come out after it, so input order does not settle that tie.
    const std::vector<TerminalSession> sessions = {
        listSession(1, "build 10"), listSession(2, "Beta"), listSession(3, "build 9"),
        listSession(4, "alpha"),    listSession(6, "same"), listSession(5, "Same")};
    EXPECT_THAT(sessionNamesOf(listed(sessions, TerminalSessionSort::name)),
                ElementsAre("alpha", "Beta", "build 9", "build 10", "Same", "same"));
    EXPECT_TRUE(listed({}, TerminalSessionSort::name).empty());
}

TEST(TerminalSessionListTest, PreservedIdsComeFirstInTheirOrder) {
    const std::vector<TerminalSession> sessions = {listSession(1, "A"), listSession(2, "B"),
                                                   listSession(3, "C"), listSession(4, "D")};
    // Lists B, A, B again and an id that no session has. B comes out once, at its first place, the
    // unknown id yields nothing, and C and D follow in name order although the input has D first.
    const std::vector<std::string> preserving = {sessions[1].id, sessions[0].id, sessions[1].id,
                                                 "11111111-0000-4000-8000-000000000000"};
    EXPECT_THAT(sessionNamesOf(listed({sessions[3], sessions[2], sessions[1], sessions[0]},
                                      TerminalSessionSort::name, {}, {}, TerminalSessionFilter::all,
                                      {}, preserving)),
                ElementsAre("B", "A", "C", "D"));
}

TEST(TerminalSessionListTest, FiltersByProviderStateAndSearch) {
    std::vector<TerminalSession> sessions = {
        listSession(1, "api", TerminalProvider::claude),
        listSession(2, "web", TerminalProvider::claude, 100, "/srv/CLAUDIA"),
        listSession(3, "Cloud notes", TerminalProvider::codex),
        listSession(4, "shell", TerminalProvider::shell, 100, "/tmp/pLAUDit"),
        listSession(5, "other", TerminalProvider::codex),
    };
    // The last two sessions keep the state they were made with, and the running filter below lists
    // them beside api. Both failed and exited count as ended.
    sessions[0].state = SessionState::running;
    sessions[1].state = SessionState::failed;
    sessions[2].state = SessionState::exited;
    const auto sort = TerminalSessionSort::name;
    // "laud" is part of the provider title "Claude" and of a folder name.
    EXPECT_THAT(sessionNamesOf(listed(sessions, sort, "  laud \n")),
                ElementsAre("api", "shell", "web"));
    EXPECT_THAT(sessionNamesOf(listed(sessions, sort, "NOTES")), ElementsAre("Cloud notes"));
    // The query is trimmed before matching, so one made of blanks is an empty query and keeps all
    // five sessions.
    EXPECT_EQ(listed(sessions, sort, " \t ").size(), 5u);
    EXPECT_THAT(sessionNamesOf(listed(sessions, sort, {}, "codex")),
                ElementsAre("Cloud notes", "other"));
    // Unlike the query, the provider must match its raw value exactly: neither a capital nor a
    // leading blank is forgiven.
    EXPECT_TRUE(listed(sessions, sort, {}, "Codex").empty());
    EXPECT_TRUE(listed(sessions, sort, {}, " codex").empty());
    EXPECT_THAT(sessionNamesOf(listed(sessions, sort, {}, {}, TerminalSessionFilter::running)),
                ElementsAre("api", "other", "shell"));
    EXPECT_THAT(sessionNamesOf(listed(sessions, sort, {}, {}, TerminalSessionFilter::ended)),
                ElementsAre("Cloud notes", "web"));
    // The filters combine: "laud" leaves api, web and shell, the provider drops shell, and the
    // ended filter drops api because it is running.
    EXPECT_THAT(
        sessionNamesOf(listed(sessions, sort, "laud", "claude", TerminalSessionFilter::ended)),
        ElementsAre("web"));
}

TEST(TerminalSessionListTest, SortsByLastUseOrCreation) {
    const std::vector<TerminalSession> sessions = {
        listSession(4, "hour ago", TerminalProvider::shell, 7200),
        listSession(3, "minute ago", TerminalProvider::shell, 7200),
        listSession(2, "new, never used", TerminalProvider::shell, 1),
        listSession(5, "tie b", TerminalProvider::shell, 5000),
        listSession(1, "tie a", TerminalProvider::shell, 5000),
    };
    // A session without an entry is placed by its creation time: the new one counts as 1 second
    // old, ahead of 60 and 3600, and the ties as 5000. The last key belongs to no session and must
    // add nothing.
    const std::map<std::string, ReferenceDate> lastUsedAt = {
        {sessions[0].id, ReferenceDate{listNow - 3600}},
        {sessions[1].id, ReferenceDate{listNow - 60}},
        {"11111111-0000-4000-8000-000000000000", ReferenceDate{listNow}}};
    EXPECT_THAT(sessionNamesOf(listed(sessions, TerminalSessionSort::activity, {}, {},
                                      TerminalSessionFilter::all, lastUsedAt)),
                ElementsAre("new, never used", "minute ago", "hour ago", "tie a", "tie b"));
    // The ages by creation are 1, 5000, 5000, 7200 and 7200 seconds. "minute ago" precedes "hour
    // ago" against both input order and alphabet; its id is the lower one, 3 before 4.
    EXPECT_THAT(sessionNamesOf(listed(sessions, TerminalSessionSort::created)),
                ElementsAre("new, never used", "tie a", "tie b", "minute ago", "hour ago"));
}

TerminalSession catalogRecord(int number, double createdAt, std::string epoch = "E1",
                              std::uint64_t position = 10) {
    TerminalSession session = listSession(number, "s" + std::to_string(number));
    session.createdAt = ReferenceDate{createdAt};
    session.updatedAt = session.createdAt;
    session.epoch = std::move(epoch);
    session.position = position;
    return session;
}

// Reads back the twelve digits that listSession put at index 24; stoi skips the zeros, so
// "000000000004" gives 4. An id without digits there would make stoi throw.
std::vector<int> numbersOf(const std::vector<TerminalSession>& catalog) {
    std::vector<int> numbers;
    for (const auto& session : catalog)
        numbers.push_back(std::stoi(session.id.substr(24)));
    return numbers;
}

TEST(TerminalSessionCatalogTest, MergesRecordsByStalenessAndCreation) {
    const std::vector<TerminalSession> base = {catalogRecord(1, 300), catalogRecord(2, 200),
                                               catalogRecord(3, 100)};
    struct Case {
        const char* name;
        TerminalSession incoming;
        bool changes;
        std::vector<int> order;
        std::size_t landsAt = 0;  // where the record is when it changes the catalog
    };
    // Its time lies between those of records 2 and 3, so if the lower-case id were accepted the
    // order would read {1, 2, 9, 3}.
    TerminalSession lowerCase = catalogRecord(9, 150);
    lowerCase.id = "abcdef00-0000-4000-8000-000000000009";
    TerminalSession invalid = catalogRecord(9, 150);
    invalid.id = "session-9";
    TerminalSession staleState = catalogRecord(2, 200, "E1", 9);
    staleState.state = SessionState::running;
    // Same epoch and position as the stored record 2, but another state. It is accepted while the
    // equal record reports no change, so an equal position alone does not make an update a no-op.
    TerminalSession samePosition = catalogRecord(2, 200);
    samePosition.state = SessionState::running;
    const std::vector<Case> cases = {
        {"lower-case id", lowerCase, false, {1, 2, 3}},
        {"invalid id", invalid, false, {1, 2, 3}},
        {"same epoch, lower position", staleState, false, {1, 2, 3}},
        {"same position, another state", samePosition, true, {1, 2, 3}, 1},
        {"another epoch, lower position", catalogRecord(2, 200, "E2", 1), true, {1, 2, 3}, 1},
        {"equal record", catalogRecord(2, 200), false, {1, 2, 3}},
        {"new and oldest", catalogRecord(4, 50), true, {1, 2, 3, 4}, 3},
        {"new and newest", catalogRecord(4, 400), true, {4, 1, 2, 3}, 0},
        {"new at an existing time", catalogRecord(4, 200), true, {1, 2, 4, 3}, 2},
    };
    for (const Case& check : cases) {
        // Each case starts from a copy of base, so no merge affects the next. update reports
        // whether it changed the copy, and replacement must return nothing exactly when update
        // returns false.
        std::vector<TerminalSession> catalog = base;
        EXPECT_EQ(TerminalSessionCatalog::update(check.incoming, catalog), check.changes)
            << check.name;
        EXPECT_EQ(numbersOf(catalog), check.order) << check.name;
        auto replaced = TerminalSessionCatalog::replacement(check.incoming, base);
        EXPECT_EQ(replaced.has_value(), check.changes) << check.name;
        if (replaced) {
            EXPECT_EQ(*replaced, catalog) << check.name;
        }
        if (check.changes) {
            // The order alone cannot tell a replaced record 2 from the stored one, as both read as
            // 2, so the content is compared too.
            EXPECT_EQ(catalog[check.landsAt], check.incoming) << check.name;
        }
    }
}

TEST(TerminalSessionCatalogTest, OnlyTheFirstOfTwoEqualIdsIsExamined) {
    std::vector<TerminalSession> catalog = {catalogRecord(1, 300, "E1", 5),
                                            catalogRecord(1, 300, "E1", 50)};
    // 20 lies between the stored positions 5 and 50: newer than the first copy, older than the
    // second. Success shows that the first one decides, and the second keeps its 50.
    TerminalSession incoming = catalogRecord(1, 300, "E1", 20);
    ASSERT_TRUE(TerminalSessionCatalog::update(incoming, catalog));
    EXPECT_EQ(catalog[0], incoming);
    EXPECT_EQ(catalog[1].position, 50u);
    // Stale against the first copy only.
    EXPECT_FALSE(TerminalSessionCatalog::update(catalogRecord(1, 300, "E1", 10), catalog));
}

TEST(TerminalSessionCatalogTest, StalenessAndPublication) {
    // With different epochs the positions do not matter: 0 against 99 still passes. Within one
    // epoch an equal position passes and a lower one does not.
    EXPECT_TRUE(TerminalSessionCatalog::isNotOlder(catalogRecord(1, 0, "E2", 0),
                                                   catalogRecord(1, 0, "E1", 99)));
    EXPECT_TRUE(TerminalSessionCatalog::isNotOlder(catalogRecord(1, 0, "E1", 7),
                                                   catalogRecord(1, 0, "E1", 7)));
    EXPECT_FALSE(TerminalSessionCatalog::isNotOlder(catalogRecord(1, 0, "E1", 6),
                                                    catalogRecord(1, 0, "E1", 7)));
    // Positions compare unsigned.
    EXPECT_TRUE(TerminalSessionCatalog::isNotOlder(
        catalogRecord(1, 0, "E1", std::numeric_limits<std::uint64_t>::max()),
        catalogRecord(1, 0, "E1", 1)));

    // A number above zero or any one of the flags is enough to publish; zero and -3 are not.
    EXPECT_FALSE(TerminalReadPublication::shouldPublish(false, 0, false, false));
    EXPECT_FALSE(TerminalReadPublication::shouldPublish(false, -3, false, false));
    EXPECT_TRUE(TerminalReadPublication::shouldPublish(true, 0, false, false));
    EXPECT_TRUE(TerminalReadPublication::shouldPublish(false, 1, false, false));
    EXPECT_TRUE(TerminalReadPublication::shouldPublish(false, 0, true, false));
    EXPECT_TRUE(TerminalReadPublication::shouldPublish(false, 0, false, true));
}

}  // namespace
}  // namespace corvane::terminal
