/*
 * Exercises UploadBackgroundLease against a fake background-task service and compares the exact
 * order of begin, end and cancel calls. Short text scripts cover the state table, and direct calls
 * cover closures that call back into the lease. The lease, its cancel closures and the fake
 * service share one log, so a change in the order of calls shows up as a different string.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/upload_background_lease.hpp"

namespace corvane::core {
namespace {

// A recording stand-in for the phone's background-task service: `begin` hands out the next
// planned token (or none), keeps the expiry handler, and every call is logged.
struct LeaseFakeSystem {
    std::vector<std::optional<std::int64_t>> plannedTokens;
    std::vector<std::function<void()>> expiryHandlers;
    std::vector<std::string> log;
    std::function<void()> duringBegin;  // runs inside `begin`, before it returns

    // Both closures hold a pointer to this object, so it must stay in place and outlive the lease.
    UploadBackgroundLease makeLease() {
        return UploadBackgroundLease(
            [this](std::function<void()> expired) -> std::optional<std::int64_t> {
                log.push_back("begin");
                expiryHandlers.push_back(std::move(expired));
                // The hook is taken out before it runs, so a begin that it causes does not run it
                // again.
                if (duringBegin) std::exchange(duringBegin, nullptr)();
                // The number of begins so far picks the token. A begin beyond the plan gets none,
                // as if the service had refused more time.
                const std::size_t index = expiryHandlers.size() - 1;
                return index < plannedTokens.size() ? plannedTokens[index] : std::nullopt;
            },
            [this](std::int64_t token) { log.push_back("end " + std::to_string(token)); });
    }
};

const Uuid leaseA = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid leaseB = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");

// Runs a script of steps: "start A", "start A live" (continueOnLiveConnection), "finish A",
// "bg", "fg", "expire N" (the expiry handler of the N-th begin). Cancel closures log
// "cancel <step number>".
std::string runLeaseScript(LeaseFakeSystem& system, UploadBackgroundLease& lease,
                           const std::vector<std::string>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Words left out stay empty, so "bg" has no argument, and "start A" without a mode uses
        // cancelAndResume.
        std::istringstream words(steps[i]);
        std::string verb, argument, mode;
        words >> verb >> argument >> mode;
        const Uuid& id = argument == "B" ? leaseB : leaseA;
        if (verb == "start") {
            const auto policy = mode == "live" ? UploadForegroundPolicy::continueOnLiveConnection
                                               : UploadForegroundPolicy::cancelAndResume;
            // The step number is copied into the closure, because the loop variable has moved on
            // by the time a cancel runs.
            lease.start(id, policy,
                        [&system, i] { system.log.push_back("cancel " + std::to_string(i)); });
        } else if (verb == "finish") {
            lease.finish(id);
        } else if (verb == "bg" || verb == "fg") {
            lease.setForeground(verb == "fg");
        } else if (verb == "expire") {
            // Fails with an exception if that begin never took place, so a wrong script cannot
            // pass unnoticed.
            system.expiryHandlers.at(std::stoul(argument))();
        }
    }
    // Entries are joined by commas and followed by the lease's final state. With no calls at all
    // the text starts with " | ", as the idle case expects.
    std::string joined;
    for (const std::string& entry : system.log)
        joined += (joined.empty() ? "" : ", ") + entry;
    return joined + (lease.canContinueInBackground() ? " | can continue" : " | cannot continue");
}

TEST(UploadBackgroundLease, FollowsItsStateTable) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::int64_t>> tokens;
        std::vector<std::string> steps;
        std::string outcome;
    };
    // Where both happen, the token is ended before the upload is cancelled. An upload started in
    // the background is cancelled at once, without a begin. On return to the foreground a live
    // upload goes on but its token is ended, so the next "bg" finds no time left and cancels it. A
    // resumable one is cancelled on return. In "an earlier expiry" the first handler fires after B
    // took over with token 8, and must leave B alone.
    const std::vector<Case> cases = {
        {"start with time", {7}, {"start A"}, "begin | can continue"},
        {"start without time", {std::nullopt}, {"start A"}, "begin | cannot continue"},
        {"start in the background", {7}, {"bg", "start A"}, "cancel 1 | cannot continue"},
        {"no time, then background",
         {std::nullopt},
         {"start A", "bg", "bg"},
         "begin, cancel 0 | cannot continue"},
        {"with time, background, then expiry",
         {7},
         {"start A", "bg", "expire 0"},
         "begin, end 7, cancel 0 | cannot continue"},
        {"finish the current one", {7}, {"start A", "finish A"}, "begin, end 7 | cannot continue"},
        {"finish another", {7}, {"start A", "finish B"}, "begin | can continue"},
        {"start twice with one id",
         {7, 8},
         {"start A", "start A"},
         "begin, end 7, cancel 0, begin | can continue"},
        {"an earlier expiry",
         {7, 8},
         {"start A", "start B", "expire 0"},
         "begin, end 7, cancel 0, begin | can continue"},
        {"foreground twice", {7}, {"start A", "fg"}, "begin | can continue"},
        {"live: background and back",
         {7},
         {"start A live", "bg", "fg", "finish A"},
         "begin, end 7 | cannot continue"},
        {"live without time: back again",
         {7},
         {"start A live", "bg", "fg", "bg"},
         "begin, end 7, cancel 0 | cannot continue"},
        {"resume: background and back",
         {7},
         {"start A", "bg", "fg"},
         "begin, end 7, cancel 0 | cannot continue"},
        {"idle moves", {}, {"bg", "fg", "finish A"}, " | cannot continue"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh service, declared before the lease so that it is destroyed after
        // it.
        LeaseFakeSystem system;
        system.plannedTokens = c.tokens;
        UploadBackgroundLease lease = system.makeLease();
        EXPECT_EQ(runLeaseScript(system, lease, c.steps), c.outcome) << c.what;
    }
}

TEST(UploadBackgroundLease, SurvivesCallsBackIntoItself) {
    // `begin` finishing its own upload: the token it returns is ended at once.
    LeaseFakeSystem system;
    system.plannedTokens = {7};
    UploadBackgroundLease lease = system.makeLease();
    // The upload is finished before the lease has even received its token. Token 7 then belongs to
    // nobody and would stay open if the lease did not end it on return.
    system.duringBegin = [&] { lease.finish(leaseA); };
    EXPECT_EQ(runLeaseScript(system, lease, {"start A"}), "begin, end 7 | cannot continue");

    // A cancel closure that starts the next upload finds the lease idle.
    LeaseFakeSystem restart;
    restart.plannedTokens = {7, 8};
    UploadBackgroundLease relay = restart.makeLease();
    // The expiry ends token 7 and calls this closure, which starts B from inside the lease's own
    // handler. That works only if A's state is cleared before the call. Otherwise B's start would
    // meet A as still current, or B's state would be wiped afterwards.
    relay.start(leaseA, UploadForegroundPolicy::cancelAndResume, [&] {
        restart.log.push_back("cancel A");
        relay.start(leaseB, UploadForegroundPolicy::cancelAndResume, [] {});
    });
    restart.expiryHandlers.at(0)();
    EXPECT_EQ(restart.log, (std::vector<std::string>{"begin", "end 7", "cancel A", "begin"}));
    // B holds token 8 from the second begin.
    EXPECT_TRUE(relay.canContinueInBackground());

    // An expiry handler that outlives its lease does nothing.
    std::function<void()> handler;
    {
        LeaseFakeSystem gone;
        gone.plannedTokens = {7};
        UploadBackgroundLease shortLived = gone.makeLease();
        // The closure fails the test if it is ever run, so neither destroying the lease with an
        // upload under way nor the late expiry may cancel.
        shortLived.start(leaseA, UploadForegroundPolicy::cancelAndResume, [] { FAIL(); });
        // A copy is taken, because the service's list of handlers is gone after this block.
        handler = gone.expiryHandlers.at(0);
    }
    // Lease and service no longer exist here, so the handler has to notice that without touching
    // either.
    handler();
}

}  // namespace
}  // namespace corvane::core
