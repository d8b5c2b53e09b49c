// termloom-view [--gpu] [PROGRAM ARGS...]: a window with a terminal running PROGRAM (a path, or
// a name looked up on PATH), by default the user's shell. It closes when the program ends and
// exits with the program's exit code (128 + the signal for a program a signal ended).
// --gpu draws through the GPU renderer, or says why it cannot and draws without.
// Closing the window, SIGTERM and SIGHUP end it as a terminal ends: the program's terminal is
// hung up, and what still runs after a grace is killed; then it exits with 0 for a close, 128 +
// the signal for a signal.
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/local_process_view.hpp"

namespace {

using corvane::termloom::view::LocalProcessTerminalView;

struct Window final : corvane::termloom::view::LocalProcessTerminalViewDelegate {
    void setTerminalTitle(LocalProcessTerminalView& view, std::string_view title) override {
        view.setWindowTitle(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
    }
    void processTerminated(LocalProcessTerminalView&,
                           std::optional<std::int32_t> waitStatus) override {
        int code = 1;
        if (waitStatus && WIFEXITED(*waitStatus)) code = WEXITSTATUS(*waitStatus);
        if (waitStatus && WIFSIGNALED(*waitStatus)) code = 128 + WTERMSIG(*waitStatus);
        QApplication::exit(code);
    }
};

std::string userShell() {
    if (const char* shell = std::getenv("SHELL"); shell != nullptr && *shell != '\0') return shell;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_shell) {
        return entry->pw_shell;
    }
    return "/bin/sh";
}

// SIGTERM and SIGHUP, blocked in every thread (before the first starts) and read from a
// descriptor on the GUI thread, close the window there.
const sigset_t& endSignals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGHUP);
        return s;
    }();
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    pthread_sigmask(SIG_BLOCK, &endSignals(), nullptr);
    const int endSignalsRead = ::signalfd(-1, &endSignals(), SFD_CLOEXEC | SFD_NONBLOCK);
    QApplication application(argc, argv);
    bool gpu = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (command.empty() && argument == "--gpu") {
            gpu = true;
        } else {
            command.push_back(argument);
        }
    }
    if (command.empty()) command.push_back(userShell());
    std::string program = command.front();
    if (program.find('/') == std::string::npos) {
        const QString found = QStandardPaths::findExecutable(QString::fromStdString(program));
        if (found.isEmpty()) {
            std::fprintf(stderr, "termloom-view: %s: command not found\n", program.c_str());
            return 127;
        }
        program = found.toStdString();
    }

    corvane::qt::GuiContext gui;
    auto scheduler = std::make_shared<corvane::termloom::ExecutorScheduler>(gui.get_executor());
    LocalProcessTerminalView view(corvane::termloom::view::FontSet::match("monospace", 12),
                                  scheduler);
    auto window = std::make_shared<Window>();
    view.setProcessDelegate(window);
    view.setWindowTitle("termloom-view");
    const QSizeF cell = view.cellDimension();
    view.resize(static_cast<int>(std::ceil(cell.width() * 80)),
                static_cast<int>(std::ceil(cell.height() * 24)));
    view.show();
    view.setFocus();
    if (gpu) {
        try {
            view.setUseMetal(true);
        } catch (const corvane::termloom::view::MetalError& error) {
            std::fprintf(stderr, "termloom-view: drawing without the GPU: %s\n", error.what());
        }
    }
    std::unique_ptr<QSocketNotifier> signalled;
    if (endSignalsRead >= 0) {
        signalled = std::make_unique<QSocketNotifier>(endSignalsRead, QSocketNotifier::Read);
        QObject::connect(signalled.get(), &QSocketNotifier::activated, [&view, endSignalsRead] {
            signalfd_siginfo received{};
            if (::read(endSignalsRead, &received, sizeof received) != sizeof received) return;
            view.close();
            QApplication::exit(128 + static_cast<int>(received.ssi_signo));
        });
    }
    std::error_code ignored;
    view.startProcess(program, std::vector<std::string>(command.begin() + 1, command.end()),
                      std::nullopt, command.front(), std::filesystem::current_path(ignored));
    return application.exec();
}
