// The audience model against ScriptedRelayFake, every wait on the manual clock.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "audience_test_support.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/thread_pool.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace audience_test;

// Ties one model to an executor the test steps by hand and a relay whose requests wait until the
// test answers them by action name. The follow and own loops are separate tasks on that executor
// and may both have a request waiting. File reading and parsing go to real pool threads, so a
// single run of the executor is not enough after a snapshot reply. Members are destroyed in
// reverse order: the tasks and this reference to the model go before the relay, pool and executor
// that the model was created with.
struct AudienceFixture {
    TestExecutor test;
    ElasticThreadPool pool;
    ScriptedRelayFake relay;
    std::shared_ptr<AudienceModel> model =
        AudienceModel::create(test.executor(), relay.command(), pool);
    std::optional<Task<void>> follow;
    std::optional<Task<void>> own;

    // Both loops are cancelled in the destructor's body, before any member is gone, and the
    // executor then runs whatever the cancelling made ready while the model and the relay still
    // exist.
    ~AudienceFixture() {
        if (follow) follow->cancel();
        if (own) own->cancel();
        test.runReady();
    }
    // Returns once the loop has run as far as it can without a reply, so a test can answer its
    // first request straight away.
    void startFollowing() {
        follow = Task<void>::spawn(test.executor(), model->follow());
        test.runReady();
    }
    void startOwning() {
        own = Task<void>::spawn(test.executor(), model->own());
        test.runReady();
    }
    // Runs the executor until `done`, letting the pool finish what it reads and parses; the
    // deadline is only a safety net.
    void settle(const std::function<bool()>& done) {
        // Real time rather than the manual clock, because the pool's threads make progress on
        // their own and advancing the executor's clock would not hurry them.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (true) {
            test.runReady();
            if (done()) return;
            // A fatal assertion returns from this function alone, which is why it returns void.
            // After a timeout the caller carries on with the failure recorded.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the model did not settle";
            std::this_thread::yield();
        }
    }
    // Answers the oldest waiting request of `action` and runs what that makes ready.
    json::MutableValue answer(std::string_view action, std::optional<std::string> reply) {
        // The request comes back to the caller, so a test can check what the model sent after it
        // has been answered. A reply of nullopt plays a request that failed.
        json::MutableValue request = relay.answer(action, std::move(reply));
        test.runReady();
        return request;
    }
    // Answers a snapshot request and waits until the model is past it.
    void answerSnapshot(std::optional<std::string> reply, const std::string& nextAction) {
        // The next action is the sign that the model has finished with the deck:
        // "presentation-events" for the follow loop, "presentation-mac-answer" for an offer. It
        // must not be waiting already, or settle returns after its first pass, perhaps before the
        // deck is parsed.
        relay.answer("presentation-snapshot", std::move(reply));
        settle([&] { return relay.waiting(nextAction); });
    }
    std::optional<std::string> slideShown() const {
        // No frame gives nullopt, so comparing with nullopt checks that the screen was cleared.
        const auto& frame = model->frame().value();
        return frame ? std::optional(frame->slide.id) : std::nullopt;
    }
    // Hands `show` to the model and answers the snapshot; returns the answer the model sent.
    json::MutableValue handOff(const PresentationShow& show, bool versionKnown = true) {
        core::PresentationHandoff offer{"offer-1", "deck-1", show};
        relay.answer("presentation-mac-events", R"({"handoff":)" + json::encode(offer) + "}");
        test.runReady();
        // The snapshot is answered if the model asked for one, so the helper also serves an offer
        // that needs no fetch. An unknown version is played by a failed fetch.
        if (relay.waiting("presentation-snapshot"))
            answerSnapshot(versionKnown ? std::optional(snapshotReply()) : std::nullopt,
                           "presentation-mac-answer");
        return answer("presentation-mac-answer", "{}");
    }
};

// Follows the cursors through three requests. The first has none; its reply holds generation 3 and
// reports 7, so the second sends after 3 and reportsAfter 7. That reply holds reports 8 alone, so
// the third sends reportsAfter 8 and no after: an old generation is not kept beside a newer report
// count.
TEST(AudienceModelFollow, CursorsComeFromTheLastReplyAndTheReportIsDrawn) {
    AudienceFixture fixture;
    EXPECT_EQ(fixture.model->note().value(), "Waiting for a presentation on the iPhone.");
    fixture.startFollowing();
    json::MutableValue first = fixture.answer(
        "presentation-events",
        reportReply(reportOf(audienceShow("rev-1")), R"("generation":3,"reports":7)"));
    EXPECT_EQ(memberText(first, "waitMilliseconds"), "20000");
    EXPECT_EQ(member(first, "after"), nullptr);
    EXPECT_EQ(member(first, "reportsAfter"), nullptr);

    json::MutableValue fetch = fixture.answer("presentation-snapshot", snapshotReply());
    // The text is compared as JSON, so a string keeps its quotation marks while a number such as
    // 20000 has none.
    EXPECT_EQ(memberText(fetch, "revision"), R"("rev-1")");
    // The loop asks for events again after it has dealt with the deck, so this wait ends with the
    // frame in place.
    fixture.settle([&] { return fixture.relay.waiting("presentation-events"); });
    EXPECT_EQ(fixture.slideShown(), "one");
    EXPECT_EQ(fixture.model->note().value(), std::nullopt);

    // Another report of the same version needs no fetch; a reply without "generation" drops
    // "after" from the next request.
    json::MutableValue second = fixture.answer(
        "presentation-events", reportReply(reportOf(audienceShow("rev-1")), R"("reports":8)"));
    EXPECT_EQ(memberText(second, "after"), "3");
    EXPECT_EQ(memberText(second, "reportsAfter"), "7");
    fixture.test.runReady();
    EXPECT_FALSE(fixture.relay.waiting("presentation-snapshot"));
    // The reply does not matter here; answering is just the way to get the third request out of
    // the relay.
    json::MutableValue third = fixture.answer("presentation-events", std::nullopt);
    EXPECT_EQ(member(third, "after"), nullptr);
    EXPECT_EQ(memberText(third, "reportsAfter"), "8");
}

TEST(AudienceModelFollow, AFailureShowsTheNoteAndRepeatsTheCursorsFiveSecondsLater) {
    AudienceFixture fixture;
    fixture.startFollowing();
    fixture.answer("presentation-events",
                   reportReply(reportOf(audienceShow("rev-1")), R"("generation":2,"reports":4)"));
    fixture.answerSnapshot(snapshotReply(), "presentation-events");
    ASSERT_EQ(fixture.slideShown(), "one");

    // This failure comes after a good reply, so there are both a frame and cursors to lose.
    // Neither is dropped: the note appears over the old slide, and the retry sends 2 and 4 again.
    fixture.answer("presentation-events", std::nullopt);
    fixture.test.runReady();
    EXPECT_EQ(fixture.model->note().value(), "The Corvane service is not reachable.");
    EXPECT_EQ(fixture.slideShown(), "one");  // the frame stays
    // Stops one millisecond short of the five seconds and then steps onto the limit, so a pause
    // that is too short fails as surely as one that is too long.
    fixture.test.advance(4999ms);
    EXPECT_FALSE(fixture.relay.waiting("presentation-events"));
    fixture.test.advance(1ms);
    ASSERT_TRUE(fixture.relay.waiting("presentation-events"));
    // Read from the record of sent requests, since this one is still waiting for its answer.
    const json::MutableValue retried = fixture.relay.sent().back();
    EXPECT_EQ(memberText(retried, "after"), "2");
    EXPECT_EQ(memberText(retried, "reportsAfter"), "4");
}

TEST(AudienceModelFollow, WhatAReportShows) {
    PresentationShow blanked = audienceShow("rev-1");
    // The command changes the show in place, so the report built from it below carries the blanked
    // state. It names "show-1", the show it is meant for.
    blanked.apply({"c1", "show-1", std::nullopt, PresentationCommand::blank(true)}, false);
    PresentationShow ended = audienceShow("rev-1");
    ended.apply({"c1", "show-1", std::nullopt, PresentationCommand::end()}, false);
    // The version can be fetched and parsed, but its deck has no slide "missing". The lookup fails
    // after the fetch succeeds, and the note is the same as for a version that is not there.
    PresentationShowReport unknownSlide = reportOf(audienceShow("rev-1"));
    unknownSlide.surface = core::AudienceSurface::slide("rev-1", {"missing", 0});
    struct Case {
        const char* name;
        std::optional<PresentationShowReport> report;
        std::optional<std::string> snapshot;  // the answer to a fetch, when one is made
        std::optional<std::string> note;
    };
    const std::string waiting = "Waiting for a presentation on the iPhone.";
    const std::string missing = "This computer does not have the version the iPhone shows.";
    // Every case ends without a frame, so the note tells them apart. A blanked show has no note,
    // because the empty screen is intended; no report and an ended show both wait for the phone. A
    // fetch answered "{}" and a fetch that fails both count as a missing version.
    const std::vector<Case> cases = {
        {"no report", std::nullopt, std::nullopt, waiting},
        {"show ended", reportOf(ended), std::nullopt, waiting},
        {"blanked", reportOf(blanked), std::nullopt, std::nullopt},
        {"version unknown to the service", reportOf(audienceShow("rev-1")), "{}", missing},
        {"version not fetched", reportOf(audienceShow("rev-1")), std::nullopt, missing},
        {"slide not in the deck", unknownSlide, snapshotReply(), missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so no decoded version, cursor or note carries over. The first
        // slide comes from "rev-0", which leaves the "rev-1" of the cases still to be fetched.
        AudienceFixture fixture;
        fixture.startFollowing();
        // A slide drawn first, so that each case shows whether it clears the frame.
        fixture.answer("presentation-events", reportReply(reportOf(audienceShow("rev-0"))));
        fixture.answerSnapshot(snapshotReply(), "presentation-events");
        ASSERT_EQ(fixture.slideShown(), "one");

        fixture.answer("presentation-events", reportReply(c.report));
        fixture.test.runReady();
        // A case that makes no fetch goes straight to the checks. After a fetch the helper waits
        // for the next events request, so the note is not read while the reply is still being
        // handled.
        if (fixture.relay.waiting("presentation-snapshot"))
            fixture.answerSnapshot(c.snapshot, "presentation-events");
        EXPECT_EQ(fixture.slideShown(), std::nullopt);
        EXPECT_EQ(fixture.model->note().value(), c.note);
    }
}

TEST(AudienceModelFollow, ANinthVersionKeepsEightAndTheNewOneAmongThem) {
    AudienceFixture fixture;
    fixture.startFollowing();
    // Each new revision sorts before the earlier ones, so an eviction of the first key would
    // hit the one just decoded.
    for (int i = 9; i >= 1; --i) {
        // One digit keeps text order equal to number order, from "rev-9" down to "rev-1"; a
        // "rev-10" would sort before "rev-2".
        const std::string revision = "rev-" + std::to_string(i);
        fixture.answer("presentation-events", reportReply(reportOf(audienceShow(revision))));
        fixture.answerSnapshot(snapshotReply(), "presentation-events");
        // Checked on each pass. On the ninth, with "rev-1" the lowest key of all, it shows that
        // making room did not remove the newcomer.
        EXPECT_TRUE(fixture.model->hasVersion(revision));
    }
    // Nine versions went in, so one was dropped. Which of the earlier eight it was is left open.
    EXPECT_EQ(fixture.model->cachedVersionCount(), 8u);
    EXPECT_EQ(fixture.slideShown(), "one");
}

TEST(AudienceModelFollow, OnlyRegularFilesWithinTheLimitsAreRead) {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char name[] = "/tmp/corvane-audience-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path folder = name;
    auto write = [&](const char* file, std::string_view text) {
        std::FILE* out = std::fopen((folder / file).c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    };
    write("plain.csv", "v\n1\n");
    // The link leads to a file that is accepted under its own name, so leaving it out can only be
    // due to its being a link.
    fs::create_symlink(folder / "plain.csv", folder / "link.csv");
    ASSERT_EQ(::mkfifo((folder / "fifo.csv").c_str(), 0600), 0);  // would hang a blocking open
    write("large.csv", "");
    // One byte over the limit, set by resizing so that the test does not have to write that much
    // data.
    fs::resize_file(folder / "large.csv", AudienceModel::maximumAssetBytes + 1);

    AudienceFixture fixture;
    fixture.startFollowing();
    fixture.answer("presentation-events", reportReply(reportOf(audienceShow("rev-1"))));
    std::map<std::string, std::string> assets;
    // "gone.csv" is not created, which adds a path that leads nowhere to the link, the fifo and
    // the oversized file.
    for (const char* file : {"plain.csv", "link.csv", "fifo.csv", "large.csv", "gone.csv"})
        assets[std::string("data/") + file] = (folder / file).string();
    fixture.answerSnapshot(snapshotReply(assets), "presentation-events");
    // Four of the five assets are left out and the slide is still drawn: an asset that cannot be
    // used does not cost the frame.
    ASSERT_TRUE(fixture.model->frame().value());
    std::vector<std::string> tables;
    for (const auto& entry : fixture.model->frame().value()->assets.tables)
        tables.push_back(entry.first);
    EXPECT_EQ(tables, std::vector<std::string>{"data/plain.csv"});
    fs::remove_all(folder);
}

TEST(AudienceModelOwn, AnOfferOfAnUnknownVersionIsRefusedWithNoReport) {
    AudienceFixture fixture;
    fixture.startOwning();
    const json::MutableValue answer = fixture.handOff(audienceShow("rev-1"), false);
    EXPECT_EQ(memberText(answer, "id"), R"("offer-1")");
    EXPECT_EQ(memberText(answer, "accepted"), "false");
    // Nothing was held before the offer and the refusal changes that in no way, so there is no
    // show to report.
    EXPECT_EQ(memberText(answer, "report"), "null");
    EXPECT_FALSE(fixture.model->owns());
}

TEST(AudienceModelOwn, AnAcceptedShowTakesThePhonesControlsAndReportsTheirReceipts) {
    AudienceFixture fixture;
    fixture.startOwning();
    // Both loops run at once here, so the phone's reports keep arriving while this model holds the
    // show.
    fixture.startFollowing();
    const PresentationShow show = audienceShow("rev-1");
    const json::MutableValue answer = fixture.handOff(show);
    EXPECT_EQ(memberText(answer, "accepted"), "true");
    EXPECT_EQ(memberText(*member(answer, "report"), "showID"), R"("show-1")");
    EXPECT_TRUE(fixture.model->owns());
    EXPECT_EQ(fixture.slideShown(), "one");

    // The phone's reports are not drawn while the show is held here.
    fixture.answer("presentation-events", reportReply(std::nullopt));
    fixture.test.runReady();
    // The same empty report clears the slide when nothing is held, so a slide still in place means
    // the report was passed over.
    EXPECT_EQ(fixture.slideShown(), "one");

    fixture.answer(
        "presentation-mac-events",
        controlsReply({{"next-1", "show-1", std::nullopt, PresentationCommand::next()}}));
    fixture.test.runReady();
    // The slide has moved before the report is answered; drawing does not wait for the service.
    EXPECT_EQ(fixture.slideShown(), "two");
    const json::MutableValue report = fixture.answer("presentation-mac-report", "{}");
    const json::MutableValue* receipts = member(report, "receipts");
    ASSERT_EQ(receipts->elements().size(), 1u);
    EXPECT_EQ(memberText(receipts->elements()[0], "commandID"), R"("next-1")");
    EXPECT_EQ(memberText(receipts->elements()[0], "outcome"), R"({"applied":{}})");
    // The receipt names the state its command led to. The show was handed over as a copy, so
    // show.sequence() is still the value at the hand-off, and one applied command makes it one
    // higher in both the receipt and the report.
    const std::string sequence = memberText(*member(report, "report"), "sequence");
    EXPECT_EQ(memberText(receipts->elements()[0], "sequence"), sequence);
    EXPECT_EQ(sequence, std::to_string(show.sequence() + 1));

    // An offer the model cannot take leaves the held show held, and it is the answer's report.
    const json::MutableValue refused = fixture.handOff(audienceShow("rev-2", "show-2"), false);
    // "rev-2" has not been decoded yet, so the model asks for it, and the failed fetch leads to
    // the refusal.
    EXPECT_EQ(memberText(refused, "accepted"), "false");
    EXPECT_EQ(memberText(*member(refused, "report"), "showID"), R"("show-1")");
}

// Controls in one reply are applied in order and share one report. The end is applied and gets its
// receipt; the next that follows finds the show gone and gets none.
TEST(AudienceModelOwn, AControlThatEndsTheShowStillGetsAReceiptAndANullReport) {
    AudienceFixture fixture;
    fixture.startOwning();
    fixture.handOff(audienceShow("rev-1"));
    fixture.answer(
        "presentation-mac-events",
        controlsReply({{"end-1", "show-1", std::nullopt, PresentationCommand::end()},
                       {"next-1", "show-1", std::nullopt, PresentationCommand::next()}}));
    fixture.test.runReady();
    const json::MutableValue report = fixture.answer("presentation-mac-report", "{}");
    EXPECT_EQ(memberText(report, "report"), "null");
    ASSERT_EQ(member(report, "receipts")->elements().size(), 1u);  // the next found no show
    EXPECT_FALSE(fixture.model->owns());

    // Controls that find nothing held: no receipts, and the report is null.
    fixture.answer(
        "presentation-mac-events",
        controlsReply({{"next-2", "show-1", std::nullopt, PresentationCommand::next()}}));
    fixture.test.runReady();
    // A report goes out even when no control had an effect.
    const json::MutableValue empty = fixture.answer("presentation-mac-report", "{}");
    EXPECT_EQ(memberText(empty, "receipts"), "[]");
    EXPECT_EQ(memberText(empty, "report"), "null");
}

TEST(AudienceModelOwn, ATakeBackEndsTheShowOnceAndAPendingOneIsPolledCalmly) {
    AudienceFixture fixture;
    fixture.startOwning();
    fixture.handOff(audienceShow("rev-1"));
    fixture.answer("presentation-mac-events", R"({"takeback":true})");
    fixture.test.runReady();
    const json::MutableValue ended = fixture.answer("presentation-mac-report", "{}");
    // The final state travels as "ended" in place of "report", which marks the show as given back
    // and not just updated.
    EXPECT_EQ(memberText(*member(ended, "ended"), "showID"), R"("show-1")");
    EXPECT_EQ(member(ended, "report"), nullptr);
    fixture.test.runReady();
    EXPECT_FALSE(fixture.model->owns());
    EXPECT_EQ(fixture.slideShown(), std::nullopt);

    // Nothing held: no "ended", and the next poll waits a moment.
    ASSERT_TRUE(fixture.relay.waiting("presentation-mac-events"));
    fixture.answer("presentation-mac-events", R"({"takeback":true})");
    fixture.test.runReady();
    EXPECT_FALSE(fixture.relay.waiting("presentation-mac-report"));
    // A take-back with nothing to end leaves nothing to send. Without the pause, a service that
    // kept giving this answer would be polled without rest.
    EXPECT_FALSE(fixture.relay.waiting("presentation-mac-events"));
    fixture.test.advance(AudienceModel::takebackPause);
    EXPECT_TRUE(fixture.relay.waiting("presentation-mac-events"));
}

TEST(AudienceModelOwn, PresenterKeysActOnlyOnAHeldShowAndHandingBackEndsItOnce) {
    AudienceFixture fixture;
    EXPECT_EQ(fixture.model->ownerApply(PresentationCommand::next()),
              AudienceModel::KeyResult::ignored);
    fixture.model->handBack();
    fixture.test.runReady();
    // Looks at everything ever sent, not just what is waiting. Neither loop has started, so a
    // single request could come only from the key or from handing back.
    EXPECT_TRUE(fixture.relay.sent().empty());

    fixture.startOwning();
    fixture.handOff(audienceShow("rev-1"));
    // The key is applied within the call: the slide is checked before the executor runs again, and
    // the report follows when it does.
    EXPECT_EQ(fixture.model->ownerApply(PresentationCommand::next()),
              AudienceModel::KeyResult::handled);
    EXPECT_EQ(fixture.slideShown(), "two");
    fixture.test.runReady();
    const json::MutableValue report = fixture.answer("presentation-mac-report", "{}");
    // Receipts answer commands sent by the phone. A key pressed here has none to answer, so the
    // phone learns of the move from the report's position.
    EXPECT_EQ(memberText(report, "receipts"), "[]");
    EXPECT_EQ(memberText(*member(report, "report"), "position"), R"({"slideID":"two","step":0})");

    // Called twice before the executor runs, so the first call must already have let go of the
    // show. Otherwise the second would queue another ending.
    fixture.model->handBack();
    fixture.model->handBack();
    fixture.test.runReady();
    const json::MutableValue ended = fixture.answer("presentation-mac-report", "{}");
    EXPECT_EQ(memberText(*member(ended, "ended"), "showID"), R"("show-1")");
    fixture.test.runReady();
    EXPECT_FALSE(fixture.relay.waiting("presentation-mac-report"));
}

}  // namespace
}  // namespace corvane::host::ui
