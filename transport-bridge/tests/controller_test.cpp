// The controller's calling convention, blocking calls and client operations.
#include "corvane/transport-bridge/controller.hpp"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_exports.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

// Durations and counts past either end of the signed 32-bit range are pinned to that end, while an
// over-long length is the one case that throws.
TEST(CallingConventionTest, ValuesCrossAsTheLibraryTakesThem) {
    // The fraction is cut, not rounded: 1.9999 s is 1999.9 ms and crosses as 1999. By the same
    // rule 400 microseconds becomes 0.
    EXPECT_EQ(cMilliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::duration<double>(1.9999))),
              1999);
    EXPECT_EQ(cMilliseconds(400us), 0);
    EXPECT_EQ(cMilliseconds(1500ms), 1500);
    // 25 days is 2,160,000,000 ms, just past 2,147,483,647, so the result stops at the limit.
    // Plain narrowing would wrap it to a negative number.
    EXPECT_EQ(cMilliseconds(std::chrono::hours(24 * 25)), 2147483647);
    EXPECT_EQ(cMilliseconds(-std::chrono::hours(24 * 25)), -2147483648);
    EXPECT_EQ(cClamped(std::int64_t{1} << 40), 2147483647);
    EXPECT_EQ(cClamped(-5), -5);
    EXPECT_EQ(cUnsigned(2147483647u), 2147483647);
    // The largest unsigned value would turn into -1 if its bits were merely reinterpreted as
    // signed.
    EXPECT_EQ(cUnsigned(4294967295u), 2147483647);
    EXPECT_EQ(cLength(2147483647u), 2147483647);
    // One more than the limit above is refused instead of clamped, since a shortened length would
    // no longer describe its buffer. The call sits in a coroutine because failureOf is handed
    // awaitables and reads the error from them.
    EXPECT_EQ(failureOf([]() -> asio::awaitable<int> { co_return cLength(2147483648u); }()),
              "The request is invalid");
}

TEST(BlockingTest, ResumesTheCallerWithTheBodysValueOrError) {
    const std::thread::id caller = std::this_thread::get_id();
    auto body = [caller] {
        // The id was taken on the test's own thread, so this shows that the body runs somewhere
        // else.
        EXPECT_NE(std::this_thread::get_id(), caller);
        return 41 + 1;
    };
    EXPECT_EQ(runOnController(TransportController::blocking(QualityOfService::utility, body)), 42);
    // The return type has to be written out: a lambda that only throws would otherwise be deduced
    // to return void.
    auto failing = []() -> int { throw std::runtime_error("body failed"); };
    EXPECT_EQ(failureOf(TransportController::blocking(QualityOfService::userInitiated, failing)),
              "body failed");
}

// The body is held at a gate while the cancellation is delivered. The waiting coroutine must stay
// suspended until the body ends, and must then receive the body's value instead of a cancellation
// error.
TEST(BlockingTest, TheCallersCancellationWaitsForTheBody) {
    Gate<bool> bodyStarted;
    Gate<bool> bodyGo;
    auto body = [&] {
        bodyStarted.complete(true);
        // The time limit keeps a broken run from hanging for good. The result of the wait is
        // ignored, so the body returns 7 either way.
        bodyGo.wait(withTimeout(Context::background(), 60s).context);
        return 7;
    };
    asio::cancellation_signal cancel;
    // The slot is bound around use_future, so co_spawn still returns a future while the signal can
    // reach the running coroutine.
    auto waiting = asio::co_spawn(TransportController::shared().executor(),
                                  TransportController::blocking(QualityOfService::utility, body),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Waiting for the start makes the cancellation land in the middle of the body, not before it
    // was picked up.
    ASSERT_TRUE(bodyStarted.wait(withTimeout(Context::background(), 60s).context));
    // Cancellation signals are not thread-safe, so the emit is posted to the executor that runs
    // the coroutine instead of being called from the test's thread.
    asio::post(TransportController::shared().executor(),
               [&] { cancel.emit(asio::cancellation_type::all); });
    // The cancellation is delivered on the controller's thread; once a later hop has run there
    // too, the caller would have resumed had the cancellation cut the wait short.
    runOnController(TransportController::blocking(QualityOfService::utility, [] { return 0; }));
    // A wait of zero only polls: timeout means that the caller has not resumed yet.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    bodyGo.complete(true);
    EXPECT_EQ(waiting.get(), 7);
}

// Each body blocks until the last one has arrived. If only 20 could run together, the count would
// stop at 20, nobody would open the gate, and the waits would run out after 60 seconds and yield
// false.
TEST(BlockingTest, ManyWaitingBodiesRunAtOnce) {
    // Receives wait in the library for seconds: twenty of them must all be waiting together.
    constexpr int waiting = 24;
    std::atomic<int> started{0};
    Gate<bool> release;
    auto body = [&] {
        // The atomic increment gives each body its own number, so exactly one of them sees 24 and
        // opens the gate.
        if (++started == waiting) release.complete(true);
        return release.wait(withTimeout(Context::background(), 60s).context).value_or(false);
    };
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < waiting; ++i) {
        calls.push_back(
            asio::co_spawn(TransportController::shared().executor(),
                           TransportController::blocking(QualityOfService::userInitiated, body),
                           asio::use_future));
    }
    for (auto& call : calls)
        EXPECT_TRUE(call.get());
}

// A client session the fake library has for every pin, whose one export waits for cancellation.
class ControllerClientOperations : public ::testing::Test {
  protected:
    // The replacement entries capture nothing, so what they record is kept in function-local
    // statics that outlive each fixture object. That is why TearDown has to reset them.
    void SetUp() override {
        fake_.table.beginClientOperation = [](const char*, const char* id) {
            std::lock_guard lock(mutex());
            begun().push_back(id);
            return FakeTransportExports::result(R"({"ok":true})");
        };
        fake_.table.cancelClientOperation = [](const char* id) {
            {
                // The lock covers only the list and is released before the gate opens, so threads
                // woken by the gate never find it held here.
                std::lock_guard lock(mutex());
                cancelled().push_back(id);
            }
            cancelGate().complete(true);
        };
    }
    // Checks that each result the fake handed out was released, then empties the shared state.
    // Without a fresh gate, the completed one would let the next test's body run straight through
    // its wait.
    void TearDown() override {
        EXPECT_EQ(FakeTransportExports::released(), FakeTransportExports::handedOut());
        std::lock_guard lock(mutex());
        begun().clear();
        cancelled().clear();
        cancelGate() = Gate<bool>();
    }

    // Guards both id lists, because the library's entries can be called from threads other than
    // the test's.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& begun() {
        static std::vector<std::string> ids;
        return ids;
    }
    static std::vector<std::string>& cancelled() {
        static std::vector<std::string> ids;
        return ids;
    }
    static Gate<bool>& cancelGate() {
        static Gate<bool> gate;
        return gate;
    }

    FakeTransportExports fake_;
};

// The stop is requested before either call. With the flag true the call fails before an operation
// is begun or the body runs; with false the same stopped token is ignored, the operation is begun,
// and the body's first increment comes back as 1.
TEST_F(ControllerClientOperations, AStoppedTaskMakesNoCallOnlyWhenCancellable) {
    std::stop_source task;
    task.request_stop();
    std::atomic<int> ran{0};
    auto body = [&](const char*) { return ++ran; };
    EXPECT_EQ(failureOf(TransportController::shared().runClientOperation("pin", true, body,
                                                                         task.get_token())),
              "The operation was cancelled");
    EXPECT_TRUE(begun().empty());
    EXPECT_EQ(ran, 0);

    EXPECT_EQ(runOnController(TransportController::shared().runClientOperation("pin", false, body,
                                                                               task.get_token())),
              1);
    EXPECT_EQ(begun().size(), 1u);
    EXPECT_TRUE(cancelled().empty());
}

// The stop request makes the controller call the fake's cancel entry, which opens the gate the
// body waits on; the body then returns the library's cancelled reply, which must surface as
// TransportCancellation.
TEST_F(ControllerClientOperations, ACancelDuringTheBodyCancelsItsOperationOnce) {
    std::stop_source task;
    std::promise<std::string> bodyID;
    auto body = [&](const char* id) {
        bodyID.set_value(id);
        // The library's export returns as cancelled once its operation is cancelled.
        cancelGate().wait(withTimeout(Context::background(), 60s).context);
        return decodeOperation(FakeTransportExports::result(
            R"({"ok":false,"error":"The operation was cancelled","errorCode":"canceled"})"));
    };
    auto running = asio::co_spawn(
        TransportController::shared().executor(),
        TransportController::shared().runClientOperation("pin", true, body, task.get_token()),
        asio::use_future);
    // The id arrives only once the body is running, so the stop request cannot come too early and
    // prevent the call altogether.
    const std::string id = bodyID.get_future().get();
    task.request_stop();
    EXPECT_THROW(running.get(), TransportCancellation);
    EXPECT_EQ(id.size(), 36u);
    // Parsing and printing again gives the canonical text, so an id in another letter case would
    // not match. The 36 characters are 32 hex digits and 4 hyphens.
    EXPECT_EQ(id, Uuid::parse(id)->text()) << "an upper-case UUID";
    // The begin entry, the body and the cancel entry must all see the same id, with one begin and
    // one cancel.
    EXPECT_EQ(begun(), std::vector<std::string>{id});
    EXPECT_EQ(cancelled(), std::vector<std::string>{id});
}

// Each body returns the id it was given, which lets the test compare them. No stop token is
// passed, so finishing normally must not trigger a cancel.
TEST_F(ControllerClientOperations, ConcurrentOperationsGetTheirOwnIds) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 2; ++i) {
        calls.push_back(
            asio::co_spawn(TransportController::shared().executor(),
                           TransportController::shared().runClientOperation(
                               "pin", true, [](const char* id) { return std::string(id); }),
                           asio::use_future));
    }
    const std::string first = calls[0].get();
    const std::string second = calls[1].get();
    EXPECT_NE(first, second);
    EXPECT_TRUE(cancelled().empty());
}

// No fake is installed here, so beginning the operation fails for want of a session, and that
// error must arrive without the body being entered.
TEST(ClientOperationsLibraryTest, WithoutAClientSessionTheBodyNeverRuns) {
    bool ran = false;
    EXPECT_EQ(
        failureOf(TransportController::shared().runClientOperation("pin-of-no-connected-mac", true,
                                                                   [&](const char*) {
                                                                       ran = true;
                                                                       return 0;
                                                                   })),
        "A Corvane client session is not running");
    EXPECT_FALSE(ran);
}

// Values that cannot cross are refused or saturated before the library sees them.
TEST(ControllerArgumentsTest, OversizedValuesNeverReachTheLibrary) {
    FakeTransportExports fake;
    // Static because the capture-free entry below has to reach them. The count is set back to 0
    // since statics keep their value if the test is repeated in one process.
    static std::atomic<std::uint32_t> width{0};
    static std::atomic<int> previews{0};
    previews = 0;
    fake.table.completeSourcePreview = [](const char*, const uint8_t*, int32_t, uint32_t w,
                                          uint32_t) {
        width = w;
        ++previews;
        return FakeTransportExports::result(R"({"ok":true})");
    };
    // The width is pinned as in cUnsigned, from 4294967295 to 2147483647, and the call still goes
    // through exactly once.
    runOnController(
        TransportController::shared().completeSourcePreview("r", toBytes("x"), 4294967295u, 1));
    EXPECT_EQ(width, 2147483647u);
    EXPECT_EQ(previews, 1);
}

// Two library calls are held at one gate while a completion is run. Had either held the actor, the
// completion could only run after that call's 60-second wait expired, and the poll below would
// find it already finished.
TEST(ControllerArgumentsTest, ASlowSendHoldsNoCompletion) {
    FakeTransportExports fake;
    static Gate<bool> sendGo;
    // A fresh gate is needed on each run, as one left completed by an earlier run would hold
    // nothing back.
    sendGo = Gate<bool>();
    fake.table.sendMediaDirective = [](const char*, const uint8_t*, int32_t) {
        sendGo.wait(withTimeout(Context::background(), 60s).context);
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.setSourceCatalog = [](const uint8_t*, int32_t) {
        sendGo.wait(withTimeout(Context::background(), 60s).context);
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.completeInputEvent = [](const char*, int32_t, const char*, int32_t, double, double) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    RemoteMediaDeliveryDirective directive;
    directive.requestID = "motion-1";
    auto sending = asio::co_spawn(TransportController::shared().executor(),
                                  TransportController::shared().sendMediaDirective(directive),
                                  asio::use_future);
    auto publishing =
        asio::co_spawn(TransportController::shared().executor(),
                       TransportController::shared().setSourceCatalog({}), asio::use_future);
    // Both wait in the library; a completion still runs on the actor meanwhile.
    runOnController(TransportController::shared().completeInputEvent("input-1", true, ""));
    EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(publishing.wait_for(0s), std::future_status::timeout);
    sendGo.complete(true);
    // Getting both futures rethrows any failure and lets both calls finish while the fake is still
    // in scope.
    sending.get();
    publishing.get();
}

}  // namespace
}  // namespace corvane::transport_bridge
