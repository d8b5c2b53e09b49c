// The window on a real X server: the test runs this program again under xvfb-run, on the xcb
// platform, where the copied command is read back by xclip from the clipboard this process owns
// and the pairing sheet over the window is captured from the screen by ImageMagick's import.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMainWindow>
#include <QProcess>
#include <QWindow>
#include <filesystem>

#include "corvane/platform/process.hpp"
#include "kit/clipboard.hpp"
#include "setup/pairing_invitation_view.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;

bool onXServer() {
    return !qgetenv("CORVANE_UI_TESTS_DISPLAY").isEmpty();
}

// Runs `program` while this process keeps serving its windows and selections; the deadline is
// only a safety net.
QByteArray runServing(const QString& program, const QStringList& arguments) {
    QProcess child;
    child.start(program, arguments);
    const QDeadlineTimer deadline(30'000);
    while (child.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        child.waitForFinished(20);
    }
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    return child.readAllStandardOutput();
}

TEST(SetupXServerDisplay, XclipReadsTheCopiedCommand) {
    if (!onXServer()) GTEST_SKIP() << "runs under xvfb-run, started by SetupOnXvfb";
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::green);
    QGuiApplication::clipboard()->setImage(image);
    kit::replaceClipboardWithPlainText(QStringLiteral("sudo apt-get install tmux"));
    EXPECT_EQ(runServing("xclip", {"-o", "-selection", "clipboard"}), "sudo apt-get install tmux");
    EXPECT_EQ(runServing("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"})
                  .split('\n')
                  .contains("image/png"),
              false);
}

TEST(SetupXServerDisplay, TheSheetShowsOverTheWindowOnScreen) {
    if (!onXServer()) GTEST_SKIP() << "runs under xvfb-run, started by SetupOnXvfb";
    const std::string url =
        "corvane://pair?version=1&host=192.168.1.20&port=47815&pin="
        "PinFixture0123456789-_abcdefghijklmnopqrstu&token=TokenFixture9876543210_-"
        "ABCDEFGHIJKLMNOPQRS";
    ManualClock clock;
    qt::GuiContext gui(clock);
    QMainWindow window;
    window.setWindowTitle("Corvane");
    window.resize(720, 640);
    window.move(0, 0);
    window.show();
    PairingSheet sheet(window, gui, {}, nullptr);
    PairingSheetSpec spec;
    spec.heading = "Add iPhone";
    spec.code = PairingCodeState::image;
    spec.cancelTitle = "Cancel Invitation";
    sheet.apply(spec, pairingQrCode(url));
    sheet.open();
    QDeadlineTimer exposed(10'000);
    while (!(sheet.windowHandle() && sheet.windowHandle()->isExposed()) && !exposed.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    testing::drainEvents();

    const std::filesystem::path shot = std::filesystem::temp_directory_path() /
                                       ("corvane-ui-screen-" + std::to_string(::getpid()) + ".png");
    runServing("import", {"-window", "root", QString::fromStdString(shot.string())});
    QImage screen(QString::fromStdString(shot.string()));
    EXPECT_FALSE(screen.isNull());
    screen.save(QStringLiteral(CORVANE_UI_SCREENSHOTS "/x-server-sheet-over-window.png"));
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    const process::RunResult decoded =
        process::run({"zbarimg", "--raw", "-q", shot.string()}, options);
    std::filesystem::remove(shot);
    EXPECT_EQ(decoded.output, url + "\n");
}

// Runs the two tests above on a server of their own.
TEST(SetupOnXvfb, RunsTheXServerTests) {
    if (onXServer()) GTEST_SKIP() << "already on the X server";
    process::RunOptions options;
    options.searchPath = true;
    // On xcb, Qt keeps its session-bus connection in libdbus for the process's life, which the
    // sanitizer's exit-time leak scan reports; that run does without the scan and keeps every
    // other check.
    options.environment =
        process::withVariables(process::currentEnvironment(),
                               {"CORVANE_UI_TESTS_DISPLAY=1", "LSAN_OPTIONS=detect_leaks=0"});
    options.timeout = 120'000ms;
    const process::RunResult result =
        process::run({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", CORVANE_UI_TEST_PROGRAM,
                      "--gtest_filter=SetupXServerDisplay.*"},
                     options);
    EXPECT_TRUE(result.status.succeeded()) << result.output << result.errorOutput;
    EXPECT_NE(result.output.find("[  PASSED  ] 2 tests"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace corvane::host::ui
