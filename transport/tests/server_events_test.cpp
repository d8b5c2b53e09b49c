// Server events: the record's rules and wire form, and the phone's push receiver against the real
// host over QUIC on 127.0.0.1, with the receiver's time limits on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "client_fixture.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/server_events.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

// Keeps only the context and lets the canceller go, since the deadline alone is to end it. A
// missing event then fails the test instead of hanging it.
Context eventsWithin(std::chrono::seconds limit) {
    return withTimeout(Context::background(), limit).context;
}

// The defaults give the smallest event that is valid for kinds needing no source. Each rule case
// then changes just what it is about.
ServerEvent event(std::string kind, std::uint64_t revision = 1, std::uint64_t catalogRevision = 1,
                  std::string sourceID = {}) {
    ServerEvent e;
    e.revision = revision;
    e.catalogRevision = catalogRevision;
    e.kind = std::move(kind);
    e.sourceID = std::move(sourceID);
    return e;
}

// The catalog revision is fixed at 3, so two of these events are equal exactly when their
// revisions are, which the receiving tests rely on.
ServerEvent catalogChanged(std::uint64_t revision) {
    return event("source-catalog-changed", revision, 3);
}

// Sets every field this kind requires. The request id is new on each call, so two results never
// compare equal: keep one in a variable to compare against.
ServerEvent motionEnded() {
    ServerEvent e = event("motion-ended", 1, 1, "display-1");
    e.requestID = newRequestID();
    e.sourceEpoch = 2;
    e.viewportGeneration = 5;
    return e;
}

TEST(ServerEventRules, EachKindNeedsItsFields) {
    struct Case {
        std::string name;
        ServerEvent event;
        bool valid;
    } cases[] = {
        {"catalog changed", catalogChanged(1), true},
        {"revision 0", catalogChanged(0), false},
        {"catalog revision 0", event("source-catalog-changed", 1, 0), false},
        {"unknown kind", event("source-moved"), false},
        {"vanished without source", event("source-vanished"), false},
        {"vanished", event("source-vanished", 1, 1, "w"), true},
        {"changed", event("source-changed", 1, 1, std::string(128, 's')), true},
        {"source id of 129 bytes", event("source-changed", 1, 1, std::string(129, 's')), false},
        {"motion ended", motionEnded(), true},
        {"motion ended without request id",
         [] {
             // Starts from a valid event and spoils one field, so only the rule named in the case
             // can refuse it.
             ServerEvent e = motionEnded();
             e.requestID.clear();
             return e;
         }(),
         false},
        {"motion ended with a malformed request id",
         [] {
             ServerEvent e = motionEnded();
             e.requestID = "short";
             return e;
         }(),
         false},
        {"motion ended without epoch",
         [] {
             ServerEvent e = motionEnded();
             e.sourceEpoch = 0;
             return e;
         }(),
         false},
        {"session ending", event("session-ending", 9, 9), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validServerEvent(c.event), c.valid) << c.name;
        if (!c.valid) {
            // Encoding applies the same rules as validServerEvent(), so an invalid event never
            // reaches the wire. A try block is used because the message is checked as well as the
            // type.
            try {
                encodeServerEvent(c.event);
                ADD_FAILURE() << c.name << " was encoded";
            } catch (const Error& error) {
                EXPECT_STREQ(error.what(), "server event is invalid") << c.name;
            }
        }
    }
}

TEST(ServerEventRules, WireFormLeavesOutEmptyFieldsAndFitsOnePush) {
    ServerEvent input = catalogChanged(7);
    // One flag is set and the other left false, to show that a false flag is left out like an
    // empty string or a zero number.
    input.inputAvailable = true;
    SecureBuffer push = encodeServerEvent(input);
    EXPECT_EQ(asText(push.view()),
              "CVE1{\"type\":\"server-event\",\"event\":{\"revision\":7,\"catalogRevision\":3,"
              "\"kind\":\"source-catalog-changed\",\"inputAvailable\":true}}");
    // Fields missing from the text must come back as their defaults, or this comparison would
    // fail.
    EXPECT_EQ(decodeServerEvent(push.view()), input);

    // The largest event the rules allow (every field at its widest, every source id byte
    // escaped) still fits one push, so the 4096-byte limit never refuses a valid event.
    ServerEvent widest = motionEnded();
    // UINT64_MAX takes 20 digits, the longest a 64-bit number can be.
    widest.revision = widest.catalogRevision = widest.sourceEpoch = widest.viewportGeneration =
        UINT64_MAX;
    widest.sourceID = std::string(maximumSourceIDBytes, '\x01');
    widest.inputAvailable = widest.clipboardAvailable = true;
    SecureBuffer widestPush = encodeServerEvent(widest);
    EXPECT_LT(widestPush.size(), maximumServerEventBytes);
    EXPECT_EQ(decodeServerEvent(widestPush.view()), widest);

    // In turn: shorter than the four-byte magic, the magic of another push, a wrong type, and a
    // well-formed event with revision 0. The last shows that decoding checks the rules too, not
    // only the syntax.
    for (std::string_view bad :
         {"CVE", "CVD1{\"type\":\"server-event\",\"event\":{}}", "CVE1{\"type\":\"other\"}",
          "CVE1{\"type\":\"server-event\",\"event\":{\"revision\":0,\"catalogRevision\":1,"
          "\"kind\":\"session-ending\"}}"})
        EXPECT_THROW(decodeServerEvent(asBytes(bad)), Error) << bad;
}

// The real host, with a control request that makes it push streams to the asking phone:
// {"type":"push","count":N} sends N events; {"type":"push-raw","bytes":"..."} opens one stream
// with those bytes.
class ServerPushTest : public ClientFixture {
  protected:
    void SetUp() override {
        ServerRoutes routes;
        routes.controls["push"] = [](ControlRequest& call) -> std::optional<Bytes> {
            json::Document document = json::Document::parse(asText(call.bytes));
            const std::uint64_t count = document.root().find("count")->asUInt64();
            // Revisions run from 1 to N, so a test can tell the events of one request apart.
            for (std::uint64_t i = 1; i <= count; ++i)
                sendServerEvent(call.call.connection, catalogChanged(i));
            return toBytes("pushed");
        };
        routes.controls["push-raw"] = [](ControlRequest& call) -> std::optional<Bytes> {
            json::Document document = json::Document::parse(asText(call.bytes));
            auto stream = call.call.connection.quic().openUniStream(call.call.ctx);
            // Returning nothing sends no reply, so ask() fails at its comparison instead of
            // waiting for a push that was never made.
            if (!stream) return std::nullopt;
            writeAll(call.call.ctx, *stream.value(),
                     asBytes(document.root().find("bytes")->asString()));
            // Ends the stream, which is how the phone knows that the push is complete. Without it
            // a push as short as "CV" would look like one still arriving.
            stream.value()->closeWrite();
            return toBytes("pushed");
        };
        // The routes are moved into the host, so both must be in place before this call. Pairing
        // then needs the running host.
        startHost(std::move(routes));
        session_ = pairedSession();
    }

    void ask(const std::string& json) {
        SecureBuffer reply = session_->exchange(eventsWithin(10s), SecureBuffer(asBytes(json)));
        // A failed ASSERT leaves only this helper: the calling test goes on.
        ASSERT_EQ(asText(reply.view()), "pushed");
    }

    // Asks for a push that makes the phone close its connection: the close can come before the
    // host's reply arrives, so the reply is not waited for.
    void askForClosingPush(const std::string& json) {
        try {
            session_->exchange(eventsWithin(10s), SecureBuffer(asBytes(json)));
        } catch (const Error&) {
            // A failed exchange is accepted only if the connection has really ended. An error on a
            // connection that stays up is a fault of its own.
            EXPECT_TRUE(session_->connectionContext().waitFor(10s))
                << "the exchange failed while the connection stayed open";
        }
    }

    // How this phone ended its connection, waiting up to 10 s.
    std::string closedBy() {
        session_->connectionContext().waitFor(10s);
        // Read after the wait, since the end is known only once the connection's context is over.
        // "open" makes a missing close show up in the caller's comparison.
        auto end = session_->connection().end();
        if (!end) return "open";
        return std::to_string(end->code) + " " + end->reason;
    }

    std::shared_ptr<ClientSession> session_;
};

TEST_F(ServerPushTest, EventsArriveInTheSessionAndEndWithTheConnection) {
    // The push receiver is not started in this test: receiveServerEvent() takes the event straight
    // from the session.
    ask("{\"type\":\"push\",\"count\":1}");
    EXPECT_EQ(session_->receiveServerEvent(eventsWithin(10s)), catalogChanged(1));

    auto [cancelled, cancel] = withCancel(Context::background());
    // Cancelled before the receive begins while the connection is still up, so the error can only
    // be about the caller's context.
    cancel();
    try {
        session_->receiveServerEvent(cancelled);
        ADD_FAILURE() << "received from a cancelled context";
    } catch (const ContextEndedError& error) {
        EXPECT_EQ(error.reason(), ContextError::cancelled);
        EXPECT_STREQ(error.what(), "server event stream receive failed: context canceled");
    }
    session_->close();
    try {
        // The context still has its 10 s, so the failure must be a plain Error without the ending
        // that names a context. Callers use this difference to tell their own cancellation from a
        // lost connection.
        session_->receiveServerEvent(eventsWithin(10s));
        ADD_FAILURE() << "received after the connection ended";
    } catch (const ContextEndedError&) {
        ADD_FAILURE() << "the connection's end was reported as the caller's";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "server event stream receive failed");
    }
}

TEST_F(ServerPushTest, ANinthUnreadEventStallsTheReceiverForTwoSecondsThenCloses) {
    session_->startServerPushReceiver();
    // One more than the queue holds, and nothing here reads from it, so the handler of one event
    // has to wait for room.
    ask("{\"type\":\"push\",\"count\":9}");
    // Let the ninth handler reach its wait for room in the queue.
    for (int i = 0; i < 500 && !clientClock_.nextTimer(); ++i)
        std::this_thread::sleep_for(10ms);
    // A timer on the client's clock does not prove that it is the ninth handler's, so this gives
    // the handler some real time as well.
    std::this_thread::sleep_for(200ms);
    // 1999 ms and then 1 ms put the clock first just below and then exactly on the two-second
    // limit.
    clientClock_.advance(1999ms);
    // Waits in real time, to give a close that comes too early the chance to show itself.
    EXPECT_FALSE(session_->connectionContext().waitFor(100ms));
    clientClock_.advance(1ms);
    // A slow machine may bring the ninth handler to its wait only after the first step; its
    // two seconds then end later.
    for (int i = 0; i < 40 && !session_->connectionContext().waitFor(50ms); ++i)
        clientClock_.advance(100ms);
    EXPECT_EQ(closedBy(), "1 server event receiver stalled");

    // The events arrive on separate streams, so which of them finds the queue full is not fixed.
    // Only the number of distinct revisions is checked. The queued ones can still be read after
    // the connection has closed.
    std::set<std::uint64_t> revisions;
    while (auto event = session_->serverEvents().tryReceive().value)
        revisions.insert(event->revision);
    EXPECT_EQ(revisions.size(), ClientSession::serverEventCapacity);
}

TEST_F(ServerPushTest, PushesTheReceiverCannotUseCloseTheConnection) {
    // In turn: an unknown magic, an event push with no event in it, a directive that is a number,
    // and a stream that ends before its magic is complete.
    struct Case {
        std::string bytes;
        std::string closed;
    } cases[] = {
        {"CVX1{}", "1 server push type invalid"},
        {"CVE1{\"type\":\"server-event\"}", "1 server event invalid"},
        {"CVD1{\"type\":\"media-directive\",\"directive\":3}", "1 media directive invalid"},
        {"CV", "1 server push header failed"},
    };
    for (const Case& c : cases) {
        // The first case uses the session from SetUp. Each case ends its connection, so the later
        // ones pair anew.
        if (!session_) session_ = pairedSession();
        session_->startServerPushReceiver();
        // The bytes are JSON themselves, so they are encoded as a JSON string to have their quotes
        // escaped inside the request.
        askForClosingPush("{\"type\":\"push-raw\",\"bytes\":" + json::encode(c.bytes) + "}");
        EXPECT_EQ(closedBy(), c.closed) << c.bytes;
        session_.reset();
        hostClock_.advance(1ms);  // the next pairing's nonce is fresh
    }
}

TEST_F(ServerPushTest, DirectivesAndTileBatchesReachTheirQueues) {
    session_->startServerPushReceiver();
    const MediaDeliveryDirective sent{newRequestID(), 1, 3, 7, "hybrid", 30, 0, 2, "initial"};
    const Bytes frame = encodeMediaDirective(sent);
    // Building the request as a map leaves the escaping of the frame's quotes to the encoder.
    std::map<std::string, std::string> push{{"type", "push-raw"},
                                            {"bytes", std::string(asText(frame))}};
    ask(json::encode(push));
    // The direction decides what this magic means: sent by the host it marks a tile batch, while
    // on a stream from the phone it names the terminal channel.
    ask("{\"type\":\"push-raw\",\"bytes\":\"CVT1batch\"}");
    auto directive = session_->mediaDirectives().receive(eventsWithin(10s));
    ASSERT_TRUE(directive.ok());
    EXPECT_EQ(*directive.value, sent);
    auto batch = session_->losslessTileBatches().receive(eventsWithin(10s));
    ASSERT_TRUE(batch.ok());
    // The batch is queued with its magic still in front, so its reader has to expect those four
    // bytes.
    EXPECT_EQ(asText(*batch.value), "CVT1batch");
    EXPECT_EQ(session_->connection().end(), std::nullopt);
}

TEST_F(ServerPushTest, ATileBatchThatFindsTheQueueFullIsDroppedAlone) {
    session_->startServerPushReceiver();
    for (std::string_view batch : {"CVT1a", "CVT1b", "CVT1c"})
        ask("{\"type\":\"push-raw\",\"bytes\":\"" + std::string(batch) + "\"}");
    // Whichever batch found the queue full gives up after its second.
    for (int i = 0; i < 5; ++i) {
        // The real pause lets a handler begin its wait before the clock moves. One that begins
        // late gets its full second in a later round.
        std::this_thread::sleep_for(50ms);
        clientClock_.advance(1s);
    }
    std::set<std::string> queued;
    while (auto batch = session_->losslessTileBatches().tryReceive().value)
        queued.insert(std::string(asText(*batch)));
    // Which batch was dropped depends on the order the streams were handled in, so only the count
    // is checked. The loop above also empties the queue and so makes room for the next batch.
    EXPECT_EQ(queued.size(), ClientSession::losslessTileBatchCapacity);
    // Unlike an event that finds no room, a dropped batch must not cost the connection.
    EXPECT_EQ(session_->connection().end(), std::nullopt);

    // Proves that the receiver still takes new batches after it has dropped one.
    ask("{\"type\":\"push-raw\",\"bytes\":\"CVT1d\"}");
    auto later = session_->losslessTileBatches().receive(eventsWithin(10s));
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(asText(*later.value), "CVT1d");
}

}  // namespace
}  // namespace corvane::transport
