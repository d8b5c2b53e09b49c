// The installed app on a real X server: the build installed into a home folder of the test's own
// as `make app` installs it, the real service started by the direct-start backend, and the
// installed bin/corvane on Xvfb, found by xdotool, captured by ImageMagick, and driven by xdotool
// keys to save a todo into the service's list file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/host/login_item.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class AppOnXvfbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "import", "convert"})
            if (!process::run({"sh", "-c", std::string("command -v ") + tool}, searching())
                     .status.succeeded())
                GTEST_SKIP() << tool << " is not installed";
        char name[] = "/tmp/corvane-app-xvfb-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        home = root / "home";
        fs::create_directories(home);
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        environment = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                       "XDG_DATA_HOME=" + (home / ".local/share").string(),
                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                       "XDG_CACHE_HOME=" + (home / ".cache").string()};
        for (const char* variable : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(variable))
                environment.push_back(std::string(variable) + "=" + value);

        // Installed as `make app` installs it.
        prefix = programs::userInstallFolder(home);
        process::RunOptions install = searching();
        install.timeout = 300'000ms;
        const process::RunResult installed = process::run(
            {"cmake", "--install", programs::installPrefix().string(), "--prefix", prefix.string()},
            install);
        ASSERT_TRUE(installed.status.succeeded()) << installed.errorOutput;

        // An X server of its own, on a display number it picks.
        process::SpawnOptions xvfb;
        xvfb.environment = environment;
        xvfb.output = process::Stream::pipe;
        xvfb.searchPath = true;
        server = std::make_unique<process::Child>(process::Child::spawn(
            {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, xvfb));
        std::string number;
        char byte = 0;
        while (::read(server->output().get(), &byte, 1) == 1 && byte != '\n')
            number += byte;
        ASSERT_FALSE(number.empty());
        environment.push_back("DISPLAY=:" + number);
    }

    void TearDown() override {
        app.reset();
        server.reset();
        // The service started detached: it ends with its lock's holder.
        const fs::path lock = home / ".local/share/Corvane/host-identity.lock";
        for (int round = 0; round < 100 && !root.empty(); ++round) {
            const auto holder = files::lockHolder(lock);
            if (!holder) break;
            ::kill(*holder, SIGKILL);
            std::this_thread::sleep_for(20ms);
        }
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }

    process::RunOptions searching() const {
        process::RunOptions options;
        options.searchPath = true;
        options.environment = environment.empty() ? process::currentEnvironment() : environment;
        return options;
    }
    process::RunResult tool(std::vector<std::string> arguments) {
        return process::run(arguments, searching());
    }
    // Polls `done` every 100 ms; two minutes only as a safety net.
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    std::string windowNamed(const std::string& name) {
        const process::RunResult found =
            tool({"xdotool", "search", "--onlyvisible", "--name", name});
        if (!found.status.succeeded() || found.output.empty()) return {};
        return found.output.substr(0, found.output.find('\n'));
    }

    fs::path root;
    fs::path home;
    fs::path prefix;
    std::vector<std::string> environment;
    std::unique_ptr<process::Child> server;
    std::unique_ptr<process::Child> app;
};

TEST_F(AppOnXvfbTest, TheInstalledAppShowsItsWindowAndSavesATodoIntoTheServicesList) {
    // The real service, started by the direct-start backend, as turning remote access on does.
    const fs::path dataFolder = home / ".local/share/Corvane";
    {
        asio::io_context io;
        std::unique_ptr<user_service::UserService> service = user_service::directStartUserService(
            serviceDefinition(prefix, home, dataFolder, {"--port", "0"}),
            {home, home / ".config", environment});
        auto registered = asio::co_spawn(io, service->registerService(), asio::use_future);
        io.run();
        registered.get();
    }
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(root / "run/corvane/net.halberk.corvane.service.control"); }));

    process::SpawnOptions options;
    options.environment = environment;
    options.environment.push_back("QT_QPA_PLATFORM=xcb");
    app = std::make_unique<process::Child>(process::Child::spawn(
        {programs::programPath(programs::Program::app, prefix).string()}, options));
    std::string main;
    ASSERT_TRUE(eventually([&] { return !(main = windowNamed("^Corvane$")).empty(); }));

    // An installed copy writes its desktop entry, naming its own program.
    const fs::path entry = home / ".local/share/applications/net.halberk.corvane.host.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
    EXPECT_NE(fileText(entry).find((prefix / "bin/corvane").string()), std::string::npos);

    // The screen shows the window: more than the server's plain background.
    const fs::path shot = root / "screen.png";
    ASSERT_TRUE(eventually([&] {
        if (!tool({"import", "-window", "root", shot.string()}).status.succeeded()) return false;
        const process::RunResult colours =
            tool({"convert", shot.string(), "-format", "%k", "info:"});
        return colours.status.succeeded() && std::stoi(colours.output) > 16;
    }));
    fs::create_directories(CORVANE_UI_SCREENSHOTS_FOLDER);
    fs::copy_file(shot, fs::path(CORVANE_UI_SCREENSHOTS_FOLDER) / "app-on-xvfb.png",
                  fs::copy_options::overwrite_existing);

    // "Add Todo…" by its shortcut, the text typed, saved with Ctrl+Return (keys go through the
    // XTEST extension to the focused window, as a keyboard's would).
    ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", main}).status.succeeded());
    ASSERT_TRUE(tool({"xdotool", "key", "ctrl+shift+n"}).status.succeeded());
    std::string addTodo;
    ASSERT_TRUE(eventually([&] { return !(addTodo = windowNamed("^Add Todo$")).empty(); }));
    // This build has no update feed, so its first launch asked nothing about automatic updates.
    EXPECT_TRUE(windowNamed("^Automatically update Corvane\\?$").empty());
    ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", addTodo}).status.succeeded());
    ASSERT_TRUE(tool({"xdotool", "type", "--delay", "20", "buy milk"}).status.succeeded());
    ASSERT_TRUE(tool({"xdotool", "key", "ctrl+Return"}).status.succeeded());
    const fs::path list = dataFolder / "Todos/todos.json";
    EXPECT_TRUE(eventually([&] { return fileText(list).find("buy milk") != std::string::npos; }))
        << fileText(list);
}

}  // namespace
}  // namespace corvane::host::ui
