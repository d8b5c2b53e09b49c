// The media channels: the record rules, and the catalog, previews, motion, directives, feedback
// and tile batches between the real host and phone sessions over QUIC on 127.0.0.1, with the
// host's time limits on a manual clock.
#include "corvane/transport/media.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/server_events.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::failureOf;
using test::within;

// A descriptor that passes all the checks, so a test can change one field and know that this field
// caused the outcome. Two sources built here with the default title differ in their id alone.
SourceDescriptor windowSource(std::string id, std::string title = "Notes") {
    SourceDescriptor source;
    source.id = std::move(id);
    source.kind = "window";
    source.pixelWidth = 1280;
    source.pixelHeight = 800;
    source.pointPixelScale = 2;
    source.owningBundleIdentifier = "com.example.notes";
    source.title = std::move(title);
    return source;
}

// The revision is left alone because the host counts revisions itself when a catalog is installed.
SourceCatalog readyCatalog(std::vector<SourceDescriptor> sources) {
    SourceCatalog catalog;
    catalog.availability = "ready";
    catalog.sources = std::move(sources);
    return catalog;
}

// Shows the whole source, from 0,0 with width and height 1, on a 1280 by 800 drawable. Generation
// 3 returns in directiveFor and in the tile batches, which have to belong to the same viewport.
Viewport fullViewport(std::uint64_t generation = 3) {
    return {0, 0, 1, 1, 1280, 800, generation};
}

MediaDeliveryDirective directiveFor(const std::string& requestID, std::uint64_t revision,
                                    std::uint64_t epoch) {
    // The fixed 3 is the generation of fullViewport. The rest describes a valid video mode: 30
    // frames and 4,000,000 bits per second, with 0 for the lossless generation, which this mode
    // must not require.
    return {requestID, revision, 3, epoch, "hevc-motion", 30, 4000000, 0, "initial"};
}

Bytes motionDatagram(std::size_t size, std::uint8_t fill) {
    // The fill byte covers the whole datagram and the magic then overwrites its start, so the size
    // must be at least the length of the magic.
    Bytes datagram(size, fill);
    std::copy(motionDatagramMagic.begin(), motionDatagramMagic.end(), datagram.begin());
    return datagram;
}

Bytes tileBatch(std::uint64_t epoch, std::uint64_t viewport, std::uint64_t tile, std::uint64_t base,
                std::size_t size = minimumTileBatchBytes) {
    // Bytes that the magic and the four numbers do not cover keep the value 0x5a. The numbers end
    // at byte 35, so a size below 36 would be written past its end.
    Bytes batch(size, 0x5a);
    std::copy(losslessTileBatchMagic.begin(), losslessTileBatchMagic.end(), batch.begin());
    // The four numbers are stored from offset 4 on, eight bytes each, highest byte first. For a
    // tile of 5, w is 2, so it fills bytes 20 to 27: the shift is 0 at i = 7, byte 27 becomes 5
    // and the seven before it become 0.
    const std::uint64_t words[] = {epoch, viewport, tile, base};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 8; ++i)
            batch[4 + 8 * w + i] = static_cast<std::uint8_t>(words[w] >> (56 - 8 * i));
    return batch;
}

TEST(MediaRules, CatalogsAreCheckedInOrder) {
    // Gives a catalog with a single source in which one thing was changed, so each row below
    // breaks or touches one rule.
    const auto withSource = [](auto change) {
        SourceDescriptor source = windowSource("w1");
        change(source);
        return readyCatalog({source});
    };
    // The 129 sources get the ids "w0" to "w128". They have to differ, or the count rows could
    // fail for a duplicate instead. The row with 128 uses all but the last.
    std::vector<SourceDescriptor> many;
    for (int i = 0; i < 129; ++i)
        many.push_back(windowSource("w" + std::to_string(i)));
    SourceCatalog unavailable = readyCatalog({windowSource("w1")});
    unavailable.availability = "unavailable";
    // Has no sources, which is what makes it valid: an availability other than "ready" is fine on
    // its own, and it is the source in the "unavailable" row that is refused.
    SourceCatalog permission;
    permission.availability = "permission-required";
    SourceCatalog unknown;
    unknown.availability = "ready-ish";

    // Most rows sit on both sides of a limit: a title of 256 bytes passes and 257 does not, while
    // a bundle identifier already fails at 256. U+0085 takes two bytes in UTF-8, 0xC2 and 0x85,
    // both above the ASCII control range, so a check for bytes below 0x20 would let it through.
    struct Case {
        std::string name;
        SourceCatalog catalog;
        std::string failure;
    } cases[] = {
        {"unknown availability", unknown, "source catalog availability is invalid"},
        {"unavailable with a source", unavailable,
         "an unavailable source catalog cannot contain sources"},
        {"permission required without sources", permission, "no error"},
        {"128 sources", readyCatalog({many.begin(), many.begin() + 128}), "no error"},
        {"129 sources", readyCatalog(many), "source catalog contains too many sources"},
        {"duplicate id", readyCatalog({windowSource("w1"), windowSource("w1", "Other")}),
         "source catalog contains a duplicate source"},
        {"title of 256 bytes", withSource([](auto& s) { s.title = std::string(256, 't'); }),
         "no error"},
        {"title of 257 bytes", withSource([](auto& s) { s.title = std::string(257, 't'); }),
         "source catalog contains an invalid source"},
        {"trailing space", withSource([](auto& s) { s.title = "Notes "; }),
         "source catalog contains an invalid source"},
        {"tab inside", withSource([](auto& s) { s.title = "No\ttes"; }),
         "source catalog contains an invalid source"},
        {"C1 control inside", withSource([](auto& s) { s.title = "No\u0085tes"; }),
         "source catalog contains an invalid source"},
        {"empty bundle", withSource([](auto& s) { s.owningBundleIdentifier.clear(); }), "no error"},
        {"bundle of 256 bytes",
         withSource([](auto& s) { s.owningBundleIdentifier = std::string(256, 'b'); }),
         "source catalog contains an invalid source"},
        {"scale 0.5", withSource([](auto& s) { s.pointPixelScale = 0.5; }), "no error"},
        {"scale 8", withSource([](auto& s) { s.pointPixelScale = 8; }), "no error"},
        {"scale 0.49", withSource([](auto& s) { s.pointPixelScale = 0.49; }),
         "source catalog contains an invalid source"},
        {"infinite scale",
         withSource([](auto& s) { s.pointPixelScale = std::numeric_limits<double>::infinity(); }),
         "source catalog contains an invalid source"},
        {"unknown kind", withSource([](auto& s) { s.kind = "screen"; }),
         "source catalog contains an invalid source"},
        {"width 0", withSource([](auto& s) { s.pixelWidth = 0; }),
         "source catalog contains an invalid source"},
    };
    // The row's name is added to the output, because many rows share the same message and the
    // message alone would not tell which one failed.
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { validateSourceCatalog(c.catalog); }), c.failure) << c.name;
}

TEST(MediaRules, ViewportsDirectivesAndTileHeaders) {
    // Changes one field of a valid viewport, so a refusal can be traced to that field.
    const auto viewport = [](auto change) {
        Viewport v = fullViewport();
        change(v);
        return validViewport(v);
    };
    // With its left edge at 0, the viewport may reach past the right edge of the source by one
    // millionth: 1.000001 passes and 1.000002 is refused.
    EXPECT_TRUE(viewport([](Viewport& v) { v.normalizedWidth = 1.000001; }));
    EXPECT_FALSE(viewport([](Viewport& v) { v.normalizedWidth = 1.000002; }));
    // The drawable is limited at both ends: a width of 63 is too small and a height of 8193 too
    // large.
    EXPECT_FALSE(viewport([](Viewport& v) { v.drawableWidth = 63; }));
    EXPECT_FALSE(viewport([](Viewport& v) { v.drawableHeight = 8193; }));
    EXPECT_FALSE(viewport([](Viewport& v) { v.generation = 0; }));
    EXPECT_FALSE(viewport([](Viewport& v) { v.normalizedX = -0.1; }));

    const std::string id = newRequestID();
    // Starts from a directive that is valid for motion, which the check without a change confirms
    // first. The later refusals then come from the changed field.
    const auto directive = [&](auto change) {
        MediaDeliveryDirective d = directiveFor(id, 1, 7);
        change(d);
        return validMediaDirective(d);
    };
    EXPECT_TRUE(directive([](auto&) {}));
    // Motion must not ask for lossless content, and the next check shows the reverse: switching
    // the mode alone leaves the frame rate and bit rate set, which lossless tiles must not have.
    EXPECT_FALSE(directive([](auto& d) { d.requiredLosslessContentGeneration = 4; }));
    EXPECT_FALSE(directive([](auto& d) { d.mode = "lossless-tiles"; }));
    // The valid form of the tile mode: both targets are 0 and a lossless generation is named, here
    // 4. All three must change together with the mode.
    EXPECT_TRUE(directive([](auto& d) {
        d.mode = "lossless-tiles";
        d.targetFramesPerSecond = d.targetVideoBitsPerSecond = 0;
        d.requiredLosslessContentGeneration = 4;
    }));
    EXPECT_FALSE(directive([](auto& d) { d.targetFramesPerSecond = 121; }));
    EXPECT_FALSE(directive([](auto& d) { d.targetFramesPerSecond = 0; }));
    EXPECT_FALSE(directive([](auto& d) { d.cause = "whim"; }));
    EXPECT_FALSE(directive([](auto& d) { d.sourceEpoch = 0; }));

    const MediaDeliveryDirective sent = directiveFor(id, 9, 7);
    // Encoding and decoding must give back every field. Comparing whole directives also covers a
    // field added later, provided the comparison includes it.
    EXPECT_EQ(decodeMediaDirective(encodeMediaDirective(sent)), sent);
    // The object is empty, so the fields a directive needs are absent and decoding fails as a
    // whole instead of filling in defaults.
    EXPECT_EQ(failureOf([&] { decodeMediaDirective(asBytes("CVD1{}")); }),
              "media directive was invalid");

    // A batch is judged by its length and by the numbers in its header. The default length of 52
    // bytes is the shortest allowed, so removing one byte makes it invalid. A base of 0 is
    // accepted, but a base equal to the batch's own tile number is not, nor is epoch 0.
    struct TileCase {
        std::string name;
        Bytes batch;
        bool valid;
    } tiles[] = {
        {"52 bytes", tileBatch(1, 3, 5, 0), true},
        {"51 bytes",
         [] {
             Bytes batch = tileBatch(1, 3, 5, 0);
             batch.pop_back();
             return batch;
         }(),
         false},
        {"8 MiB", tileBatch(1, 3, 5, 0, maximumTileBatchBytes), true},
        {"one byte over 8 MiB", tileBatch(1, 3, 5, 0, maximumTileBatchBytes + 1), false},
        {"base equal to tile", tileBatch(1, 3, 5, 5), false},
        {"epoch 0", tileBatch(0, 3, 5, 0), false},
    };
    for (const TileCase& c : tiles)
        EXPECT_EQ(losslessTileMetadata(c.batch).has_value(), c.valid) << c.name;
}

// Sets up a host and one paired phone but no catalog, so that a test can still see the initial
// state. A test that reads events has to consume the one its first catalog causes.
class MediaTest : public ClientFixture {
  protected:
    void SetUp() override {
        startHost();
        phone_session_ = pairedSession();
    }

    // A second phone's session.
    std::shared_ptr<ClientSession> secondPhone() {
        hostClock_.advance(1ms);  // the next nonce is fresh
        auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
        return signIn(*pending, signedRequest(secondPhone_, openInvitation())).first;
    }

    // Polls the host status until `pick` finds something in it.
    template <typename Pick>
    auto awaitStatus(Pick pick) -> decltype(pick(std::declval<HostStatus&>())) {
        // The status changes on other threads and in real time, so it is polled up to 3000 times,
        // 10 ms apart, about 30 s in all. `pick` works on a local copy and must return its find by
        // value. After the last try the test is marked failed and the caller gets an empty result,
        // which it should check before use.
        for (int i = 0; i < 3000; ++i) {
            HostStatus status = server_->status();
            if (auto found = pick(status)) return found;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the host status never showed it";
        return {};
    }

    std::optional<MotionRequest> pendingMotion() {
        // Returns the first motion that is not yet active, so it fits tests with one start waiting
        // at a time. With several waiting it would not say whose it found.
        return awaitStatus([](HostStatus& status) -> std::optional<MotionRequest> {
            for (auto& motion : status.motionRequests)
                if (!motion.active) return motion;
            return std::nullopt;
        });
    }

    // Selects `sourceID` and starts a motion on it, answered with `configuration`.
    MotionStream startedMotion(ClientSession& session, const std::string& sourceID,
                               const Bytes& configuration = toBytes("CVC1config")) {
        // The selection comes first, since the host refuses to start a motion for a phone that has
        // none.
        session.selectSource(within(30s), sourceID);
        // startMotion blocks until the host app answers, so it runs on another thread while this
        // one finds the request and completes it.
        auto started = std::async(std::launch::async, [&] {
            return session.startMotion(within(30s), fullViewport(), 30);
        });
        auto pending = pendingMotion();
        EXPECT_TRUE(pending);
        if (pending) server_->completeMotionStart(pending->requestID, configuration);
        MotionStream stream = started.get();
        // The phone can have its answer before the host's status shows the motion as active.
        // Waiting here lets the caller send datagrams or directives at once without meeting a
        // motion that is still starting.
        awaitStatus([&](HostStatus& status) -> std::optional<bool> {
            for (auto& motion : status.motionRequests)
                if (motion.requestID == stream.requestID && motion.active) return true;
            return std::nullopt;
        });
        return stream;
    }

    // Reading the status does more than look: a motion that has been silent too long is dropped at
    // that moment, which the test of time limits depends on.
    bool motionListed(const std::string& requestID) {
        for (const auto& motion : server_->status().motionRequests)
            if (motion.requestID == requestID) return true;
        return false;
    }

    test::TestPhone secondPhone_;
    std::shared_ptr<ClientSession> phone_session_;
};

TEST_F(MediaTest, CatalogChangesStepTheRevisionOnceAndTellEveryPhone) {
    auto second = secondPhone();
    // Two counters are followed here. The catalog's revision begins at 1 and goes to 2 and 3 with
    // the two changes below; the event revision begins at 0 and reaches 1 and 2.
    SourceCatalog initial = phone_session_->sourceCatalog(within(30s));
    EXPECT_EQ(initial.availability, "disabled");
    EXPECT_EQ(initial.revision, 1u);
    EXPECT_TRUE(initial.sources.empty());
    EXPECT_EQ(initial.eventRevision, 0u);

    const SourceCatalog catalog = readyCatalog({windowSource("w1"), windowSource("w2")});
    server_->setSourceCatalog(catalog);
    // The same catalog again is no change. A second step would show as catalog revision 3 in the
    // reads that follow.
    server_->setSourceCatalog(catalog);
    for (auto* session : {phone_session_.get(), second.get()}) {
        ServerEvent event = session->receiveServerEvent(within(30s));
        // The availability went from "disabled" to "ready", which decides the kind of event. Both
        // phones get it with the same numbers.
        EXPECT_EQ(event.kind, "capture-availability-changed");
        EXPECT_EQ(event.catalogRevision, 2u);
        EXPECT_EQ(event.revision, 1u);
    }
    SourceCatalog seen = second->sourceCatalog(within(30s));
    EXPECT_EQ(seen.revision, 2u);
    EXPECT_EQ(seen.sources, catalog.sources);
    EXPECT_EQ(seen.eventRevision, 1u);
    EXPECT_EQ(seen.inputAvailable, false);

    // Reordering counts as a change; with no selection and the same availability it is a plain
    // catalog change. The unchanged install sent nothing: the next event is this one.
    server_->setSourceCatalog(readyCatalog({windowSource("w2"), windowSource("w1")}));
    ServerEvent reordered = phone_session_->receiveServerEvent(within(30s));
    // The availability is still "ready", so the event is of the plain kind, unlike the first one.
    EXPECT_EQ(reordered.kind, "source-catalog-changed");
    EXPECT_EQ(reordered.catalogRevision, 3u);
    EXPECT_EQ(reordered.revision, 2u);

    SourceCatalog refused = catalog;
    refused.availability = "unavailable";
    // A refused catalog must leave the installed one in place: the revision is still 3 afterwards.
    EXPECT_EQ(failureOf([&] { server_->setSourceCatalog(refused); }),
              "an unavailable source catalog cannot contain sources");
    EXPECT_EQ(phone_session_->sourceCatalog(within(30s)).revision, 3u);

    SourceCatalog permission;
    permission.availability = "permission-required";
    server_->setSourceCatalog(permission);
    // The second phone has not yet read the event of the reordering, so that one comes first. The
    // change to "permission-required" follows it, which shows that events wait in order for each
    // session.
    EXPECT_EQ(second->receiveServerEvent(within(30s)).kind, "source-catalog-changed");
    EXPECT_EQ(second->receiveServerEvent(within(30s)).kind, "capture-availability-changed");
}

TEST_F(MediaTest, SelectionFollowsTheCatalogAndDecidesWhatAMotionSurvives) {
    server_->setSourceCatalog(readyCatalog({windowSource("w1"), windowSource("w2")}));
    phone_session_->receiveServerEvent(within(30s));
    // The id is not in the catalog, so the host does not accept the selection, and the phone
    // reports an invalid response.
    EXPECT_EQ(failureOf([&] { phone_session_->selectSource(within(30s), "w9"); }),
              "source selection response was invalid");
    MotionStream motion = startedMotion(*phone_session_, "w1");

    // A new title: the phone hears "source-changed" with its motion, which keeps running.
    server_->setSourceCatalog(readyCatalog({windowSource("w1", "Notes 2"), windowSource("w2")}));
    // The event names both the source and the motion running on it, with generation 3 from the
    // viewport the motion was started with.
    ServerEvent retitled = phone_session_->receiveServerEvent(within(30s));
    EXPECT_EQ(retitled.kind, "source-changed");
    EXPECT_EQ(retitled.sourceID, "w1");
    EXPECT_EQ(retitled.requestID, motion.requestID);
    EXPECT_EQ(retitled.viewportGeneration, 3u);
    EXPECT_TRUE(motionListed(motion.requestID));

    // Selecting the same source again keeps it too.
    phone_session_->selectSource(within(30s), "w1");
    EXPECT_TRUE(motionListed(motion.requestID));

    // A new width ends it.
    SourceDescriptor wider = windowSource("w1", "Notes 2");
    // The title stays at "Notes 2" as installed before, so the width, going from 1280 to 1440, is
    // the one difference. A new title let the motion live; a new size does not.
    wider.pixelWidth = 1440;
    server_->setSourceCatalog(readyCatalog({wider, windowSource("w2")}));
    EXPECT_EQ(phone_session_->receiveServerEvent(within(30s)).kind, "source-changed");
    EXPECT_FALSE(motionListed(motion.requestID));

    // The selected source vanishes; then capture stops altogether.
    server_->setSourceCatalog(readyCatalog({windowSource("w2")}));
    EXPECT_EQ(phone_session_->receiveServerEvent(within(30s)).kind, "source-vanished");
    // With its selected source gone from the catalog, the phone gets no preview. The refusal comes
    // without the host app having to answer.
    EXPECT_EQ(failureOf([&] { phone_session_->sourcePreview(within(30s), 512); }),
              "the computer could not capture that source");
}

TEST_F(MediaTest, PreviewsAreLimitedCheckedAndAnsweredOnce) {
    server_->setSourceCatalog(readyCatalog({windowSource("w1")}));
    auto second = secondPhone();
    phone_session_->selectSource(within(30s), "w1");
    second->selectSource(within(30s), "w1");
    // The phone's request is turned down for its size, before it can take up one of the waiting
    // places counted below.
    EXPECT_EQ(failureOf([&] { phone_session_->sourcePreview(within(30s), 63); }),
              "source preview dimension is invalid");

    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            // Even numbers use the first phone and odd ones the second, so each phone has two
            // previews waiting.
            ClientSession& session = i % 2 ? *second : *phone_session_;
            return failureOf([&] { session.sourcePreview(within(30s), 1024); });
        }));
    // The requests arrive from four threads in no fixed order. Waiting for all four makes sure
    // that the places are full before one more is tried.
    auto listed =
        awaitStatus([](HostStatus& status) -> std::optional<std::vector<SourcePreviewRequest>> {
            if (status.previewRequests.size() != 4) return std::nullopt;
            return status.previewRequests;
        });
    // The checks below index into the list, so the test has to stop here if it never filled.
    ASSERT_TRUE(listed);
    const std::vector<SourcePreviewRequest>& requests = *listed;
    EXPECT_EQ(requests[0].sourceID, "w1");
    EXPECT_EQ(requests[0].maximumDimension, 1024u);
    // With four waiting, the next one is refused right away instead of waiting for a place.
    EXPECT_EQ(failureOf([&] { second->sourcePreview(within(30s), 1024); }),
              "the computer could not capture that source");

    SourcePreview preview;
    // A width of 2000 is over the 1024 the phone asked for, so the host refuses the picture. The
    // request stays in the list and can still be answered once the width is corrected to 1024.
    preview.pixelWidth = 2000;
    preview.pixelHeight = 1000;
    preview.contentType = "image/heic";
    preview.payload = toBytes("heic-bytes");
    EXPECT_EQ(failureOf([&] { server_->completeSourcePreview(requests[0].requestID, preview); }),
              "source preview is invalid");
    EXPECT_EQ(server_->status().previewRequests.size(), 4u);
    preview.pixelWidth = 1024;
    server_->completeSourcePreview(requests[0].requestID, preview);
    EXPECT_EQ(failureOf([&] { server_->completeSourcePreview(requests[0].requestID, preview); }),
              "source preview request is no longer pending");
    // The host app can also give up on a request. The phone then hears the same message as for a
    // refusal or a time limit.
    server_->failSourcePreview(requests[1].requestID);

    // The other two run out after 10 s on the host's clock.
    awaitStatus([](HostStatus& status) -> std::optional<bool> {
        // The two answered requests must have left the list before the clock moves, so that the
        // limit meets just the other two.
        if (status.previewRequests.size() == 2) return true;
        return std::nullopt;
    });
    hostClock_.advance(previewWaitLimit + 1s);
    // It is not known which future belongs to which request, so the outcomes are counted: one
    // picture was delivered, and the failed request and the two that ran out share one message.
    int captured = 0;
    for (auto& result : waiting) {
        const std::string outcome = result.get();
        if (outcome == "no error")
            ++captured;
        else
            EXPECT_EQ(outcome, "the computer could not capture that source");
    }
    EXPECT_EQ(captured, 1);
    EXPECT_TRUE(server_->status().previewRequests.empty());
}

TEST_F(MediaTest, MotionStartsCarriesDatagramsAndFollowsDirectives) {
    server_->setSourceCatalog(readyCatalog({windowSource("w1")}));
    phone_session_->receiveServerEvent(within(30s));
    const Bytes configuration = toBytes("CVC1encoder-settings");
    // The request id is new and belongs to nothing, yet the failure is about the configuration.
    // The content is thus checked before the id is looked up.
    EXPECT_EQ(failureOf([&] { server_->completeMotionStart(newRequestID(), asBytes("CVX1")); }),
              "motion stream configuration is invalid");
    MotionStream motion = startedMotion(*phone_session_, "w1", configuration);
    EXPECT_EQ(motion.configuration, configuration);
    EXPECT_GE(motion.maximumDatagramBytes, minimumMotionDatagramPayload);
    // The host and the phone must agree on the limit: the size given with the motion is what the
    // phone's own connection can carry in one datagram.
    EXPECT_EQ(motion.maximumDatagramBytes, phone_session_->safeDatagramPayload());
    const std::string& id = motion.requestID;

    // Datagrams: 51 bytes and one over the maximum are refused; 52 and the maximum arrive whole.
    const auto maximum = static_cast<std::size_t>(motion.maximumDatagramBytes);
    // Sizes just outside the range, 51 and one over the maximum. The magic is correct in both, so
    // the length alone is the reason.
    for (std::size_t size : {std::size_t{51}, maximum + 1})
        EXPECT_EQ(failureOf([&] { server_->sendMotionDatagram(id, motionDatagram(size, 1)); }),
                  "motion datagram is invalid");
    for (std::size_t size : {std::size_t{52}, maximum}) {
        // The fill byte follows from the size, cut to eight bits, so the two datagrams are very
        // unlikely to look alike and a mix-up would show in the comparison.
        const Bytes sent = motionDatagram(size, static_cast<std::uint8_t>(size));
        server_->sendMotionDatagram(id, sent);
        EXPECT_EQ(phone_session_->receiveMotionDatagram(within(30s)), sent);
    }
    EXPECT_EQ(
        failureOf([&] { server_->sendMotionDatagram(newRequestID(), motionDatagram(52, 0)); }),
        "motion session is not active");

    // Tile batches wait for the first directive, which fixes the epoch.
    EXPECT_EQ(failureOf([&] { server_->sendLosslessTileBatch(id, tileBatch(7, 3, 5, 0)); }),
              "lossless tile batch is invalid or no longer current");
    server_->sendMediaDirective(id, directiveFor(id, 1, 7));
    EXPECT_EQ(phone_session_->receiveMediaDirective(within(30s)), directiveFor(id, 1, 7));
    // The first of these has a newer revision but epoch 8 instead of 7; the second repeats
    // revision 1. After the first directive the epoch must stay and the revision must rise.
    for (auto refused : {directiveFor(id, 2, 8), directiveFor(id, 1, 7)})
        EXPECT_EQ(failureOf([&] { server_->sendMediaDirective(id, refused); }),
                  "media directive is invalid or no longer current");
    // The directive itself would be the next valid one, with revision 2 and epoch 7, but it is
    // sent under an id that is not a running motion.
    EXPECT_EQ(
        failureOf([&] { server_->sendMediaDirective(newRequestID(), directiveFor(id, 2, 7)); }),
        "media directive is invalid or no longer current");

    // Batches form a chain through their bases. Tile 5 starts from 0 and 9 builds on 5; sending 9
    // on 5 again is allowed, as a repeat. Then 12 on 5 is refused, because the newest tile is 9 by
    // now.
    struct Batch {
        std::uint64_t tile, base;
        bool accepted;
    } chain[] = {{5, 0, true}, {9, 5, true}, {9, 5, true}, {12, 5, false}};
    for (const Batch& b : chain) {
        const Bytes batch = tileBatch(7, 3, b.tile, b.base);
        EXPECT_EQ(failureOf([&] { server_->sendLosslessTileBatch(id, batch); }),
                  b.accepted ? "no error" : "lossless tile batch is invalid or no longer current")
            << b.tile << "," << b.base;
        if (b.accepted) {
            // Each accepted batch is received before the next is sent, so the repeat is seen to
            // reach the phone a second time as well.
            EXPECT_EQ(phone_session_->receiveLosslessTileBatch(within(30s)), batch);
        }
    }

    // Feedback: accepted while it moves forward; a step back gets no reply.
    MediaDeliveryFeedback feedback{id, 3, 1, 40, 9, 0, 1500, 2, 0};
    // The call returns once the host has replied, so the host's stored feedback can be compared
    // right after it.
    phone_session_->sendMediaFeedback(within(30s), feedback);
    EXPECT_EQ(server_->motionFeedback(id), feedback);
    // The newest decoded frame goes from 40 back to 39. The host keeps the older report, as the
    // check after this one shows, so late feedback cannot undo newer figures.
    feedback.newestDecodedFrame = 39;
    EXPECT_EQ(failureOf([&] { phone_session_->sendMediaFeedback(within(30s), feedback); }),
              "media feedback response was invalid");
    EXPECT_EQ(server_->motionFeedback(id)->newestDecodedFrame, 40u);

    // The host app ends the motion only under its epoch.
    EXPECT_EQ(failureOf([&] { server_->failMotion(id, 8); }), "motion session is not active");
    server_->failMotion(id, 7);
    // The phone learns of the end through an event that carries the motion's id and epoch, and the
    // motion leaves the host's status.
    ServerEvent ended = phone_session_->receiveServerEvent(within(30s));
    EXPECT_EQ(ended.kind, "motion-ended");
    EXPECT_EQ(ended.requestID, id);
    EXPECT_EQ(ended.sourceEpoch, 7u);
    EXPECT_FALSE(motionListed(id));
}

TEST_F(MediaTest, MotionStartRefusalsTimeOutsAndSilence) {
    server_->setSourceCatalog(readyCatalog({windowSource("w1")}));
    phone_session_->receiveServerEvent(within(30s));
    // A frame rate of 0 has its own message, unlike the host's refusals below, which share one.
    EXPECT_EQ(failureOf([&] { phone_session_->startMotion(within(30s), fullViewport(), 0); }),
              "motion frame rate is invalid");
    // Without a selection the host refuses at once.
    EXPECT_EQ(failureOf([&] { phone_session_->startMotion(within(30s), fullViewport(), 30); }),
              "the computer could not start motion for that source");

    // A start the host app leaves unanswered fails after 10 s; a late answer is refused.
    phone_session_->selectSource(within(30s), "w1");
    auto unanswered = std::async(std::launch::async, [&] {
        return failureOf([&] { phone_session_->startMotion(within(30s), fullViewport(), 30); });
    });
    // The start has to be listed before the clock moves, or the jump would happen before its
    // waiting time began and the limit would not be reached.
    auto pending = pendingMotion();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->maximumFramesPerSecond, 30u);
    // One second past the limit ends the wait. The phone hears the same message as for a refusal.
    hostClock_.advance(motionStartWaitLimit + 1s);
    EXPECT_EQ(unanswered.get(), "the computer could not start motion for that source");
    // Giving up on a start is an answer too, so it is refused once the request has run out.
    EXPECT_EQ(failureOf([&] { server_->failMotionStart(pending->requestID); }),
              "motion request is no longer pending");

    // A motion whose phone opens no stream for over 20 s is gone at the next status read.
    MotionStream motion = startedMotion(*phone_session_, "w1");
    // The two jumps make 19 s and then 21 s of silence, on either side of the 20 s limit. The
    // status read between them does not count as a sign of life from the phone, or the motion
    // would still be listed at the end.
    hostClock_.advance(motionSilenceLimit - 1s);
    EXPECT_TRUE(motionListed(motion.requestID));
    hostClock_.advance(2s);
    EXPECT_FALSE(motionListed(motion.requestID));

    // The phone's stop ends a motion, and a second stop is not answered.
    MotionStream again = startedMotion(*phone_session_, "w1");
    phone_session_->stopMotion(within(30s), again.requestID);
    // The motion is already gone when the phone's stop returns, so no waiting is needed here.
    EXPECT_FALSE(motionListed(again.requestID));
    // The id no longer belongs to a motion, so the phone gets no valid reply and reports a failure
    // instead of a second success.
    EXPECT_EQ(failureOf([&] { phone_session_->stopMotion(within(30s), again.requestID); }),
              "motion stop response was invalid");
}

}  // namespace
}  // namespace corvane::transport
