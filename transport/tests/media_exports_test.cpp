// The host media exports driven as the host app drives them, through the C functions, with a phone
// session signed in over real QUIC on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "corvane/platform/json.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/media.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

// The parts of an export's JSON reply these tests look at. The optional members tell a missing
// value from an empty one, which matters for feedback that has not arrived yet.
struct MediaReply {
    bool ok = false;
    std::string error;
    std::optional<HostStatus> host;
    std::optional<MediaDeliveryFeedback> mediaFeedback;

    // The names must match the keys of the reply, since decoding goes by this table.
    static constexpr auto jsonFields() {
        using S = MediaReply;
        return std::tuple{
            json::field("ok", &S::ok), json::field("error", &S::error, json::omitEmpty),
            json::field("host", &S::host), json::field("mediaFeedback", &S::mediaFeedback)};
    }
};

// Takes over the result: the text is copied by its reported length, then the result is freed, and
// only the copy is decoded. The pointer must not be used again afterwards, and every result has to
// pass through here or be freed by hand.
MediaReply mediaReply(char* result) {
    EXPECT_NE(result, nullptr);
    std::string text(result, static_cast<std::size_t>(CorvaneResultLength(result)));
    CorvaneFreeResult(result);
    return json::decode<MediaReply>(text);
}

// Folds success and failure into one string, so a failed comparison shows the actual error. It
// uses up the result just as mediaReply does.
std::string failureText(char* result) {
    MediaReply reply = mediaReply(result);
    return reply.ok ? "ok" : reply.error;
}

const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The exports take a signed 32-bit length, which is why a negative one can reach them and is
// tested below.
std::int32_t lengthOf(std::string_view text) {
    return static_cast<std::int32_t>(text.size());
}

// The revision of 77 is a decoy: the host counts revisions itself, and the phone later sees 2.
constexpr std::string_view readyCatalogJSON =
    R"({"availability":"ready","revision":77,"sources":[{"id":"display-1","kind":"display",)"
    R"("pixelWidth":2560,"pixelHeight":1600,"pointPixelScale":2,"owningBundleIdentifier":"",)"
    R"("title":"Built-in Display","isForeground":false}]})";

// The host under test is the one of the process, reached through the exports alone, so each test
// has to stop it again before the next one starts.
class MediaExportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folder, and the variable keeps the user's own settings out of the test.
        configFolder_ = std::filesystem::temp_directory_path() /
                        ("corvane-media-exports-" + std::to_string(::getpid()));
        ::setenv("XDG_CONFIG_HOME", configFolder_.c_str(), 1);
    }
    void TearDown() override {
        // The session is null in tests that never pair a phone.
        if (session_) session_->close();
        // Called even if no host was started; the reply is decoded only to free it, and its
        // outcome is ignored. The folder is removed after this, once the host no longer runs.
        mediaReply(CorvaneStopHost());
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(configFolder_);
    }

    // Without a host in the reply this is a default status with empty lists, so polling code needs
    // no special case.
    HostStatus status() { return mediaReply(CorvaneHostStatus()).host.value_or(HostStatus{}); }

    void startHost() {
        // The new identity is itself an export result, so it is copied and freed before its bytes
        // go back in to start the host.
        char* identity = CorvaneGenerateHostIdentity();
        std::string text(identity, static_cast<std::size_t>(CorvaneResultLength(identity)));
        CorvaneFreeResult(identity);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(
            mediaReply(CorvaneStartHost(bytesOf(text), lengthOf(text), 0, 0, nullptr, nullptr, 0))
                .ok);
    }

    // Pairs a phone with the running host, saving the host's record as the app side does.
    void pairPhone() {
        mediaReply(CorvaneCreatePairingInvitation());
        // Taken after the invitation, because it has to hold the token. It also fixes the old
        // identity revision, against which the loop below detects the change.
        const HostStatus before = status();
        auto pending =
            dialDirect(test::within(30s), "127.0.0.1", static_cast<std::uint16_t>(before.port),
                       before.publicKeyPin, true);
        auto request = json::decode<AuthenticateRequest>(phone_.request(
            before.publicKeyPin, test::nonceAt(test::unixMs()), before.invitationToken));
        // Signing in runs aside, so that this thread can watch for the new identity revision and
        // acknowledge it in the meantime.
        auto signedIn = std::async(std::launch::async, [&] {
            return pending->authenticate(test::within(30s), std::move(request)).first;
        });
        HostStatus now = before;
        // The wait can end for other status changes or for none, so the revision itself is
        // compared. With 60 rounds of up to 500 ms it gives up after about 30 s.
        for (int i = 0; i < 60 && now.identityRevision == before.identityRevision; ++i) {
            mediaReply(CorvaneWaitHostStatusChange(500));
            now = status();
        }
        // Acknowledges the revision just read, not the one from before the pairing.
        mediaReply(CorvaneAcknowledgeHostIdentity(now.identityRevision, 1));
        session_ = signedIn.get();
    }

    // The same request is listed as inactive while its start waits for an answer and as active
    // afterwards, so the flag chooses which stage to wait for. After 3000 rounds, at least 30 s,
    // the result is empty.
    std::optional<MotionRequest> awaitMotion(bool active) {
        for (int i = 0; i < 3000; ++i) {
            // The loop refers to a member of the temporary status, which keeps the whole status
            // alive until the loop ends; the match is returned as a copy.
            for (const MotionRequest& motion : status().motionRequests)
                if (motion.active == active) return motion;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::filesystem::path configFolder_;
    test::TestPhone phone_;
    std::shared_ptr<ClientSession> session_;
};

// Shows the order of the checks. A catalog of length 0 passes the length check but fails as JSON,
// while a datagram of length 0 passes both steps and gets as far as the missing host.
TEST_F(MediaExportsTest, InputsAreCheckedBeforeTheHostIsLookedUp) {
    const std::string id = newRequestID();
    const char* rawID = id.c_str();
    // A single byte is enough, because no call here passes a length above 1 with it.
    const std::uint8_t byte = 0;
    // The calls are stored as functions so that each runs in the loop, next to its own check, and
    // its result is freed there.
    struct Case {
        std::string name;
        std::function<char*()> call;
        std::string withoutHost;
    } cases[] = {
        {"catalog, negative length", [&] { return CorvaneSetSourceCatalog(&byte, -1); },
         "The request is invalid"},
        {"catalog, empty", [&] { return CorvaneSetSourceCatalog(&byte, 0); },
         "The source catalog is invalid"},
        {"catalog",
         [&] {
             return CorvaneSetSourceCatalog(bytesOf(readyCatalogJSON), lengthOf(readyCatalogJSON));
         },
         "The Corvane host session is not running"},
        {"directive, broken", [&] { return CorvaneSendMediaDirective(rawID, bytesOf("{"), 1); },
         "The media directive is invalid"},
        {"datagram, negative length", [&] { return CorvaneSendMotionDatagram(rawID, &byte, -5); },
         "The request is invalid"},
        {"datagram", [&] { return CorvaneSendMotionDatagram(rawID, &byte, 0); },
         "The Corvane host session is not running"},
        {"tiles, negative length", [&] { return CorvaneSendLosslessTileBatch(rawID, &byte, -1); },
         "The request is invalid"},
        {"preview", [&] { return CorvaneCompleteSourcePreview(rawID, &byte, 1, 64, 64); },
         "The Corvane host session is not running"},
        {"preview fail", [&] { return CorvaneFailSourcePreview(rawID); },
         "The Corvane host session is not running"},
        {"motion start", [&] { return CorvaneCompleteMotionStart(rawID, bytesOf("CVC1"), 4); },
         "The Corvane host session is not running"},
        {"motion start fail", [&] { return CorvaneFailMotionStart(rawID); },
         "The Corvane host session is not running"},
        {"motion end", [&] { return CorvaneFailMotion(rawID, 7); },
         "The Corvane host session is not running"},
        {"feedback", [&] { return CorvaneMotionFeedback(rawID); },
         "The Corvane host session is not running"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureText(c.call()), c.withoutHost) << c.name;

    startHost();
    EXPECT_EQ(
        failureText(CorvaneSetSourceCatalog(bytesOf(readyCatalogJSON), lengthOf(readyCatalogJSON))),
        "ok");
    // The same arguments as in the table now get past the host lookup, so the error comes from the
    // session check instead.
    EXPECT_EQ(failureText(CorvaneSendMotionDatagram(rawID, &byte, 0)),
              "motion session is not active");
    EXPECT_EQ(failureText(CorvaneFailSourcePreview(rawID)),
              "source preview request is no longer pending");
    // An id that matches nothing, even a malformed one, is no error for feedback: the reply is ok
    // and the feedback is absent.
    MediaReply feedback = mediaReply(CorvaneMotionFeedback("not-an-id"));
    EXPECT_TRUE(feedback.ok);
    EXPECT_FALSE(feedback.mediaFeedback);
}

TEST_F(MediaExportsTest, TheHostAppAnswersAMotionStartAndFeedsIt) {
    startHost();
    ASSERT_EQ(
        failureText(CorvaneSetSourceCatalog(bytesOf(readyCatalogJSON), lengthOf(readyCatalogJSON))),
        "ok");
    pairPhone();
    ASSERT_TRUE(session_);
    // The catalog was set before the phone paired, so it is read from the session here; its
    // revision is the host's own 2, not the 77 in the JSON.
    EXPECT_EQ(session_->sourceCatalog(test::within(30s)).revision, 2u);
    session_->selectSource(test::within(30s), "display-1");

    // The start returns only when the host app has answered, so it runs aside while this thread
    // answers through the export.
    auto started = std::async(std::launch::async, [&] {
        return session_->startMotion(test::within(30s), Viewport{0, 0, 1, 1, 1280, 800, 4}, 30);
    });
    auto pending = awaitMotion(false);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->sourceID, "display-1");
    const std::string configuration = "CVC1hvcC";
    EXPECT_EQ(failureText(CorvaneCompleteMotionStart(
                  pending->requestID.c_str(), bytesOf(configuration), lengthOf(configuration))),
              "ok");
    MotionStream motion = started.get();
    EXPECT_EQ(motion.requestID, pending->requestID);
    EXPECT_EQ(asText(motion.configuration), configuration);
    // Waits until the host lists the motion as active, because a datagram for an inactive session
    // is refused.
    ASSERT_TRUE(awaitMotion(true));

    // Built in a lambda called on the spot, so the finished datagram can be const: the motion
    // magic first, then 0x42 up to 1000 bytes.
    const Bytes datagram = [] {
        Bytes bytes(1000, 0x42);
        std::copy(motionDatagramMagic.begin(), motionDatagramMagic.end(), bytes.begin());
        return bytes;
    }();
    EXPECT_EQ(failureText(CorvaneSendMotionDatagram(motion.requestID.c_str(), datagram.data(),
                                                    static_cast<std::int32_t>(datagram.size()))),
              "ok");
    EXPECT_EQ(session_->receiveMotionDatagram(test::within(30s)), datagram);

    // Encoded from the type the phone decodes, so the field names cannot drift apart. The 9 is the
    // source epoch checked on arrival.
    const std::string directive = json::encode(
        MediaDeliveryDirective{motion.requestID, 1, 4, 9, "hybrid", 30, 2000000, 1, "initial"});
    EXPECT_EQ(failureText(CorvaneSendMediaDirective(motion.requestID.c_str(), bytesOf(directive),
                                                    lengthOf(directive))),
              "ok");
    EXPECT_EQ(session_->receiveMediaDirective(test::within(30s)).sourceEpoch, 9u);

    // Nothing has been sent by the phone yet, so an active motion still answers without feedback.
    EXPECT_FALSE(mediaReply(CorvaneMotionFeedback(motion.requestID.c_str())).mediaFeedback);
    const MediaDeliveryFeedback feedback{motion.requestID, 4, 1, 12, 1, 0, 800, 1, 0};
    session_->sendMediaFeedback(test::within(30s), feedback);
    // Read once and without polling: the host must have stored the feedback by the time
    // sendMediaFeedback returns.
    EXPECT_EQ(mediaReply(CorvaneMotionFeedback(motion.requestID.c_str())).mediaFeedback, feedback);

    // The 9 equals the source epoch of the directive sent above. Ending the motion has two
    // effects, both checked: the phone gets an event, and the host no longer lists the request.
    EXPECT_EQ(failureText(CorvaneFailMotion(motion.requestID.c_str(), 9)), "ok");
    EXPECT_EQ(session_->receiveServerEvent(test::within(30s)).kind, "motion-ended");
    EXPECT_TRUE(status().motionRequests.empty());
}

}  // namespace
}  // namespace corvane::transport
