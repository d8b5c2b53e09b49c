// The microphone stream between the real host and phone sessions over QUIC on 127.0.0.1: the one
// microphone session of the host, its packets in sequence order, and its 10 s and 12 s rules on
// the host's manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "client_fixture.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/server_events.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::failureOf;
using test::within;

// Another phone holds the microphone session. The tests compare the whole text, so a change of
// wording on the host shows up here.
constexpr std::string_view microphoneBusy =
    "Remote Mic is already in use on the computer. Turn it off on the other iPhone first.";
// The common answer when a start is refused for its source, fails, runs out of time or is
// replaced.
constexpr std::string_view microphoneFailed =
    "the computer could not start Remote Microphone; check its driver and other senders";

// Builds a datagram of 120 bytes: the magic, zeros in bytes 4 to 7, the stream id in bytes 8 to
// 15, the sequence in bytes 16 to 23 and 96 bytes of `fill`. Both numbers are big-endian: sequence
// 258 puts 1 in byte 22 and 2 in byte 23. The zeros are written out because the vector starts full
// of `fill`.
Bytes microphonePacket(std::uint64_t streamID, std::uint64_t sequence, std::uint8_t fill = 0x3c) {
    Bytes datagram(120, fill);
    std::copy(audioDatagramMagic.begin(), audioDatagramMagic.end(), datagram.begin());
    for (int i = 0; i < 4; ++i)
        datagram[4 + i] = 0;
    for (int i = 0; i < 8; ++i) {
        datagram[8 + i] = static_cast<std::uint8_t>(streamID >> (56 - 8 * i));
        datagram[16 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    }
    return datagram;
}

// Stream id 7 is just the phone's proposal. The host replaces it, and packets that still carry 7
// are refused.
AudioConfiguration phoneConfiguration() {
    return {7, "opus", 48000, 1, 960, toBytes("OpusHead")};
}

class MicrophoneTest : public ClientFixture {
  protected:
    // The microphone is left unavailable, so that the first test can see the refusal; the others
    // switch it on themselves. The catalog event is read here to keep it out of the tests' way.
    void SetUp() override {
        startHost();
        phone_session_ = pairedSession();
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}},
                           {"display-2", "display", 1920, 1080, 1, "", "Side", false, {}}};
        server_->setSourceCatalog(catalog);
        phone_session_->receiveServerEvent(within(30s));
        phone_session_->selectSource(within(30s), "display-1");
    }

    // Selects "display-1" as well, because a start is refused for a source that its phone has not
    // selected. The identity is a member of the fixture, so call this once per test.
    std::shared_ptr<ClientSession> secondPhone() {
        hostClock_.advance(1ms);  // the next nonce is fresh
        auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
        auto session = signIn(*pending, signedRequest(secondPhone_, openInvitation())).first;
        session->selectSource(within(30s), "display-1");
        return session;
    }

    // The host status's microphone session once it shows one with `active`.
    MicrophoneRequest listed(bool active) {
        // Polls for up to 3000 * 10 ms = 30 s of real time and leaves the manual clock alone, so
        // no session runs out while it waits. The first entry is enough, as the host has one
        // microphone session at a time.
        for (int i = 0; i < 3000; ++i) {
            auto requests = server_->status().microphoneRequests;
            if (!requests.empty() && requests.front().active == active) return requests.front();
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the host status never listed the microphone session";
        return {};
    }

    // startMicrophone() blocks until the host app completes or fails the start, so it needs a
    // thread of its own. `session` is captured by reference and must outlive the future.
    std::future<AudioStream> starting(ClientSession& session) {
        return std::async(std::launch::async, [&session] {
            return session.startMicrophone(within(30s), "display-1", phoneConfiguration());
        });
    }

    // A started and completed microphone stream of `session`.
    AudioStream startedMicrophone(ClientSession& session) {
        // The start must be listed before it can be completed, and completed before get() can
        // return. Calling get() any earlier would block the thread that has to complete it.
        auto started = starting(session);
        server_->completeMicrophoneStart(listed(false).requestID);
        return started.get();
    }

    Bytes nextPacket(const std::string& requestID) {
        return server_->receiveMicrophoneDatagram(within(30s), requestID);
    }

    test::TestPhone secondPhone_;
    std::shared_ptr<ClientSession> phone_session_;
};

TEST_F(MicrophoneTest, PacketsReachTheHostAppInSequenceOrder) {
    // Without an available microphone the start is refused at once, with no request for the host
    // app to answer.
    EXPECT_EQ(failureOf([&] { starting(*phone_session_).get(); }),
              "Install Corvane Microphone on the computer, then reload audio or restart it.");
    const std::uint64_t before = phone_session_->sourceCatalog(within(30s)).revision;
    server_->setMicrophoneAvailable(true);
    server_->setMicrophoneAvailable(true);
    ServerEvent changed = phone_session_->receiveServerEvent(within(30s));
    EXPECT_EQ(changed.kind, "source-catalog-changed");
    EXPECT_EQ(changed.sourceID, "display-1");
    SourceCatalog catalog = phone_session_->sourceCatalog(within(30s));
    // Two calls with the same value raise the revision by one: the repeated call is not a change.
    EXPECT_EQ(catalog.revision, before + 1);
    EXPECT_EQ(catalog.microphoneAvailable, true);

    // A source other than the selected one is refused at once.
    EXPECT_EQ(failureOf([&] {
                  // Called directly and not through starting(), since the refusal does not wait
                  // for the host app.
                  phone_session_->startMicrophone(within(30s), "display-2", phoneConfiguration());
              }),
              microphoneFailed);
    EXPECT_TRUE(server_->status().microphoneRequests.empty());

    auto started = starting(*phone_session_);
    const MicrophoneRequest pending = listed(false);
    EXPECT_EQ(pending.sourceID, "display-1");
    EXPECT_NE(pending.configuration.streamID, 7u);  // the host chose it
    EXPECT_EQ(pending.configuration.magicCookie, toBytes("OpusHead"));
    // A listed but uncompleted request has no packets to give: its receive ends at once instead of
    // waiting for the start.
    EXPECT_EQ(failureOf([&] { nextPacket(pending.requestID); }), "microphone request ended");
    server_->completeMicrophoneStart(pending.requestID);
    EXPECT_EQ(failureOf([&] { server_->completeMicrophoneStart(pending.requestID); }),
              "microphone request is no longer current");
    const AudioStream stream = started.get();
    EXPECT_EQ(stream.requestID, pending.requestID);
    EXPECT_EQ(stream.configuration, pending.configuration);
    EXPECT_TRUE(listed(true).active);

    // The phone's own stream id and a malformed packet are refused before they leave the phone.
    const std::uint64_t id = stream.configuration.streamID;
    EXPECT_EQ(failureOf([&] {
                  phone_session_->sendMicrophoneDatagram(stream.requestID, microphonePacket(7, 1));
              }),
              "microphone sender is no longer current");
    EXPECT_EQ(
        failureOf([&] { phone_session_->sendMicrophoneDatagram(stream.requestID, Bytes(24, 0)); }),
        "invalid microphone packet");

    // 10, 12, 11, 12, 13: the late and the repeated packet are dropped.
    for (std::uint64_t sequence : {10, 12, 11, 12, 13, 14})
        phone_session_->sendMicrophoneDatagram(
            stream.requestID, microphonePacket(id, sequence, static_cast<std::uint8_t>(sequence)));
    // Sequences must rise but may leave gaps: 12 is taken after 10 without waiting for 11, and 11
    // is then too old. The fill byte equals the sequence, so comparing whole datagrams also shows
    // that no payload was mixed up.
    for (std::uint64_t sequence : {10, 12, 13, 14})
        EXPECT_EQ(nextPacket(stream.requestID),
                  microphonePacket(id, sequence, static_cast<std::uint8_t>(sequence)));

    // Switching it off wakes a waiting receive and tells every phone.
    auto second = secondPhone();
    // The receive may start before or after the switch below; it ends with the same message either
    // way, so the test needs no pause in between.
    auto waiting = std::async(std::launch::async,
                              [&] { return failureOf([&] { nextPacket(stream.requestID); }); });
    server_->setMicrophoneAvailable(false);
    EXPECT_EQ(waiting.get(), "microphone request ended");
    for (ClientSession* phone : {phone_session_.get(), second.get()}) {
        ServerEvent off = phone->receiveServerEvent(within(30s));
        EXPECT_EQ(off.kind, "source-catalog-changed");
        // Switching on raised the revision to `before` + 1 and switching off to `before` + 2. The
        // second phone signed in between the two, so this is the first change it hears of.
        EXPECT_EQ(off.catalogRevision, before + 2);
    }
    EXPECT_TRUE(server_->status().microphoneRequests.empty());
}

TEST_F(MicrophoneTest, OneSenderAtATime) {
    server_->setMicrophoneAvailable(true);
    const AudioStream first = startedMicrophone(*phone_session_);
    auto second = secondPhone();
    EXPECT_EQ(failureOf([&] { starting(*second).get(); }), microphoneBusy);

    // Renewals: another request id hears "ended"; the same id from another phone hears nothing.
    EXPECT_EQ(
        failureOf([&] { second->audioControl(within(30s), "renew-microphone", first.requestID); }),
        "audio control was refused");
    // An id that the host does not know gets the answer of an ended session, so a phone whose
    // session is gone learns that it has to start again.
    EXPECT_EQ(
        failureOf([&] { second->audioControl(within(30s), "renew-microphone", newRequestID()); }),
        "ended by the computer. Turn it on again to retry.");
    // Stopping another phone's session is accepted without an error and changes nothing, as the
    // status check below shows.
    EXPECT_EQ(
        failureOf([&] { second->audioControl(within(30s), "stop-microphone", first.requestID); }),
        "no error");
    EXPECT_FALSE(server_->status().microphoneRequests.empty());  // not its session to stop

    // The owner's renewal still passes, so the other phone's attempts did no harm to the session.
    phone_session_->audioControl(within(30s), "renew-microphone", first.requestID);
    phone_session_->stopMicrophone(within(30s), first.requestID);
    EXPECT_TRUE(server_->status().microphoneRequests.empty());
    // The sender has ended on the phone's side too, so the packet is refused there.
    EXPECT_EQ(failureOf([&] {
                  phone_session_->sendMicrophoneDatagram(
                      first.requestID, microphonePacket(first.configuration.streamID, 1));
              }),
              "microphone sender is no longer current");
    const AudioStream taken = startedMicrophone(*second);
    EXPECT_NE(taken.requestID, first.requestID);

    // The same phone starting again replaces its own session; a start still waiting fails.
    second->stopMicrophone(within(30s), taken.requestID);
    auto replaced = starting(*phone_session_);
    const MicrophoneRequest old = listed(false);
    auto replacing = starting(*phone_session_);
    // Waits for the new request to take the old one's place. Without this, listed(false) below
    // could return the old request, and completing that would leave the second start waiting.
    for (int i = 0; i < 3000; ++i) {
        auto requests = server_->status().microphoneRequests;
        if (!requests.empty() && requests.front().requestID != old.requestID) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(failureOf([&] { replaced.get(); }), microphoneFailed);
    server_->completeMicrophoneStart(listed(false).requestID);
    EXPECT_NE(replacing.get().requestID, old.requestID);
}

TEST_F(MicrophoneTest, SessionsEndOnTheirClockAndWithTheirSource) {
    server_->setMicrophoneAvailable(true);
    // The host app leaves a start unanswered for 10 s, or fails it.
    auto unanswered = std::async(
        std::launch::async, [&] { return failureOf([&] { starting(*phone_session_).get(); }); });
    // The start has to be with the host before the clock moves, or the ticks would pass before its
    // 10 s begin.
    listed(false);
    while (unanswered.wait_for(10ms) != std::future_status::ready)
        hostClock_.advance(1s);
    EXPECT_EQ(unanswered.get(), microphoneFailed);
    auto failed = starting(*phone_session_);
    const MicrophoneRequest refused = listed(false);
    // A failure report names the stream it is about. One for another stream id is ignored and the
    // request stays listed, while 0 below fails the request whatever its stream.
    server_->failMicrophone(refused.requestID, refused.configuration.streamID + 1);
    EXPECT_FALSE(server_->status().microphoneRequests.empty());
    server_->failMicrophone(refused.requestID, 0);
    EXPECT_EQ(failureOf([&] { failed.get(); }), microphoneFailed);

    // A renew 13 s after the completion comes too late.
    const AudioStream stream = startedMicrophone(*phone_session_);
    // The completion starts a 12 s term that a renewal would extend. At 13 s it has run out, and a
    // late renewal does not revive the session.
    hostClock_.advance(13s);
    EXPECT_EQ(failureOf([&] {
                  phone_session_->audioControl(within(30s), "renew-microphone", stream.requestID);
              }),
              "ended by the computer. Turn it on again to retry.");

    // Selecting another source ends the session and wakes its receive.
    const AudioStream again = startedMicrophone(*phone_session_);
    // The session belongs to "display-1", so the new selection leaves it without its source. The
    // waiting receive then ends with an error and does not hang until its own timeout.
    auto waiting = std::async(std::launch::async,
                              [&] { return failureOf([&] { nextPacket(again.requestID); }); });
    phone_session_->selectSource(within(30s), "display-2");
    EXPECT_EQ(waiting.get(), "microphone request ended");
    EXPECT_TRUE(server_->status().microphoneRequests.empty());
}

}  // namespace
}  // namespace corvane::transport
