// The workspace against a recording `xdg-open` stub: a real child found through the PATH of the
// workspace's environment, which writes each argument on a line of its own.
#include "corvane/platform/workspace.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/process.hpp"

#if __has_include(<systemd/sd-bus.h>)
#include <systemd/sd-bus.h>
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a temporary folder of its own: the stub goes in bin/xdg-open and its record in
// argv, so runs within one test share a record and different tests do not.
class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, which is why it gets a mutable string and why
        // the folder is taken from that string afterwards.
        std::string pattern = (fs::temp_directory_path() / "corvane-workspace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        fs::create_directory(folder_ / "bin");
    }
    void TearDown() override { fs::remove_all(folder_); }

    // An opener that records its arguments and exits with `exitCode`.
    void installOpener(int exitCode) {
        // The shell's printf reuses its format for each argument, giving one line apiece. The
        // record is opened for appending, so it survives a second installOpener in the same test
        // and counts add up over runs.
        writeOpener("printf '%s\\n' \"$@\" >> '" + record().string() + "'\nexit " +
                    std::to_string(exitCode) + "\n");
    }
    void writeOpener(const std::string& body) {
        const fs::path opener = folder_ / "bin" / "xdg-open";
        // Replaces any earlier stub. The temporary stream closes at the end of the statement, so
        // the script is complete on disk before anything can run it.
        std::ofstream(opener) << "#!/bin/sh\n" << body;
        fs::permissions(opener, fs::perms::owner_all);
    }
    // A workspace with no session bus whose PATH holds only the stub's folder and /bin.
    Workspace workspace(std::chrono::milliseconds limit = 10s) const {
        Workspace::Options options;
        // The stub's folder comes ahead of the system ones, so an installed xdg-open does not win
        // over the stub. The relative entry in front must not keep the search from reaching it.
        options.environment = {"PATH=relative:" + (folder_ / "bin").string() + ":/usr/bin:/bin"};
        options.openLimit = limit;
        return Workspace(options);
    }
    fs::path record() const { return folder_ / "argv"; }
    // Every argument the opener was run with, across its runs; empty when it never ran.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        // Without a record file the stream fails to open, the loop does not run and the result is
        // empty.
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path folder_;
};

TEST_F(WorkspaceTest, OpenURLHandsTheAddressOverAsOneArgumentAndReportsTheExit) {
    installOpener(0);
    // The space, semicolon and $(x) would be split or expanded by a shell; a single unchanged line
    // in the record shows that none interpreted them.
    const std::string address = "x-apple.systempreferences:com.apple.preference.security?a b;$(x)";
    EXPECT_TRUE(workspace().openURL(address));
    EXPECT_EQ(recorded(), std::vector<std::string>{address});

    installOpener(4);
    EXPECT_FALSE(workspace().openURL("https://example.org/"));
    // One line from the first stub and one from the second: the opener did run, and false came
    // from its exit status 4.
    EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(WorkspaceTest, OpenURLRefusesAddressesAHandlerMustNotSeeWithoutRunningIt) {
    installOpener(0);
    const std::string refused[] = {
        "", "--help", "https://example.org/\nsecond", "https://example.org/\x7f",
        "https://example.org/" + std::string(Workspace::maxURLBytes, 'a')};
    for (const std::string& address : refused)
        EXPECT_FALSE(workspace().openURL(address)) << address;
    // Checked before the accepted address below, which adds a line to the record.
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(workspace().openURL("https://example.org/" +
                                    std::string(Workspace::maxURLBytes - 20, 'a')));
}

TEST_F(WorkspaceTest, OpenURLFailsWithoutAnOpenerAndWhenTheOpenerOverrunsItsLimit) {
    EXPECT_FALSE(workspace().openURL("https://example.org/"));
    // With exec, sleep takes over the shell's own process, so the process that was started is the
    // one outlasting the 100 ms limit.
    writeOpener("exec sleep 600\n");
    EXPECT_FALSE(workspace(100ms).openURL("https://example.org/"));
}

TEST_F(WorkspaceTest, RevealWithoutASessionBusOpensTheFolderHoldingThePath) {
    installOpener(0);
    // The item is never created on disk; the fallback needs only its parent path, whose space must
    // arrive inside one argument.
    const fs::path item = folder_ / "a folder" / "Corvane Service";
    EXPECT_TRUE(workspace().reveal(item));
    EXPECT_EQ(recorded(), std::vector<std::string>{(folder_ / "a folder").string()});

    installOpener(1);
    EXPECT_FALSE(workspace().reveal(item));
}

#if __has_include(<systemd/sd-bus.h>)
// A session bus of the test's own (dbus-daemon with its own configuration, so that no file
// manager is started by activation) and, when asked for, a file manager on it that records the
// items it is asked to show.
class PrivateSessionBus {
  public:
    explicit PrivateSessionBus(const fs::path& folder) {
        const fs::path config = folder / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                              << (folder / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        process::SpawnOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        options.output = process::Stream::pipe;
        // Spawned only after the configuration has been written and closed, since the daemon reads
        // it on starting. The address goes to descriptor 1, which is the pipe read below.
        daemon_.emplace(
            process::Child::spawn({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                   "--config-file=" + config.string()},
                                  options));
        char c = 0;
        // Reads up to the newline and no further, because the daemon keeps running and the pipe
        // would not reach its end. If the daemon exits early the read returns 0 and the address
        // stays empty, which the test checks before using it.
        while (::read(daemon_->output().get(), &c, 1) == 1 && c != '\n')
            address_.push_back(c);
    }
    ~PrivateSessionBus() {
        // The flag must be set before the join, or the loop in serve would not end. Joining here
        // also keeps the thread from touching members that are already destroyed. Without
        // startFileManager there is no thread to join.
        stop_ = true;
        if (server_.joinable()) server_.join();
    }

    const std::string& address() const { return address_; }

    // Starts the file manager; returns once it owns its name.
    void startFileManager() {
        std::promise<bool> owned;
        std::future<bool> ready = owned.get_future();
        // The promise moves into the thread, and the lambda is mutable because serve takes it by
        // non-const reference.
        server_ = std::thread([this, owned = std::move(owned)]() mutable { serve(owned); });
        ASSERT_TRUE(ready.get());
    }
    std::vector<std::string> shown() {
        // Returns a copy made under the lock, since showItems appends on the server thread.
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    // Runs on the server thread, inside sd_bus_process. Only the array of URIs is read; the string
    // that follows it in the signature is left alone. The items are stored before the reply goes
    // out, so a caller that has its reply finds them in shown().
    static int showItems(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<PrivateSessionBus*>(userdata);
        char** uris = nullptr;
        if (sd_bus_message_read_strv(message, &uris) < 0) return -EINVAL;
        {
            std::lock_guard lock(self->mutex_);
            for (char** uri = uris; uri && *uri; ++uri) {
                self->shown_.emplace_back(*uri);
                // sd_bus_message_read_strv hands over both the strings and the array holding them,
                // so each string is freed here and the array after the loop.
                std::free(*uri);
            }
        }
        std::free(uris);
        return sd_bus_reply_method_return(message, "");
    }

    // The connection is made, used and closed on this one thread, as sd-bus connections are not
    // meant to be shared between threads.
    void serve(std::promise<bool>& owned) {
        // Static because sd-bus keeps a pointer to the table for as long as the object is
        // registered. "ass" stands for an array of strings followed by one string.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("ShowItems", "ass", "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        sd_bus* bus = nullptr;
        // Each step runs only if the one before succeeded. The address and the client mode have to
        // be set before the start, and the name is requested last, so that whoever sees the name
        // owned finds the object already in place.
        bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                  sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", vtable, this) >= 0 &&
                  sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0) >= 0;
        // Set on failure too; otherwise startFileManager would wait forever.
        owned.set_value(ok);
        while (ok && !stop_) {
            // A positive result means something was handled and more may be queued, so the loop
            // goes round again without waiting. At zero it sleeps for up to 50,000 microseconds,
            // which bounds the destructor's wait on an idle bus to about 50 ms.
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) break;
            if (processed == 0) sd_bus_wait(bus, 50'000);  // wakes to look at `stop_`
        }
        sd_bus_flush_close_unref(bus);
    }

    // Declared first and so destroyed last, after the destructor has joined the thread that talks
    // to the daemon.
    std::optional<process::Child> daemon_;
    std::string address_;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

TEST_F(WorkspaceTest, RevealAsksTheFileManagerOnTheSessionBusAndOpensTheFolderWhenNoneAnswers) {
    installOpener(0);
    const fs::path item = folder_ / "a folder" / "Corvane Service";
    PrivateSessionBus bus(folder_);
    ASSERT_FALSE(bus.address().empty());
    Workspace::Options options;
    options.environment = {"PATH=" + (folder_ / "bin").string() + ":/usr/bin:/bin",
                           "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    const Workspace onBus(options);

    EXPECT_TRUE(onBus.reveal(item));  // nobody owns the file manager's name yet
    EXPECT_EQ(recorded(), std::vector<std::string>{(folder_ / "a folder").string()});

    bus.startFileManager();
    EXPECT_TRUE(onBus.reveal(item));
    // Spaces become %20 while the slashes stay. The temporary folder's path is compared as it is,
    // so it must hold no character that needs escaping.
    EXPECT_EQ(bus.shown(), std::vector<std::string>{"file://" + folder_.string() +
                                                    "/a%20folder/Corvane%20Service"});
    // Still the single line from the first reveal: once the file manager answered, the opener was
    // not run again.
    EXPECT_EQ(recorded().size(), 1u);
}
#endif

}  // namespace
}  // namespace corvane
