// The kit's own pieces: the folder panel, symbols and their fallback, alerts opened without a
// nested loop, and the default-action keys.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QTest>
#include <filesystem>

#include "corvane/platform/log.hpp"
#include "kit/alerts.hpp"
#include "kit/buttons.hpp"
#include "kit/default_action_router.hpp"
#include "kit/folder_chooser_dialog.hpp"
#include "kit/symbol_icon.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui::kit {
namespace {

// Drives the kit's widgets and checks what a user would get from them: the folder panel's answers,
// the pixels of drawn symbols, the calls of an alert's buttons and the clicks that Return and
// Escape cause. The panel and alert tests open over a shown main window, close through accept,
// reject or a button, and drain the event queue before they read results, because callbacks
// collect those in local vectors. The symbol tests need no window and compare images and captured
// log entries. The key test sends its keys to the window and lets the router pick the button.
TEST(KitFolderChooser, OffersOneExistingFolderAndAnswersOnce) {
    QMainWindow window;
    window.show();
    // The process id keeps test programs that run at the same time out of each other's folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("corvane-ui-chooser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    FolderChooserDialog chooser(window);
    std::vector<std::optional<std::filesystem::path>> answers;
    chooser.choose({"Add Project Folder", "Choose a folder", "Add"},
                   [&](std::optional<std::filesystem::path> chosen) { answers.push_back(chosen); });
    // Reaching this line with the panel still open shows that choose() returned before there was
    // an answer.
    QFileDialog* panel = chooser.openPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible()) << "opened, not run in a loop of its own";
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(panel->testOption(QFileDialog::ReadOnly)) << "no new folders";
    EXPECT_TRUE(panel->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(panel->windowTitle(), "Add Project Folder");
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Add");
    panel->selectFile(QString::fromStdString(folder.string()));
    // QFileDialog declares accept() protected while QDialog's is public and virtual, so the call
    // through the base type still runs the panel's override.
    static_cast<QDialog*>(panel)->accept();  // the panel's own accept, as its button runs it
    testing::drainEvents();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link. canonical() throws for a missing path, so the folder is removed at the end.
    EXPECT_EQ(std::filesystem::canonical(*answers[0]), std::filesystem::canonical(folder));

    // The same chooser is used a second time, and dismissing the panel must still answer, with an
    // empty optional, so the caller learns that the choice is over.
    chooser.choose({"Add Project Folder", "", "Add"},
                   [&](std::optional<std::filesystem::path> chosen) { answers.push_back(chosen); });
    chooser.openPanel()->reject();
    testing::drainEvents();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], std::nullopt);
    std::filesystem::remove_all(folder);
}

TEST(KitSymbols, DrawsKnownSymbolsAndLogsAnUnknownOneOnce) {
    EXPECT_TRUE(hasSymbol("checkmark.circle.fill"));
    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    // The sink has to exist before the first draw, or the single entry expected from the two draws
    // could be missed.
    log::CaptureSink capture;
    const QImage unknown = symbolPixmap("no.such.symbol", 24, Qt::black).toImage();
    symbolPixmap("no.such.symbol", 24, Qt::black);
    const QImage fallback = symbolPixmap("questionmark.square.dashed", 24, Qt::black).toImage();
    // Compared as images, since QImage compares pixels and QPixmap has no equality operator.
    EXPECT_EQ(unknown, fallback);
    int logged = 0;
    for (const log::Entry& entry : capture.entries())
        if (entry.message.find("no.such.symbol") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1);
    EXPECT_FALSE(appIconPixmap(48).isNull());
}

// A filled symbol is ink with its mark cut out: tinted, the mark shows what lies behind it, so a
// check, a cross or an exclamation mark stays visible on a window in any colour.
TEST(KitSymbols, TintedFilledSymbolsKeepTheirMarksCutOut) {
    struct Case {
        const char* symbol;
        QPointF mark;  // on the mark's stroke, in the drawing's 24-unit square
        QPointF fill;  // inside the shape, away from the mark
    };
    const Case cases[] = {
        {"checkmark.circle.fill", {10.5, 16}, {12, 3}},
        {"xmark.circle.fill", {12, 12}, {12, 3}},
        {"exclamationmark.circle.fill", {12, 10}, {5, 12}},
        {"exclamationmark.triangle.fill", {12, 11.5}, {6, 19.5}},
    };
    // A side of 96 scales the 24-unit square by 4, so the listed points land on whole pixels:
    // (10.5, 16) becomes (42, 64).
    constexpr int side = 96;
    const QColor tint(52, 199, 89);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        const QImage image =
            symbolPixmap(c.symbol, side, tint).toImage().convertToFormat(QImage::Format_ARGB32);
        const auto at = [&](QPointF point) {
            return image.pixelColor((point * side / 24).toPoint());
        };
        const QColor fill = at(c.fill);
        // Alpha is checked apart from the colour because QColor::rgb() reports an opaque value
        // whatever the alpha is.
        EXPECT_EQ(fill.alpha(), 255);
        EXPECT_EQ(fill.rgb(), tint.rgb());
        // The limit of 32 out of 255 leaves room for a faint antialiased edge at the sampled
        // pixel.
        EXPECT_LT(at(c.mark).alpha(), 32) << "the mark is painted over";
    }
}

TEST(KitAlerts, OpensWithoutALoopAndRunsThePressedRoleThenTheClose) {
    QMainWindow window;
    window.show();
    std::vector<std::string> calls;
    QMessageBox* box =
        openAlert(window,
                  {"Revoke access for R&D?",
                   "<b>Its</b> connection closes.",
                   {{"Revoke Access", AlertRole::destructive, [&] { calls.push_back("revoke"); }},
                    {"Cancel", AlertRole::cancel, [&] { calls.push_back("cancel"); }}}},
                  [&] { calls.push_back("closed"); });
    ASSERT_TRUE(box->isVisible());
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    QStringList titles;
    for (QAbstractButton* button : box->buttons())
        titles << button->text();
    EXPECT_TRUE(titles.contains("Revoke Access"));
    // Clicking the escape button must run the cancel role and then the close callback; a "revoke"
    // in the list would mean that dismissing the alert did the destructive action.
    box->escapeButton()->click();
    testing::drainEvents();
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "closed"}));
}

TEST(KitDefaultActions, ReturnAndEscapePressOnlyEnabledButtons) {
    QMainWindow window;
    auto* host = new QWidget;
    StyledButton* confirm = new StyledButton("Done & Close", ButtonStyle::borderedProminent,
                                             ControlSize::regular, host);
    StyledButton* cancel =
        new StyledButton("Cancel", ButtonStyle::bordered, ControlSize::regular, host);
    window.setCentralWidget(host);
    DefaultActionRouter router(window);
    router.setDefaultButton(confirm);
    router.setCancelButton(cancel);
    window.show();
    testing::drainEvents();
    int confirmed = 0;
    int cancelled = 0;
    QObject::connect(confirm, &QPushButton::clicked, [&] { ++confirmed; });
    QObject::connect(cancel, &QPushButton::clicked, [&] { ++cancelled; });
    // Qt reads a single ampersand in button text as a shortcut marker, so the title is stored with
    // it doubled to be drawn as written.
    EXPECT_EQ(confirm->text(), "Done && Close");
    testing::pressKey(window, Qt::Key_Return);
    testing::pressKey(window, Qt::Key_Escape);
    // A disabled cancel button must swallow Escape: the count stays at the 1 from the press
    // before.
    cancel->setEnabled(false);
    testing::pressKey(window, Qt::Key_Escape);
    // With no default button set, Return must press nothing, although the confirm button is still
    // enabled and in the window.
    router.setDefaultButton(nullptr);
    testing::pressKey(window, Qt::Key_Return);
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace corvane::host::ui::kit
