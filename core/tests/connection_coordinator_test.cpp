/*
 * Runs the race between the direct route and the tunnel on a manual clock and checks who wins,
 * when the second route joins, which events are reported and what is cleaned up. A test fills a
 * Script with waits and failures, builds a RaceRun, which gives the script's operations to a
 * Coordinator and starts connect, then advances the clock and reads the outcome. The Script is the
 * shared state: the operations read it and append to its calls, and the observer appends to its
 * events. It must be filled before the RaceRun is built, because the race starts there, and must
 * outlive it.
 */
#include "corvane/core/connection_coordinator.hpp"

#include <gtest/gtest.h>
#include <iostream>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/platform/task.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::core::connection_coordinator_test {
namespace {

using namespace std::chrono_literals;
using Route = ConnectionAttemptRoute;
using Coordinator = ConnectionCoordinator<std::string, bool>;
using std::chrono::nanoseconds;

// A failure of a scripted step, with the class `classify` gives it.
struct StepFailure : std::runtime_error {
    StepFailure(std::string what, RouteFailure failure)
        : std::runtime_error(std::move(what)), failure(failure) {}
    RouteFailure failure;
};

// The default class is the ordinary failure: the route that has it loses, and the other one may
// still win the race.
std::exception_ptr failure(const char* what, RouteFailure kind = RouteFailure::other) {
    return std::make_exception_ptr(StepFailure(what, kind));
}

// How one route's scripted steps behave: each waits its time on the manual clock, then fails with
// its failure if it has one.
struct RouteScript {
    // The defaults describe a route that succeeds without any wait, so a test sets only what
    // should differ.
    nanoseconds dial{0};
    std::exception_ptr dialFailure;
    std::exception_ptr beginFailure;
    nanoseconds authentication{0};
    std::exception_ptr authenticationFailure;
    // What authenticate returns. False is an answer and not an exception, so it tests a different
    // path from authenticationFailure.
    bool proven = true;
    // When set, authentication waits for this gate instead of a time, so that two routes can be
    // answered in the same moment.
    std::optional<Gate<bool>> answer;

    // Like the other methods here, it returns a changed copy, so calls can be chained:
    // RouteScript{}.dialing(100ms).authenticating(2s) has both waits.
    RouteScript dialing(nanoseconds wait, std::exception_ptr failure = nullptr) const {
        RouteScript changed = *this;
        changed.dial = wait;
        changed.dialFailure = std::move(failure);
        return changed;
    }
    RouteScript authenticating(nanoseconds wait, std::exception_ptr failure = nullptr) const {
        RouteScript changed = *this;
        changed.authentication = wait;
        changed.authenticationFailure = std::move(failure);
        return changed;
    }
    RouteScript failingBegin(std::exception_ptr failure) const {
        RouteScript changed = *this;
        changed.beginFailure = std::move(failure);
        return changed;
    }
    // Copies of a gate share one state: a test hands the same gate to both routes, and a single
    // complete(true) answers them both.
    RouteScript answeredBy(Gate<bool> gate) const {
        RouteScript changed = *this;
        changed.answer = std::move(gate);
        return changed;
    }
    RouteScript unproven() const {
        RouteScript changed = *this;
        changed.proven = false;
        return changed;
    }
};

// Operations that record every call in order, as "operation route/argument @seconds".
struct Script {
    explicit Script(TestExecutor& test) : test(test) {}

    TestExecutor& test;
    std::vector<std::string> calls;
    std::vector<RaceEvent> events;
    std::map<Route, RouteScript> routes;
    nanoseconds signing{0};
    std::exception_ptr signingFailure;
    bool hasTunnel = true;
    std::vector<TunnelStart> starts{TunnelStart::fresh};  // one per call; the last repeats
    std::size_t startCalls = 0;
    std::optional<std::vector<bool>> handshakes;  // absent: no handshake wait
    std::size_t handshakeCalls = 0;
    bool stopFails = false;
    bool tunnelHandshakeDone = true;

    void record(std::string call) { calls.push_back(std::move(call)); }
    // Compares the whole text, so "prepareAuthentication m" does not count "prepareAuthentication
    // m+used".
    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // Matches the beginning of a call, so the argument can be left out. Searching backwards from
    // position 0 can find the prefix only at the start.
    bool called(const std::string& prefix) const {
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    // The failure comes after the wait, so a step that fails still takes its time. With a zero
    // wait the coroutine does not suspend at all. The parameters are taken by value because they
    // must live in the coroutine frame until it is awaited.
    static asio::awaitable<void> step(nanoseconds wait, std::exception_ptr failure) {
        if (wait > nanoseconds::zero()) co_await sleepFor(wait);
        if (failure) std::rethrow_exception(failure);
    }
    // The body of an awaitable runs only once it is awaited, so a release that is created and then
    // dropped leaves no entry.
    static asio::awaitable<void> recordWhenRun(Script* script, std::string call) {
        script->record(std::move(call));
        co_return;
    }
    static asio::awaitable<bool> answered(Gate<bool> gate) { co_return co_await awaitGate(gate); }
    template <typename T>
    static asio::awaitable<T> stepThen(nanoseconds wait, std::exception_ptr failure, T value) {
        co_await step(wait, failure);
        co_return value;
    }

    // The callbacks hold this, so the Script must stay in place while the coordinator uses them. A
    // step's wait and failure are copied from the script when the operation is called, not when
    // its awaitable runs.
    Coordinator::Operations operations() {
        Coordinator::Operations ops;
        ops.stopTunnel = [this] {
            record("stopTunnel");
            return step(nanoseconds::zero(), stopFails ? failure("stop") : nullptr);
        };
        ops.hasTunnel = [this](const std::string&) {
            record("hasTunnel");
            return hasTunnel;
        };
        ops.startTunnel = [this](const std::string& material) {
            record("startTunnel " + material);
            // Call n takes entry n, and calls past the end take the last one: {joined, fresh}
            // gives joined first and fresh from then on. The list needs at least one entry, since
            // size() - 1 would wrap around for an empty one.
            const TunnelStart start = starts[std::min(startCalls++, starts.size() - 1)];
            return stepThen(nanoseconds::zero(), nullptr, start);
        };
        // Decided once, when the operations are made. Setting handshakes after the RaceRun exists
        // would not add the operation.
        if (handshakes) {
            ops.awaitTunnelHandshake = [this] {
                record("awaitTunnelHandshake");
                const bool shook =
                    (*handshakes)[std::min(handshakeCalls++, handshakes->size() - 1)];
                return stepThen(nanoseconds::zero(), nullptr, shook);
            };
        }
        ops.tunnelHandshakeCompleted = [this] {
            record("tunnelHandshakeCompleted");
            return stepThen(nanoseconds::zero(), nullptr, tunnelHandshakeDone);
        };
        // Recorded when it runs, not when called: a cancelled route must still run it.
        ops.releaseTunnel = [this] { return recordWhenRun(this, "releaseTunnel"); };
        ops.beginAttempt = [this](const std::string& material, Route route) {
            record("beginAttempt " + std::string(description(route)) + " " + material);
            // Looking up a route the test did not script creates a default entry, so that route
            // simply succeeds.
            return step(nanoseconds::zero(), routes[route].beginFailure);
        };
        ops.awaitDial = [this](Route route) {
            record("awaitDial " + std::string(description(route)));
            return step(routes[route].dial, routes[route].dialFailure);
        };
        ops.endAttempt = [this](Route route) {
            record("endAttempt " + std::string(description(route)));
        };
        // The material's text carries its history, so a test can see which signature an operation
        // was given: signing "m" yields "m+signed".
        ops.prepareAuthentication = [this](const std::string& material) {
            record("prepareAuthentication " + material);
            return stepThen(signing, signingFailure, material + "+signed");
        };
        // Replaces the signature by a mark that it was used: "m+signed" becomes "m+used", and
        // "m+used+signed" becomes "m+used+used". Material without a signature comes back
        // unchanged.
        ops.discardAuthentication = [this](const std::string& material) {
            record("discardAuthentication " + material);
            const auto mark = material.find("+signed");
            return mark == std::string::npos ? material : material.substr(0, mark) + "+used";
        };
        ops.authenticate = [this](const std::string& material, Route route) {
            record("authenticate " + std::string(description(route)) + " " + material);
            const RouteScript& script = routes[route];
            // The gate takes precedence over the scripted time and failure, which are ignored when
            // it is set.
            if (script.answer) return answered(*script.answer);
            return stepThen(script.authentication, script.authenticationFailure, script.proven);
        };
        ops.isAuthenticated = [](const bool& proven) { return proven; };
        // An exception_ptr has to be rethrown to learn its type. Errors that are not scripted, a
        // cancellation among them, are classed as other.
        ops.classify = [](const std::exception_ptr& error) {
            try {
                std::rethrow_exception(error);
            } catch (const StepFailure& step) {
                return step.failure;
            } catch (...) {
                return RouteFailure::other;
            }
        };
        return ops;
    }
};

// A race run through `connect` on the test executor.
struct RaceRun {
    // The members are initialised in the order of their declaration, so the coordinator exists
    // when connect is called on it. On destruction the order is reversed and the task goes before
    // the coordinator it works on.
    RaceRun(Script& script, RacePlan plan, bool signatureFirst = false, bool retry = false,
            std::string material = "m")
        : coordinator(script.test.executor(), script.operations()),
          task(Task<Coordinator::Outcome>::spawn(
              script.test.executor(), coordinator.connect(material, plan, signatureFirst, retry,
                                                          [&script](const RaceEvent& event) {
                                                              script.events.push_back(event);
                                                          }))),
          script(script) {
        // Runs what is ready without moving the clock, so the race has reached its first waits
        // when the constructor returns.
        script.test.runReady();
    }

    // The outcome, or the failure's text.
    std::variant<Coordinator::Outcome, std::string> result(TestExecutor& test) {
        // Shared with the waiting coroutine, so the slot stays valid for it even if the race has
        // not ended when this method returns.
        auto got =
            std::make_shared<std::optional<std::variant<Coordinator::Outcome, std::string>>>();
        auto wait =
            [](Task<Coordinator::Outcome> task,
               std::shared_ptr<std::optional<std::variant<Coordinator::Outcome, std::string>>> got)
            -> asio::awaitable<void> {
            // system_error derives from std::exception, so it has to be caught first. A
            // cancellation gets a fixed word because the library's own message is not under the
            // test's control.
            try {
                got->emplace(co_await task.result());
            } catch (const std::system_error& error) {
                got->emplace(error.code() == asio::error::operation_aborted ? "cancelled"
                                                                            : error.what());
            } catch (const std::exception& error) {
                got->emplace(error.what());
            }
        };
        Task<void> waiting = Task<void>::spawn(test.executor(), wait(task, got));
        // Does not advance the clock: the test must already have moved time past the end of the
        // race.
        test.runReady();
        EXPECT_TRUE(got->has_value()) << "the race has not ended";
        if (!got->has_value()) {
            for (const std::string& call : script.calls)
                std::cerr << "  called: " << call << "\n";
        }
        // Returns a text instead of reading the empty slot, so the caller's own check fails as
        // well.
        if (!got->has_value()) return std::string("still running");
        return **got;
    }

    Coordinator coordinator;
    Task<Coordinator::Outcome> task;
    Script& script;
};

// The arguments are the lead, the route that may join it, and the head start the lead gets before
// that happens.
const RacePlan directVsTunnel(Route::direct, Route::tunnel, 250ms);
const RacePlan directAlone(Route::direct, std::nullopt, 250ms);

// Gives the first event of the kind, or null. The pointer leads into script.events, so it must not
// be used after the clock moves on, as a new event may relocate the vector.
const RaceEvent* findEvent(const Script& script, RaceEvent::Kind kind) {
    for (const RaceEvent& event : script.events) {
        if (event.kind == kind) return &event;
    }
    return nullptr;
}

std::vector<RaceEvent::Kind> eventKinds(const Script& script) {
    std::vector<RaceEvent::Kind> kinds;
    for (const RaceEvent& event : script.events)
        kinds.push_back(event.kind);
    return kinds;
}

TEST(RouteRaceTest, TheSecondJoinsAfterTheLeadsNetworkTimeNotItsSignatureTime) {
    TestExecutor test;
    Script script(test);
    // Takes the plan from the routing policy instead of the constant above. Its description is
    // checked first, so a changed policy is not mistaken for wrong timing.
    const RacePlan plan = ConnectionRoutingPolicy::racePlan(
        true, ConnectionRoutingPolicy::LocalNetwork::hostSubnet, std::nullopt, std::nullopt);
    ASSERT_EQ(plan.description(), "direct vs tunnel");
    script.routes[Route::direct] = RouteScript{}.dialing(100ms).authenticating(2s);
    script.routes[Route::tunnel] = RouteScript{}.dialing(10s);
    script.signing = 1s;
    RaceRun run(script, plan);
    // The signature, begun with the race, is ready at 1 s; the lead dialled for 0.1 s of its
    // 0.25 s head start and resumes counting then.
    test.advance(1149ms);
    // Only 0.1 s of the head start was used before the lead had to wait for the signature. The
    // remaining 0.15 s run from 1 s, so the second is due at 1.15 s and must be absent a
    // millisecond earlier.
    EXPECT_EQ(findEvent(script, RaceEvent::Kind::secondStarted), nullptr);
    test.advance(1ms);
    const RaceEvent* second = findEvent(script, RaceEvent::Kind::secondStarted);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->route, Route::tunnel);
    EXPECT_FALSE(second->leadFailed);
    EXPECT_EQ(second->after, 1150ms);

    test.advance(2s);  // direct authenticates at 3 s while the tunnel still dials
    const auto result = run.result(test);
    ASSERT_TRUE(std::holds_alternative<Coordinator::Outcome>(result));
    const auto& outcome = std::get<Coordinator::Outcome>(result);
    EXPECT_EQ(outcome.route, Route::direct);
    // The caller gets the material with the signature already marked as used, not the signed one.
    EXPECT_EQ(outcome.material, "m+used");
    const RaceEvent* won = findEvent(script, RaceEvent::Kind::won);
    ASSERT_NE(won, nullptr);
    EXPECT_EQ(won->loser.kind, RaceLoser::Kind::cancelled);
    EXPECT_EQ(won->after, 3s);
    // The result may be there before the cancelled tunnel has finished its cleanup, so ready work
    // is run before the calls are counted.
    test.runReady();
    EXPECT_EQ(script.count("endAttempt tunnel"), 1u);
    EXPECT_EQ(script.count("endAttempt direct"), 1u);
    EXPECT_EQ(script.count("releaseTunnel"), 1u) << "the tunnel lost: released";
}

TEST(RouteRaceTest, HowTheSecondStartsAndWhatTheLoserWas) {
    struct Case {
        const char* name;
        RacePlan plan;
        RouteScript direct;
        std::optional<nanoseconds> secondAfter;  // none: never started
        bool leadFailed;
        std::string result;  // the winning route, or the failure
        RaceLoser::Kind loser;
    };
    // A lead that fails at 50 ms brings the second in at once instead of at 250 ms. A lead that
    // wins at 100 ms leaves it unstarted, which is reported differently from a plan that has no
    // second. A superseded lead also starts the second early, yet it is booked as cancelled and
    // not as failed.
    const Case cases[] = {
        {"lead fails early", directVsTunnel, RouteScript{}.dialing(50ms, failure("no route")), 50ms,
         true, "tunnel", RaceLoser::Kind::failed},
        {"lead wins first", directVsTunnel, RouteScript{}.dialing(100ms), std::nullopt, false,
         "direct", RaceLoser::Kind::notStarted},
        {"lead alone wins", directAlone, RouteScript{}.dialing(100ms), std::nullopt, false,
         "direct", RaceLoser::Kind::alone},
        {"lead superseded", directVsTunnel,
         RouteScript{}.dialing(50ms, failure("superseded", RouteFailure::superseded)), 50ms, true,
         "tunnel", RaceLoser::Kind::cancelled},
    };
    for (const Case& c : cases) {
        TestExecutor test;
        Script script(test);
        script.routes[Route::direct] = c.direct;
        script.routes[Route::tunnel] = RouteScript{}.dialing(1s);
        RaceRun run(script, c.plan);
        // Long enough for the slowest row: the lead fails at 50 ms and the tunnel then dials for 1
        // s, so that race ends at 1.05 s.
        test.advance(5s);
        const auto result = run.result(test);
        ASSERT_TRUE(std::holds_alternative<Coordinator::Outcome>(result)) << c.name;
        EXPECT_EQ(description(std::get<Coordinator::Outcome>(result).route), c.result) << c.name;
        const RaceEvent* second = findEvent(script, RaceEvent::Kind::secondStarted);
        EXPECT_EQ(second != nullptr, c.secondAfter.has_value()) << c.name;
        if (second && c.secondAfter) {
            EXPECT_EQ(second->after, *c.secondAfter) << c.name;
            EXPECT_EQ(second->leadFailed, c.leadFailed) << c.name;
        }
        const RaceEvent* won = findEvent(script, RaceEvent::Kind::won);
        ASSERT_NE(won, nullptr) << c.name;
        EXPECT_EQ(won->loser.kind, c.loser) << c.name;
        // Only a loser that failed must carry its exception.
        if (c.loser == RaceLoser::Kind::failed) {
            EXPECT_TRUE(won->loser.error != nullptr) << c.name;
        }
    }
}

TEST(RouteRaceTest, ALoneLeadsFailureIsReportedAfterItsTaskFinished) {
    TestExecutor test;
    Script script(test);
    script.routes[Route::direct] = RouteScript{}.dialing(100ms, failure("refused"));
    RaceRun run(script, directAlone);
    test.advance(1s);
    EXPECT_EQ(std::get<std::string>(run.result(test)), "refused");
    EXPECT_EQ(eventKinds(script),
              (std::vector<RaceEvent::Kind>{RaceEvent::Kind::started, RaceEvent::Kind::failed}));
    EXPECT_EQ(script.count("endAttempt direct"), 1u);
    ASSERT_EQ(script.events.back().failures.size(), 1u);
    // The time is that of the failure, not the full second the test let pass.
    EXPECT_EQ(script.events.back().after, 100ms);
}

TEST(RouteRaceTest, ATerminalFailureOfTheSecondEndsTheRaceAtOnce) {
    TestExecutor test;
    Script script(test);
    script.routes[Route::direct] = RouteScript{}.dialing(10s);
    script.routes[Route::tunnel] =
        RouteScript{}.dialing(50ms, failure("revoked", RouteFailure::terminal));
    RaceRun run(script, directVsTunnel);
    // The tunnel joins at 250 ms and fails 50 ms later, exactly at 300 ms, while the lead would
    // dial for 10 s. The race must end without waiting for it.
    test.advance(300ms);
    EXPECT_EQ(std::get<std::string>(run.result(test)), "revoked");
    // Passes the end of the lead's scripted dial, so anything the cancelled route still did would
    // show up in the checks below.
    test.advance(20s);
    EXPECT_EQ(script.count("endAttempt direct"), 1u);
    EXPECT_EQ(script.events.back().kind, RaceEvent::Kind::failed);
    EXPECT_EQ(script.events.back().failures.size(), 1u) << "the cancelled lead is not recorded";
}

TEST(RouteRaceTest, TheSecondWinningWhileTheLeadRunsReturnsAtOnce) {
    TestExecutor test;
    Script script(test);
    script.routes[Route::direct] = RouteScript{}.dialing(10s, failure("late"));
    script.routes[Route::tunnel] = RouteScript{}.dialing(100ms);
    RaceRun run(script, directVsTunnel);
    // 250 ms of head start plus 100 ms of dialling: the tunnel wins exactly now.
    test.advance(350ms);
    const auto result = run.result(test);
    ASSERT_TRUE(std::holds_alternative<Coordinator::Outcome>(result));
    EXPECT_EQ(std::get<Coordinator::Outcome>(result).route, Route::tunnel);
    EXPECT_EQ(findEvent(script, RaceEvent::Kind::won)->loser.kind, RaceLoser::Kind::cancelled);
    // The lead's scripted failure at 10 s lies in this span. It must have no effect, and the
    // lead's attempt is ended only once.
    test.advance(20s);
    EXPECT_EQ(script.count("endAttempt direct"), 1u);
    EXPECT_EQ(script.count("releaseTunnel"), 0u) << "the tunnel won: kept";
}

TEST(RouteRaceTest, OfTwoSuccessesTheFirstIsBooked) {
    // Both routes are answered in the same moment: the one that asked first wins, whether or not
    // it is the lead, and the other's success is dropped without a failure.
    struct Case {
        const char* name;
        nanoseconds directDial;  // the tunnel joins at 0.25 s and asks at once
        Route booked;
        std::size_t releases;
    };
    // The dial time alone decides who asks first: with 100 ms direct asks before the tunnel's 250
    // ms, with 400 ms after it. The tunnel is released only in the row where it loses.
    const Case cases[] = {
        {"the lead asked first", 100ms, Route::direct, 1},
        {"the second asked first", 400ms, Route::tunnel, 0},
    };
    for (const Case& c : cases) {
        TestExecutor test;
        Script script(test);
        const Gate<bool> answer;
        script.routes[Route::direct] = RouteScript{}.dialing(c.directDial).answeredBy(answer);
        script.routes[Route::tunnel] = RouteScript{}.answeredBy(answer);
        RaceRun run(script, directVsTunnel);
        test.advance(1s);
        // Both must be waiting before the gate opens, or the two successes would not fall in the
        // same moment.
        EXPECT_TRUE(script.called("authenticate direct") && script.called("authenticate tunnel"))
            << c.name << ": both routes wait for their answer";
        answer.complete(true);
        const auto result = run.result(test);
        ASSERT_TRUE(std::holds_alternative<Coordinator::Outcome>(result)) << c.name;
        EXPECT_EQ(std::get<Coordinator::Outcome>(result).route, c.booked) << c.name;
        const RaceEvent* won = findEvent(script, RaceEvent::Kind::won);
        ASSERT_NE(won, nullptr) << c.name;
        EXPECT_EQ(won->route, c.booked) << c.name;
        EXPECT_EQ(won->loser.kind, RaceLoser::Kind::cancelled) << c.name;
        test.runReady();
        EXPECT_EQ(script.count("endAttempt direct"), 1u) << c.name;
        EXPECT_EQ(script.count("endAttempt tunnel"), 1u) << c.name;
        EXPECT_EQ(script.count("releaseTunnel"), c.releases) << c.name;
        // Two routes succeeded, but only one win may be reported.
        const auto kinds = eventKinds(script);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RaceEvent::Kind::won), 1) << c.name;
    }
}

TEST(RouteRaceTest, SignatureFirstFailureEndsTheRaceBeforeAnyRoute) {
    TestExecutor test;
    Script script(test);
    script.signing = 200ms;
    script.signingFailure = failure("no key");
    // The third argument makes the race wait for the signature before it starts a route, so the
    // failure at 200 ms comes before any attempt.
    RaceRun run(script, directVsTunnel, true);
    test.advance(1s);
    EXPECT_EQ(std::get<std::string>(run.result(test)), "no key");
    // A race that ends before its routes reports only its start, with no failed event after it.
    EXPECT_EQ(eventKinds(script), std::vector<RaceEvent::Kind>{RaceEvent::Kind::started});
    EXPECT_FALSE(script.called("beginAttempt"));
}

TEST(RouteRaceTest, ARaceWithoutWinnerWaitsForTheRunningSignatureAndThrowsItsFailure) {
    TestExecutor test;
    Script script(test);
    script.signing = 1s;
    script.signingFailure = failure("no key");
    script.routes[Route::direct] = RouteScript{}.dialing(50ms, failure("refused"));
    script.routes[Route::tunnel] = RouteScript{}.dialing(50ms, failure("closed"));
    RaceRun run(script, directVsTunnel);
    test.advance(500ms);
    // Both routes are finished by 100 ms, direct after 50 ms and the tunnel 50 ms later, but the
    // signature runs until 1 s. At 500 ms the race must still be open.
    EXPECT_EQ(findEvent(script, RaceEvent::Kind::failed), nullptr);
    test.advance(1s);
    // The signature's failure takes precedence over "refused" and "closed".
    EXPECT_EQ(std::get<std::string>(run.result(test)), "no key");
}

TEST(RouteRaceTest, ARouteAskingAfterTheFirstSignatureWasTakenSignsAfresh) {
    TestExecutor test;
    Script script(test);
    // Direct takes the first signature at 10 ms and then keeps authenticating for 10 s. The tunnel
    // joins at 250 ms and asks at 260 ms, when that signature is no longer free.
    script.routes[Route::direct] = RouteScript{}.dialing(10ms).authenticating(10s);
    script.routes[Route::tunnel] = RouteScript{}.dialing(10ms);
    RaceRun run(script, directVsTunnel);
    test.advance(1s);
    const auto result = run.result(test);
    ASSERT_TRUE(std::holds_alternative<Coordinator::Outcome>(result));
    EXPECT_EQ(std::get<Coordinator::Outcome>(result).route, Route::tunnel);
    EXPECT_EQ(script.count("prepareAuthentication m"), 1u);
    // The second signature is made from "m+used", the state after the first was taken, and not
    // from the original material.
    EXPECT_EQ(script.count("prepareAuthentication m+used"), 1u) << "signed from the accepted";
    EXPECT_EQ(script.count("authenticate tunnel m+used+signed"), 1u);
}

TEST(RouteRaceTest, AFreshTunnelThatTimedOutRetriesTheTunnelAloneOnce) {
    struct Case {
        const char* name;
        TunnelStart start;
        std::exception_ptr tunnelFailure;
        bool retries;
    };
    // A retry needs both conditions, a freshly started tunnel and a timeout. The second row
    // changes only the start and the third only the failure.
    const Case cases[] = {
        {"fresh tunnel timed out", TunnelStart::fresh, failure("slow", RouteFailure::timeout),
         true},
        {"joined tunnel timed out", TunnelStart::joined, failure("slow", RouteFailure::timeout),
         false},
        {"fresh tunnel failed otherwise", TunnelStart::fresh, failure("closed"), false},
    };
    for (const Case& c : cases) {
        TestExecutor test;
        Script script(test);
        // The single entry repeats, so the retry's tunnel is fresh and times out as well. That is
        // the same situation that caused the retry, and still no further one may follow.
        script.starts = {c.start};
        script.routes[Route::direct] = RouteScript{}.dialing(50ms, failure("refused"));
        script.routes[Route::tunnel] = RouteScript{}.dialing(100ms, c.tunnelFailure);
        RaceRun run(script, directVsTunnel, false, true);
        // Direct fails at 50 ms, which starts the tunnel, and its 100 ms dial ends at 150 ms.
        test.advance(150ms);
        // The retry's tunnel dial fails the same way: the retry ends, no third race.
        test.advance(1s);
        EXPECT_TRUE(std::holds_alternative<std::string>(run.result(test))) << c.name;
        const auto kinds = eventKinds(script);
        const auto retrying = std::find(kinds.begin(), kinds.end(), RaceEvent::Kind::retrying);
        EXPECT_EQ(retrying != kinds.end(), c.retries) << c.name;
        if (retrying == kinds.end()) continue;
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RaceEvent::Kind::retrying), 1) << c.name;
        // The event directly after retrying must be the start of the new race, with its own plan.
        const RaceEvent& restart = script.events[retrying - kinds.begin() + 1];
        ASSERT_EQ(restart.kind, RaceEvent::Kind::started) << c.name;
        EXPECT_EQ(restart.plan->description(), "tunnel alone");
        EXPECT_EQ(script.count("beginAttempt tunnel m+used"), 1u) << "from the accepted material";
    }
}

TEST(RouteRaceTest, CancellingDuringTheRetryThrowsTheCancellation) {
    TestExecutor test;
    Script script(test);
    script.routes[Route::direct] = RouteScript{}.dialing(50ms, failure("refused"));
    script.routes[Route::tunnel] =
        RouteScript{}.dialing(100ms, failure("slow", RouteFailure::timeout));
    RaceRun run(script, directVsTunnel, false, true);
    // The first race ends at 150 ms, so the cancellation below hits the retry and not the race
    // before it.
    test.advance(150ms);
    ASSERT_NE(findEvent(script, RaceEvent::Kind::retrying), nullptr);
    run.task.cancel();
    test.advance(1s);
    EXPECT_EQ(std::get<std::string>(run.result(test)), "cancelled");
    // One call per race: the second proves that the retry had already begun its tunnel attempt
    // when it was cancelled.
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "hasTunnel"), 2);
    // The last event is the retry's start: a cancellation is thrown to the caller but not reported
    // as a failed race.
    EXPECT_EQ(script.events.back().kind, RaceEvent::Kind::started) << "no failed event";
}

TEST(RouteAttemptTest, TheDirectRouteTouchesNoTunnelOperation) {
    TestExecutor test;
    Script script(test);
    // Makes the handshake operation available, so that its absence from the calls means the direct
    // route left it alone.
    script.handshakes = std::vector<bool>{true};
    RaceRun run(script, directAlone);
    test.advance(1s);
    ASSERT_TRUE(std::holds_alternative<Coordinator::Outcome>(run.result(test)));
    for (const char* tunnelCall : {"hasTunnel", "stopTunnel", "startTunnel", "awaitTunnelHandshake",
                                   "tunnelHandshakeCompleted", "releaseTunnel"}) {
        EXPECT_FALSE(script.called(tunnelCall)) << tunnelCall;
    }
    // Signing begins with the race, before the attempt. The signature is set aside before it is
    // sent and again afterwards, and the attempt is ended even though it succeeded.
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"prepareAuthentication m", "beginAttempt direct m",
                                        "awaitDial direct", "discardAuthentication m+signed",
                                        "authenticate direct m+signed",
                                        "discardAuthentication m+signed", "endAttempt direct"}));
}

TEST(RouteAttemptTest, TunnelStepsRestartOnceWhenTheHandshakeIsNotProven) {
    TestExecutor test;
    Script script(test);
    // Neither wait proves the handshake. The first leads to one restart; after the second the
    // attempt goes on, and tunnelHandshakeCompleted gives the verdict later.
    script.handshakes = std::vector<bool>{false, false};
    script.stopFails = true;  // ignored, both times
    script.starts = {TunnelStart::joined, TunnelStart::fresh};
    const RacePlan tunnelAlone(Route::tunnel, std::nullopt, 250ms);
    RaceRun run(script, tunnelAlone);
    test.advance(1s);
    ASSERT_TRUE(std::holds_alternative<Coordinator::Outcome>(run.result(test)));
    // Skips the signature request, which is the first call, and takes the eight that follow. The
    // success asserted above ensures that there are enough calls.
    const std::vector<std::string> tunnelSteps(script.calls.begin() + 1, script.calls.begin() + 9);
    EXPECT_EQ(tunnelSteps,
              (std::vector<std::string>{"hasTunnel", "stopTunnel", "startTunnel m",
                                        "awaitTunnelHandshake", "stopTunnel", "startTunnel m",
                                        "awaitTunnelHandshake", "beginAttempt tunnel m"}));
    EXPECT_TRUE(script.called("tunnelHandshakeCompleted"));
    EXPECT_FALSE(script.called("releaseTunnel"));
}

TEST(RouteAttemptTest, FailuresEndTheAttemptOnceItBegan) {
    struct Case {
        const char* name;
        bool hasTunnel;
        RouteScript tunnel;
        bool tunnelHandshakeDone;
        std::string failure;
        std::size_t endAttempts;
        std::size_t releases;
    };
    // The expected texts come from the error itself, so rewording a message does not break the
    // table.
    const std::string unreachable =
        ConnectionCoordinatorError(ConnectionCoordinatorError::Kind::hostUnreachableWithoutTunnel)
            .what();
    const std::string notProven =
        ConnectionCoordinatorError(ConnectionCoordinatorError::Kind::handshakeNotProven).what();
    // Cleanup follows how far the attempt got. Without a tunnel there is nothing to end or
    // release; when begin fails the tunnel is already up and is released, but no attempt is ended;
    // later failures need both. The last two rows share a message but differ in cause: an
    // authentication answered with false, and a tunnel handshake that was not completed.
    const Case cases[] = {
        {"no tunnel possible", false, {}, true, unreachable, 0, 0},
        {"begin fails", true, RouteScript{}.failingBegin(failure("busy")), true, "busy", 0, 1},
        {"authentication fails", true, RouteScript{}.authenticating(0s, failure("denied")), true,
         "denied", 1, 1},
        {"not proven", true, RouteScript{}.unproven(), true, notProven, 1, 1},
        {"tunnel handshake incomplete", true, {}, false, notProven, 1, 1},
    };
    for (const Case& c : cases) {
        TestExecutor test;
        Script script(test);
        script.hasTunnel = c.hasTunnel;
        script.tunnelHandshakeDone = c.tunnelHandshakeDone;
        script.routes[Route::tunnel] = c.tunnel;
        RaceRun run(script, RacePlan(Route::tunnel, std::nullopt, 250ms));
        test.advance(1s);
        EXPECT_EQ(std::get<std::string>(run.result(test)), c.failure) << c.name;
        EXPECT_EQ(script.count("endAttempt tunnel"), c.endAttempts) << c.name;
        EXPECT_EQ(script.count("releaseTunnel"), c.releases) << c.name;
        // Applies only to the row whose authentication throws. The signature is set aside twice
        // there, as often as in a successful attempt.
        if (c.tunnel.authenticationFailure) {
            EXPECT_EQ(script.count("discardAuthentication m+signed"), 2u)
                << "accepted material, and the used signature set aside";
        }
    }
}

}  // namespace
}  // namespace corvane::core::connection_coordinator_test
