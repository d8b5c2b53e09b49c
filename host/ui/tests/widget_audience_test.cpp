// The audience window over the real audience model and ScriptedRelayFake, on the GUI executor
// with a manual clock; screenshots read back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <chrono>
#include <thread>

#include "audience/audience_window.hpp"
#include "audience_test_support.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;
using namespace audience_test;

// Drives a real audience window and model from scripted relay replies, so a test can put the
// window into a state and read back its pixels, its accepted keys and the requests it sent. Work
// moves forward when a helper drains the GUI events, and deck preparation on the pool needs the
// wait loop on top of that. The members are declared in dependency order: the model is built from
// the executor, the relay and the pool, and the window from the model, so destruction in reverse
// order takes the window down first. The destructor closes the window and drains events while the
// other members are still alive.
struct AudienceWindowFixture {
    AudienceWindowFixture() {
        window.resize(480, 270);
        window.show();
        testing::drainEvents();
    }
    ~AudienceWindowFixture() {
        window.close();
        testing::drainEvents();
    }
    // Answers the waiting request for `action` and hands that request back for inspection.
    // Draining afterwards means the model and window have already reacted when this returns, so
    // callers can assert at once unless pool work is involved.
    json::MutableValue answer(std::string_view action, std::optional<std::string> reply) {
        json::MutableValue request = relay.answer(action, std::move(reply));
        testing::drainEvents();
        return request;
    }
    // Runs the event loop until `done`, letting the pool finish a deck version; the deadline is
    // only a safety net.
    void settle(const std::function<bool()>& done) {
        // Success is tested before the deadline, so a state reached late still passes. ASSERT_LT
        // records a fatal failure but leaves this function alone; the calling test carries on with
        // its next line.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (true) {
            testing::drainEvents();
            if (done()) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window did not settle";
            std::this_thread::yield();
        }
    }
    // The phone hands its show over and the model takes it.
    void handOff() {
        // The order follows the requests the model makes: the offer arrives on the mac event loop,
        // then the deck snapshot is supplied, and the model asks to send its own answer once the
        // pool has prepared the deck. Ownership begins after that answer has been acknowledged.
        core::PresentationHandoff offer{"offer-1", "deck-1", audienceShow("rev-1")};
        answer("presentation-mac-events", R"({"handoff":)" + json::encode(offer) + "}");
        // Uses the relay directly because the settle below drains events anyway.
        relay.answer("presentation-snapshot", snapshotReply());
        settle([&] { return relay.waiting("presentation-mac-answer"); });
        answer("presentation-mac-answer", "{}");
        ASSERT_TRUE(model->owns());
    }
    // Sends a key press to the window as the window system does; true when it was used.
    bool press(int key, bool autoRepeat = false) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
        // sendEvent delivers synchronously and leaves ownership here, so the event can live on the
        // stack and its accepted flag is readable afterwards. An ignored key leaves the flag
        // false.
        QApplication::sendEvent(&window, &event);
        testing::drainEvents();
        return event.isAccepted();
    }
    // Recounts the whole request log, so the result is cumulative since the fixture was built, not
    // since the last call.
    int endedReports() const {
        int count = 0;
        for (const json::MutableValue& request : relay.sent())
            if (request.find("ended")) ++count;
        return count;
    }
    // Gives nullopt whenever the model has no frame, which covers a blanked show as well as one
    // that has not arrived.
    std::optional<std::string> slideShown() const {
        const auto& frame = model->frame().value();
        return frame ? std::optional(frame->slide.id) : std::nullopt;
    }

    ManualClock clock;
    qt::GuiContext gui{clock};
    ElasticThreadPool pool;
    ScriptedRelayFake relay;
    std::shared_ptr<AudienceModel> model =
        AudienceModel::create(gui.get_executor(), relay.command(), pool);
    AudienceWindow window{*model};
};

TEST(AudienceWindow, ShowingStartsBothLoopsAndTakesFocus) {
    AudienceWindowFixture f;
    EXPECT_TRUE(f.window.loopsRunning());
    // Both loops have a request outstanding straight after show, which the later tests rely on
    // when they answer these actions first.
    EXPECT_TRUE(f.relay.waiting("presentation-events"));
    EXPECT_TRUE(f.relay.waiting("presentation-mac-events"));
    EXPECT_EQ(f.window.focusPolicy(), Qt::StrongFocus);
    EXPECT_TRUE(f.window.hasFocus() || QApplication::focusWidget() == &f.window);
    // The minimum equals the size the fixture asks for, so its resize is not clamped to something
    // larger.
    EXPECT_EQ(f.window.minimumSize(), QSize(480, 270));
}

TEST(AudienceWindow, NothingToShowIsAllBlackAndTheNoteSitsBottomRight) {
    AudienceWindowFixture f;
    const QImage waiting = testing::screenshot(f.window, "audience-waiting");
    // Multiplying before dividing keeps the integer arithmetic exact enough: an image of 480 by
    // 270 gives a corner at (320, 202) of 160 by 67, which stays inside the image.
    const QRect corner(waiting.width() * 2 / 3, waiting.height() * 3 / 4, waiting.width() / 3,
                       waiting.height() / 4);
    EXPECT_GT(testing::colorsIn(waiting, corner).size(), 1u);  // the grey note
    // Comparing the whole colour set, not a sample pixel, proves that nothing at all is painted in
    // the upper half.
    EXPECT_EQ(testing::colorsIn(waiting, QRect(0, 0, waiting.width(), waiting.height() / 2)),
              std::set<QRgb>{qRgb(0, 0, 0)});

    // A running show whose output is blanked: neither frame nor note.
    PresentationShow blanked = audienceShow("rev-1");
    // The command is applied to a local copy, and the relay then reports the result, as if another
    // device had blanked the show.
    blanked.apply({"b", "show-1", std::nullopt, PresentationCommand::blank(true)}, false);
    f.answer("presentation-events", reportReply(reportOf(blanked)));
    // Must hold before the grab, since a remaining note would add colours to the picture and hide
    // the real cause of a failure.
    ASSERT_EQ(f.model->note().value(), std::nullopt);
    const QImage black = f.window.grab().toImage();
    EXPECT_EQ(testing::colorsIn(black, black.rect()), std::set<QRgb>{qRgb(0, 0, 0)});
}

TEST(AudienceWindow, TheSlideIsDrawnAtTheWindowsPixelsAndRedrawnOnANewFrameOrSize) {
    AudienceWindowFixture f;
    f.answer("presentation-events", reportReply(reportOf(audienceShow("rev-1"))));
    f.relay.answer("presentation-snapshot", snapshotReply());
    // The report and the snapshot alone are not enough: the frame appears after the pool has
    // finished the deck, hence the wait.
    f.settle([&] { return f.model->frame().value().has_value(); });
    const QImage first = testing::screenshot(f.window, "audience-slide");
    const QImage& cached = f.window.slideImage();
    EXPECT_EQ(cached.format(), QImage::Format_ARGB32_Premultiplied);
    // The image is sized in device pixels. At a ratio of 2, a window of 480 by 270 needs an image
    // of 960 by 540.
    EXPECT_EQ(cached.size(), f.window.size() * f.window.devicePixelRatioF());
    EXPECT_GT(testing::colorsIn(first, first.rect()).size(), 2u);  // the slide, not black
    // cacheKey identifies the image's contents and changes when they are modified or replaced, so
    // an equal key later shows that the slide was not drawn again.
    const qint64 drawn = cached.cacheKey();
    f.window.update();
    testing::drainEvents();
    f.window.grab();
    EXPECT_EQ(f.window.slideImage().cacheKey(), drawn);  // a repaint reuses the image

    f.window.resize(640, 360);
    testing::drainEvents();
    f.window.grab();
    EXPECT_EQ(f.window.slideImage().size(), QSize(640, 360) * f.window.devicePixelRatioF());

    // Starts from the same revision as before, so the deck already prepared serves the new slide
    // and no second snapshot or wait is needed.
    PresentationShow later = audienceShow("rev-1");
    later.apply({"n", "show-1", std::nullopt, PresentationCommand::next()}, false);
    f.answer("presentation-events", reportReply(reportOf(later)));
    ASSERT_EQ(f.slideShown(), "two");
    const QImage second = f.window.grab().toImage();
    // QImage comparison also looks at size and format. Scaling the first shot to the second's size
    // and converting both to RGB32 leaves the picture itself as the difference being tested.
    EXPECT_NE(second.convertToFormat(QImage::Format_RGB32),
              first.scaled(second.size()).convertToFormat(QImage::Format_RGB32));
}

TEST(AudienceWindow, PresenterKeysDriveAHeldShowAndPassOnOtherwise) {
    AudienceWindowFixture f;
    EXPECT_FALSE(f.press(Qt::Key_Right));  // nothing held: the key goes on to the next receiver
    // The two requests are the event loops' own, so the unused key sent nothing.
    EXPECT_TRUE(f.relay.sent().size() == 2u);

    f.handOff();
    EXPECT_TRUE(f.press(Qt::Key_Right));
    EXPECT_EQ(f.slideShown(), "two");
    EXPECT_TRUE(f.relay.waiting("presentation-mac-report"));
    // Every move of a held show produces a report, and answering it before the next key lets the
    // following one go out in turn.
    f.answer("presentation-mac-report", "{}");
    EXPECT_TRUE(f.press(Qt::Key_Right, /*autoRepeat=*/true));  // each repeat counts
    EXPECT_EQ(f.slideShown(), "three");
    f.answer("presentation-mac-report", "{}");
    EXPECT_TRUE(f.press(Qt::Key_PageUp));
    EXPECT_EQ(f.slideShown(), "two");
    f.answer("presentation-mac-report", "{}");
    EXPECT_TRUE(f.press(Qt::Key_B));
    EXPECT_TRUE(f.model->ownedShowBlanked());
    // Blanking removes the frame but not the ownership, so the keys keep working and Period can
    // bring the output back.
    EXPECT_EQ(f.slideShown(), std::nullopt);
    f.answer("presentation-mac-report", "{}");
    EXPECT_TRUE(f.press(Qt::Key_Period));
    EXPECT_FALSE(f.model->ownedShowBlanked());
    f.answer("presentation-mac-report", "{}");
    EXPECT_FALSE(f.press(Qt::Key_A));
}

TEST(AudienceWindow, ClosingWhileHoldingTheShowEndsItOnceAndMinimisingDoesNot) {
    AudienceWindowFixture f;
    f.handOff();
    // Minimising hides the window from the user but must not count as closing: the loops run on
    // and the show stays held.
    f.window.showMinimized();
    testing::drainEvents();
    EXPECT_TRUE(f.window.loopsRunning());
    EXPECT_EQ(f.endedReports(), 0);

    f.window.close();
    testing::drainEvents();
    EXPECT_FALSE(f.window.loopsRunning());
    EXPECT_EQ(f.endedReports(), 1);
    // The second close covers a repeated close event. The count stays at 1 because the first close
    // already ended the show, and the fixture's destructor will close the window once more.
    f.window.close();
    testing::drainEvents();
    EXPECT_EQ(f.endedReports(), 1);
}

TEST(AudienceWindow, ClosingWhileFollowingSendsNothing) {
    AudienceWindowFixture f;
    // Taken after the fixture has started both loops, so their requests are included and any extra
    // request on closing would show.
    const std::size_t before = f.relay.sent().size();
    f.window.close();
    testing::drainEvents();
    EXPECT_EQ(f.relay.sent().size(), before);
    EXPECT_EQ(f.endedReports(), 0);
}

}  // namespace
}  // namespace corvane::host::ui

// The slides are laid out with Pango, whose fontconfig keeps its configuration and font patterns
// for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its C name, so it has to stay extern "C" and outside
    // the namespaces. Each line of the string is one suppression, matched against the frames of a
    // leak's stack.
    return "leak:libfontconfig.so\n";
}
