/*
 * Checks several small rules that connections rely on: the order of storage calls when credentials
 * are removed, when credentials may be read early, when a recovery notice appears, how preview
 * refreshes back off, and how low power mode changes an interval. The removal tests pass in
 * storage functions that log each call and can be told to fail, so the order of deletes and saves
 * can be compared exactly. The timing rules get their times as plain arguments and need no clock,
 * while the power test uses a real file in a temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/core/connection_recovery_timing.hpp"
#include "corvane/core/connection_stored_credentials.hpp"
#include "corvane/platform/files.hpp"

namespace corvane::core::connection_small_rules_test {
namespace {

using namespace std::chrono_literals;

// The copy number tells apart two entries with the same id, and it takes part in the comparison.
struct Credential {
    std::string id;
    int copy = 0;
    bool operator==(const Credential&) const = default;
};

// Storage operations that record every call and fail where told.
struct RecordingStorage {
    // Calls are logged before a failure is thrown, so an attempt that failed still appears here,
    // while the saved lists hold only successful saves. The functions below capture this object
    // and must not outlive it.
    std::vector<std::string> calls;
    std::vector<std::vector<Credential>> saved;
    std::string failingDelete;
    bool failSave = false;

    std::function<std::string(const Credential&)> identifier() {
        return [](const Credential& c) { return c.id; };
    }
    std::function<void(const std::vector<Credential>&)> save() {
        return [this](const std::vector<Credential>& list) {
            calls.push_back("save " + std::to_string(list.size()));
            if (failSave) throw std::runtime_error("save failed");
            saved.push_back(list);
        };
    }
    std::function<void(const Credential&)> deleteItem() {
        return [this](const Credential& c) {
            calls.push_back("delete " + c.id);
            if (c.id == failingDelete) throw std::runtime_error("delete " + c.id + " failed");
        };
    }
};

// The item goes first and the index second, so a failure in between leaves an index entry that can
// be removed again, not a stored item that nothing lists.
TEST(IndexedCredentialRemovalTest, RemoveDeletesTheItemBeforeSavingTheIndexWithoutIt) {
    const std::vector<Credential> items{{"a"}, {"b", 1}, {"c"}, {"b", 2}};
    RecordingStorage storage;
    IndexedCredentialRemoval::remove<Credential>("unknown", items, storage.identifier(),
                                                 storage.save(), storage.deleteItem());
    EXPECT_TRUE(storage.calls.empty());

    IndexedCredentialRemoval::remove<Credential>("b", items, storage.identifier(), storage.save(),
                                                 storage.deleteItem());
    // Both entries with id "b" leave the index, but the item is deleted once, and the two left
    // over are saved in one call. An unknown id touches no storage at all.
    EXPECT_EQ(storage.calls, (std::vector<std::string>{"delete b", "save 2"}));
    EXPECT_EQ(storage.saved.back(), (std::vector<Credential>{{"a"}, {"c"}}));

    RecordingStorage failing;
    failing.failingDelete = "a";
    EXPECT_THROW(IndexedCredentialRemoval::remove<Credential>("a", items, failing.identifier(),
                                                              failing.save(), failing.deleteItem()),
                 std::runtime_error);
    EXPECT_EQ(failing.calls, std::vector<std::string>{"delete a"}) << "the index keeps the item";
}

// The index is saved after each successful delete, so it matches the storage even if the run is
// cut short. A failed delete keeps its entry and does not stop the others; its error is thrown at
// the end.
TEST(IndexedCredentialRemovalTest, RemoveAllGoesOnPastFailedDeletesAndStopsAtAFailedSave) {
    const std::vector<Credential> items{{"a"}, {"b"}, {"c"}};
    RecordingStorage storage;
    storage.failingDelete = "b";
    try {
        IndexedCredentialRemoval::removeAll<Credential>(items, storage.identifier(), storage.save(),
                                                        storage.deleteItem());
        ADD_FAILURE() << "the failed delete was not reported";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "delete b failed");
    }
    // Deleting "a" leaves b and c, so two are saved. The delete of "b" fails and saves nothing,
    // then deleting "c" leaves only b, so one is saved.
    EXPECT_EQ(storage.calls,
              (std::vector<std::string>{"delete a", "save 2", "delete b", "delete c", "save 1"}));
    EXPECT_EQ(storage.saved.back(), std::vector<Credential>{{"b"}});

    // Here the delete of "a" fails first, then the save after "b" fails. That save still lists a
    // and c, "c" is not tried, and the save's error takes precedence over the earlier delete's.
    RecordingStorage savesFail;
    savesFail.failingDelete = "a";
    savesFail.failSave = true;
    try {
        IndexedCredentialRemoval::removeAll<Credential>(items, savesFail.identifier(),
                                                        savesFail.save(), savesFail.deleteItem());
        ADD_FAILURE() << "the failed save was not reported";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "save failed") << "the save's error, at once";
    }
    EXPECT_EQ(savesFail.calls, (std::vector<std::string>{"delete a", "delete b", "save 2"}));

    RecordingStorage empty;
    EXPECT_NO_THROW(IndexedCredentialRemoval::removeAll<Credential>(
        {}, empty.identifier(), empty.save(), empty.deleteItem()));
    EXPECT_TRUE(empty.calls.empty());
}

TEST(CredentialReadPolicyTest, ReadsBeforeActivationOnlyWhenEverythingAllows) {
    using CredentialReadPolicy::Signals;
    struct Case {
        Signals signals;
        bool reads;
    };
    // Each refused row differs from the first row by a single signal, which shows that each one
    // can block the read. The fourth signal blocks only when the fifth is not set, as the second
    // row shows.
    const Case cases[] = {
        {{true, false, true, false, false}, true},   {{true, false, true, true, true}, true},
        {{false, false, true, false, false}, false}, {{true, true, true, false, false}, false},
        {{true, false, false, false, false}, false}, {{true, false, true, true, false}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(CredentialReadPolicy::readsBeforeActivation(cases[i].signals), cases[i].reads)
            << "case " << i;
    }
}

TEST(StreamRecoveryStateTest, NoticeShowsTwoSecondsAfterTheRunBegan) {
    StreamRecoveryState state;
    EXPECT_EQ(state.delayUntilNotice(10.0), std::nullopt);
    state.failed(10.0);
    state.failed(11.5);  // the same run: its start stays
    EXPECT_DOUBLE_EQ(*state.delayUntilNotice(11.5), 0.5);
    EXPECT_EQ(state.delayUntilNotice(12.0), 0.0);
    EXPECT_EQ(state.delayUntilNotice(20.0), 0.0);
    // A time that is not a number shows the notice at once, so it cannot end up in a timer as a
    // delay.
    EXPECT_EQ(state.delayUntilNotice(std::nan("")), 0.0);
    state.recovered();
    EXPECT_EQ(state.delayUntilNotice(20.0), std::nullopt);
    state.failed(30.0);
    EXPECT_DOUBLE_EQ(*state.delayUntilNotice(30.0), 2.0);
}

// The delay doubles with each failure from 2 s, and the fourth would give 32 s but is held at 30.
// A negative failure count is treated as zero.
TEST(PreviewRefreshScheduleTest, BacksOffToThirtySecondsAndResetsOnSuccess) {
    PreviewRefreshSchedule schedule;
    std::vector<std::chrono::milliseconds> delays{schedule.nextDelay()};
    for (int i = 0; i < 5; ++i) {
        schedule.record(false);
        delays.push_back(schedule.nextDelay());
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
    schedule.record(true);
    EXPECT_EQ(schedule.nextDelay(), 2s);
    EXPECT_EQ(PreviewRefreshSchedule{-3}.nextDelay(), 2s);
}

// The mode is created once, before the profile exists, so the later results hold only if the file
// is read at each call. The line break after the word has to be ignored too.
TEST(LowPowerModeTest, FollowsThePlatformProfileAtEachCall) {
    // The process id keeps test runs that happen at the same time out of each other's folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("corvane-low-power-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path profile = folder / "platform_profile";
    const LowPowerMode mode(profile);
    EXPECT_FALSE(mode.isEnabled()) << "no profile: off";
    EXPECT_EQ(mode.interval(5s, 60s), 5s);

    files::writeFileAtomically(profile, std::string_view("low-power\n"));
    EXPECT_TRUE(mode.isEnabled());
    EXPECT_EQ(mode.interval(5s, 60s), 60s);
    files::writeFileAtomically(profile, std::string_view("balanced\n"));
    EXPECT_EQ(mode.interval(5s, 60s), 5s);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvane::core::connection_small_rules_test
