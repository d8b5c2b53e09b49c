// The phones' clipboard files reach the user's download folder: the names a clash takes, the
// copies that never replace anything, the download folder the user's settings name, and the real
// corvane-service program taking uploads from a phone paired over QUIC on 127.0.0.1 through the
// library's client exports, with its clipboard switch set through the control socket.
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/crash_at.hpp"
#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/core/clipboard_upload_preparation.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service/clipboard_uploads.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_settings.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/file_uploads.hpp"
#include "corvane/transport/upload_records.hpp"
#include "paired_service.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string sha256OfFile(const fs::path& path) {
    return sha256Hex(asBytes(contentsOf(path)));
}

using TemporaryFolder = testing_support::TemporaryFolder;

TEST(ClipboardFileNames, AClashNumbersTheNameBeforeItsExtension) {
    const struct {
        std::string name;
        int number;
        std::string numbered;
    } cases[] = {
        {"a.txt", 2, "a (2).txt"},
        {"a.txt", 13, "a (13).txt"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {"notes", 3, "notes (3)"},
        {".profile", 2, ".profile (2)"},
        {"a.", 2, "a (2)."},
        {"Résumé.pdf", 2, "Résumé (2).pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numberedName(c.name, c.number), c.numbered) << c.name;
}

class SavedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temporary_.path().empty());
        fs::create_directories(sources());
    }
    fs::path sources() const { return temporary_.path() / "unpacked"; }
    fs::path target() const { return temporary_.path() / "Downloads/Corvane"; }
    ReceivedFile source(const std::string& name, std::string_view contents) {
        const fs::path path = sources() / fmt::format("file-{}", count_++);
        writeText(path, contents);
        return {name, path};
    }
    std::vector<std::string> namesInTarget() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(target()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder temporary_;
    int count_ = 0;
};

TEST_F(SavedFiles, CopiesTakeTheFirstFreeNameAndLeaveWhatStandsThereUntouched) {
    const std::vector<fs::path> first =
        saveReceivedFiles(target(), {source("a.txt", "one"), source("b", "")});
    EXPECT_EQ(first, (std::vector<fs::path>{target() / "a.txt", target() / "b"}));
    EXPECT_EQ(contentsOf(target() / "a.txt"), "one");
    EXPECT_EQ(fs::file_size(target() / "b"), 0u);
    EXPECT_EQ(fs::status(target() / "a.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A link, dangling or not, is a taken name: it and its target stay as they were.
    writeText(temporary_.path() / "elsewhere", "keep");
    fs::create_symlink(temporary_.path() / "elsewhere", target() / "a (2).txt");
    fs::create_symlink(temporary_.path() / "missing", target() / "b (2)");
    const std::vector<fs::path> second =
        saveReceivedFiles(target(), {source("a.txt", "two"), source("b", "x")});
    EXPECT_EQ(second, (std::vector<fs::path>{target() / "a (3).txt", target() / "b (3)"}));
    EXPECT_EQ(contentsOf(target() / "a (3).txt"), "two");
    EXPECT_EQ(contentsOf(temporary_.path() / "elsewhere"), "keep");
    EXPECT_TRUE(fs::is_symlink(target() / "a (2).txt"));
    EXPECT_TRUE(fs::is_symlink(target() / "b (2)"));
    EXPECT_FALSE(fs::exists(temporary_.path() / "missing"));
    EXPECT_EQ(contentsOf(target() / "a.txt"), "one");
}

TEST_F(SavedFiles, AFailedSaveLeavesNoneOfItsFiles) {
    // The second file cannot be read: the first one's copy goes again.
    ReceivedFile gone{"c.txt", sources() / "not-there"};
    EXPECT_THROW(saveReceivedFiles(target(), {source("a.txt", "one"), gone}), files::FileError);
    EXPECT_TRUE(namesInTarget().empty());

    // A link as the unpacked file is not followed.
    fs::create_symlink(sources() / "file-0", sources() / "link");
    EXPECT_THROW(saveReceivedFiles(target(), {ReceivedFile{"d.txt", sources() / "link"}}),
                 files::FileError);
    EXPECT_TRUE(namesInTarget().empty());

    // The folder itself reached through a link, or not a folder: nothing is written there.
    const fs::path other = temporary_.path() / "other";
    fs::create_directories(other);
    fs::remove(target());
    fs::create_symlink(other, target());
    EXPECT_THROW(saveReceivedFiles(target(), {source("a.txt", "one")}), files::FileError);
    EXPECT_TRUE(fs::is_empty(other));
    fs::remove(target());
    writeText(target(), "a file");
    EXPECT_THROW(saveReceivedFiles(target(), {source("a.txt", "one")}), files::FileError);
    EXPECT_EQ(contentsOf(target()), "a file");
}

// A save killed while it copies (the phone's 1 GiB upload cut short), or after its copies are
// flushed and before they get their names: nothing stands under a name a person sees, and the
// retry takes the original names. What the crash left is hidden, and the sweep at start removes
// it and nothing else.
TEST_F(SavedFiles, ASaveCutShortLeavesNoPartialFileAndTheRetryTakesTheOriginalNames) {
    const std::string zeros(3 * 1024 * 1024 + 17, '\0');  // more than one copy chunk
    const std::vector<ReceivedFile> received{source("zeros.bin", zeros), source("a.txt", "one")};
    const auto check = [&](const char* point, testing_support::CrashOutcome outcome,
                           std::vector<std::uintmax_t> leftSizes) {
        SCOPED_TRACE(point);
        if (outcome == testing_support::CrashOutcome::unavailable)
            GTEST_SKIP() << "seccomp filters are unavailable";
        ASSERT_EQ(outcome, testing_support::CrashOutcome::killed) << "the save was not stopped";
        std::vector<std::uintmax_t> sizes;
        for (const std::string& name : namesInTarget()) {
            EXPECT_TRUE(name.starts_with('.')) << name << " is in plain sight";
            sizes.push_back(fs::file_size(target() / name));
        }
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, leftSizes);

        // Another program's hidden temporary and a file of the person's own stay.
        writeText(target() / ".zeros.bin.0123456789ab.tmp", "theirs");
        writeText(target() / "notes.txt", "mine");
        EXPECT_EQ(saveReceivedFiles(target(), received),
                  (std::vector<fs::path>{target() / "zeros.bin", target() / "a.txt"}));
        EXPECT_TRUE(contentsOf(target() / "zeros.bin") == zeros);
        EXPECT_EQ(contentsOf(target() / "a.txt"), "one");
        EXPECT_EQ(removeUnfinishedCopies(target()), leftSizes.size());
        EXPECT_EQ(namesInTarget(), (std::vector<std::string>{".zeros.bin.0123456789ab.tmp", "a.txt",
                                                             "notes.txt", "zeros.bin"}));
        EXPECT_EQ(removeUnfinishedCopies(target()), 0u);
        fs::remove_all(target());
    };
    // Killed at its first write: the first copy was begun, nothing more.
    check("while copying",
          testing_support::crashAt({SYS_write}, [&] { saveReceivedFiles(target(), received); }),
          {0});
    if (IsSkipped() || HasFatalFailure()) return;
    // Killed at its first rename: both copies are whole and flushed, neither has its name.
    check("between copying and naming",
          testing_support::crashAt({SYS_rename, SYS_renameat, SYS_renameat2},
                                   [&] { saveReceivedFiles(target(), received); }),
          {3, zeros.size()});
    // Without a folder there is nothing to sweep.
    EXPECT_EQ(removeUnfinishedCopies(target()), 0u);
}

// The user's download folder as the real xdg-user-dir reads it from the environment and the
// user's "user-dirs.dirs", in a home folder with and without that file; ~/Downloads where the
// tool is missing, prints no absolute path, or prints the home folder only because nothing
// names a download folder.
TEST(DownloadFolder, FollowsTheUserDirectoriesOrFallsBackToDownloads) {
    TemporaryFolder home;
    ASSERT_FALSE(home.path().empty());
    const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR", "PATH"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = ::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.path().c_str(), 1);

    const struct {
        const char* name;
        std::optional<std::string> variable;    // XDG_DOWNLOAD_DIR
        std::optional<std::string> userDirs;    // ~/.config/user-dirs.dirs
        std::optional<std::string> configHome;  // XDG_CONFIG_HOME, below the home folder
        bool toolOnPath;
        fs::path expected;
    } cases[] = {
        {"absolute variable", "/srv/incoming", std::nullopt, std::nullopt, true, "/srv/incoming"},
        {"relative variable", "incoming", std::nullopt, std::nullopt, true,
         home.path() / "Downloads"},
        {"no user-dirs.dirs", std::nullopt, std::nullopt, std::nullopt, true,
         home.path() / "Downloads"},
        {"user-dirs.dirs without a download folder", std::nullopt,
         "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt, true,
         home.path() / "Downloads"},
        {"user-dirs.dirs naming one", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
         std::nullopt, true, home.path() / "Fetched"},
        {"user-dirs.dirs naming the home folder itself", std::nullopt,
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt, true,
         home.path()},
        {"user-dirs.dirs in XDG_CONFIG_HOME", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME\"\n",
         "settings", true, home.path()},
        {"no tool", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", std::nullopt, false,
         home.path() / "Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / ".config");
        fs::remove_all(home.path() / "settings");
        const fs::path config = home.path() / c.configHome.value_or(".config");
        if (c.userDirs) {
            fs::create_directories(config);
            writeText(config / "user-dirs.dirs", *c.userDirs);
        }
        for (const auto& [name, value] :
             {std::pair{"XDG_DOWNLOAD_DIR", c.variable},
              std::pair{"XDG_CONFIG_HOME",
                        c.configHome ? std::optional(config.string()) : std::nullopt}}) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        ::setenv("PATH", c.toolOnPath ? "/usr/bin:/bin" : home.path().c_str(), 1);
        EXPECT_EQ(downloadFolder(), c.expected);
    }

    for (std::size_t index = 0; index < std::size(names); ++index) {
        if (saved[index])
            ::setenv(names[index], saved[index]->c_str(), 1);
        else
            ::unsetenv(names[index]);
    }
}

// What the phone's upload ended in: the Mac's result, or the refusal's code and sentence.
struct Sent {
    std::optional<transport::FileUploadResult> result;
    std::string code;
    std::string error;
};

class ClipboardUploadEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temporary_.path().empty());
        root_ = temporary_.path();
        for (const char* folder : {"home", "run", "phone"})
            fs::create_directories(root_ / folder);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        // The phone's side of the library keeps its records in this test's folder too, not in
        // the real home that tests running beside this one share.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (root_ / "phone" / name).c_str(), 1);
        runner_ = std::thread([this] { io_.run(); });
        preparation_.emplace(io_.get_executor(), root_ / "phone");
    }

    void TearDown() override {
        if (!pin_.empty())
            transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        if (service_) {
            // The upload and clipboard loops end with the service's clean stop.
            service_->sendSignal(SIGTERM);
            const auto ended = service_->waitUntil(std::chrono::steady_clock::now() + 30s);
            EXPECT_TRUE(ended && ended->succeeded());
        }
        preparation_.reset();
        work_.reset();
        io_.stop();
        runner_.join();
    }

    fs::path downloads() const { return root_ / "Received files"; }
    fs::path corvaneFolder() const { return downloads() / receivedFilesFolderName; }

    // Starts the real service on this test's folders, letting this program in on the control
    // socket, and pairs the test phone through its first invitation.
    void startService() {
        std::vector<std::string> environment{"HOME=" + (root_ / "home").string(),
                                             "XDG_DATA_HOME=" + (root_ / "data").string(),
                                             "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                             "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                             "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                             "XDG_DOWNLOAD_DIR=" + downloads().string(),
                                             "PATH=/usr/bin:/bin",
                                             "LANG=C.UTF-8"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = ::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        process::SpawnOptions options;
        options.environment = environment;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::inherit;
        service_.emplace(process::Child::spawn(
            {programs::programPath(programs::Program::service).string(), "--port", "0",
             "--allow-peer", "CorvaneServiceControl", fs::canonical("/proc/self/exe").string()},
            options));
        const std::string url = testing::outputLineStartingWith(*service_, "corvane://");
        ASSERT_FALSE(url.empty());
        pin_ = testing::invitationValue(url, "pin");
        testing::signInThroughClient(
            static_cast<std::uint16_t>(std::stoi(testing::invitationValue(url, "port"))), pin_,
            testing::invitationValue(url, "token"), phone_);
    }

    // The clipboard switch set through the control socket, as the host app sets it.
    void setClipboardSharing(bool enabled) {
        host::CorvaneServiceClient control(
            io_.get_executor(),
            {root_ / "run/corvane/net.halberk.corvane.service.control",
             local_ipc::acceptExecutables({programs::programPath(programs::Program::service)})});
        asio::co_spawn(io_, control.setClipboardSharingEnabled(enabled), asio::use_future).get();
    }

    // The phone's clipboard files prepared as the phone prepares them.
    core::PreparedClipboardUpload prepare(std::vector<core::ClipboardUploadItem> items) {
        return runBlocking(io_.get_executor(), preparation_->prepare(std::move(items)));
    }

    // Asks for a grant for `manifest` and, granted, sends the body at `body`.
    Sent send(const std::string& manifest, const fs::path& body) {
        Sent sent;
        try {
            const std::string authorize = Uuid::random().text();
            transport_bridge::decodeOperation(
                CorvaneBeginFileUploadOperation(authorize.c_str(), "authorize", pin_.c_str()));
            const std::string grant =
                json::encode(transport_bridge::decodeOperation(
                                 CorvaneAuthorizeFileUpload(bytesOf(manifest), lengthOf(manifest),
                                                            pin_.c_str(), authorize.c_str()))
                                 .fileUploadGrant.value());
            const std::string upload = Uuid::random().text();
            transport_bridge::decodeOperation(
                CorvaneBeginFileUploadOperation(upload.c_str(), "upload", pin_.c_str()));
            sent.result = json::decode<transport::FileUploadResult>(json::encode(
                transport_bridge::decodeOperation(
                    CorvaneUploadFile(bytesOf(manifest), lengthOf(manifest), bytesOf(grant),
                                      lengthOf(grant), body.c_str(), pin_.c_str(), upload.c_str()))
                    .fileUploadResult.value()));
        } catch (const transport_bridge::TransportBridgeError& error) {
            sent.code = error.code();
            sent.error = error.message();
        }
        return sent;
    }
    Sent send(const core::PreparedClipboardUpload& prepared) {
        return send(json::encode(prepared.manifest), prepared.body);
    }

    static const std::uint8_t* bytesOf(std::string_view text) {
        return reinterpret_cast<const std::uint8_t*>(text.data());
    }
    static std::int32_t lengthOf(std::string_view text) {
        return static_cast<std::int32_t>(text.size());
    }

    TemporaryFolder temporary_;
    fs::path root_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread runner_;
    std::optional<core::ClipboardUploadPreparation> preparation_;
    std::optional<process::Child> service_;
    std::string pin_;
    transport::test::TestPhone phone_;
};

TEST_F(ClipboardUploadEndToEnd, SharedFilesArriveInTheDownloadFolderNeverOverwritingAnything) {
    // A save cut short before this start left its copy, hidden, in the folder.
    writeText(root_ / "unpacked", "left behind");
    ASSERT_EQ(testing_support::crashAt(
                  {SYS_rename, SYS_renameat, SYS_renameat2},
                  [&] {
                      saveReceivedFiles(corvaneFolder(), {{"a.txt", root_ / "unpacked"}});
                  }),
              testing_support::CrashOutcome::killed);
    ASSERT_EQ(std::distance(fs::directory_iterator(corvaneFolder()), {}), 1);

    ASSERT_NO_FATAL_FAILURE(startService());
    // Off as the service starts: the phone is refused before it sends anything.
    const core::PreparedClipboardUpload early = prepare({{"a.txt", Bytes{'x'}}});
    const Sent refused = send(early);
    EXPECT_EQ(refused.code, transport::uploadCodeUnavailable);
    EXPECT_EQ(refused.error, transport::errFileUploadUnavailable);
    EXPECT_FALSE(fs::exists(corvaneFolder() / "a.txt"));

    setClipboardSharing(true);
    Bytes binary(300 * 1024);
    for (std::size_t index = 0; index < binary.size(); ++index)
        binary[index] = static_cast<std::uint8_t>((index * 7919) >> 3);
    const std::string text = "from the phone\n";
    const std::vector<core::ClipboardUploadItem> items{{"a.txt", Bytes(text.begin(), text.end())},
                                                       {"b.bin", binary}};
    const core::PreparedClipboardUpload first = prepare(items);
    const Sent accepted = send(first);
    ASSERT_TRUE(accepted.result) << accepted.code << ": " << accepted.error;
    EXPECT_TRUE(accepted.result->accepted) << accepted.result->error;
    for (const core::UploadFile& file : first.manifest.files)
        EXPECT_EQ(sha256OfFile(corvaneFolder() / file.name), file.sha256) << file.name;
    // The service removed the leftover as it started: the folder holds what arrived, no more.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(corvaneFolder()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin"}));

    // The same names again take the next free ones; a link planted at one is left as it is.
    writeText(root_ / "elsewhere", "keep");
    fs::create_symlink(root_ / "elsewhere", corvaneFolder() / "b (2).bin");
    const core::PreparedClipboardUpload second = prepare(items);
    const Sent again = send(second);
    ASSERT_TRUE(again.result) << again.code << ": " << again.error;
    EXPECT_TRUE(again.result->accepted) << again.result->error;
    EXPECT_EQ(contentsOf(corvaneFolder() / "a (2).txt"), text);
    EXPECT_EQ(sha256OfFile(corvaneFolder() / "b (3).bin"), second.manifest.files[1].sha256);
    EXPECT_TRUE(fs::is_symlink(corvaneFolder() / "b (2).bin"));
    EXPECT_EQ(contentsOf(root_ / "elsewhere"), "keep");
    EXPECT_EQ(contentsOf(corvaneFolder() / "a.txt"), text);

    // Switched off again, the next upload is refused.
    setClipboardSharing(false);
    const core::PreparedClipboardUpload third = prepare(items);
    EXPECT_EQ(send(third).error, transport::errFileUploadUnavailable);
    EXPECT_FALSE(fs::exists(corvaneFolder() / "a (3).txt"));
}

TEST_F(ClipboardUploadEndToEnd, TheStoredSwitchHoldsFromTheStartAndOnlyClipboardFilesAreTaken) {
    // Clipboard sharing was switched on before this start.
    ServiceSettings settings;
    settings.clipboardSharingRequested = true;
    files::createFolders(root_ / "data/Corvane");
    storeServiceSettings(root_ / "data/Corvane" / serviceSettingsFileName, settings);
    ASSERT_NO_FATAL_FAILURE(startService());

    // A recording has no taker here.
    const std::string hash(64, 'a');
    transport::FileUploadManifest recording;
    recording.id = Uuid::random().text();
    recording.kind = "recording";
    recording.files = {{"screen.mp4", 5000, hash}};
    recording.recording =
        transport::RecordingDescriptor{recording.id, 1700000000, 12.5, 5000, hash, ""};
    recording.gzipBytes = 4000;
    recording.gzipSHA256 = hash;
    ASSERT_TRUE(transport::validUploadManifest(recording));
    const Sent refused = send(json::encode(recording), root_ / "phone/none.gz");
    EXPECT_EQ(refused.code, transport::uploadCodeUnavailable);
    EXPECT_EQ(refused.error, transport::errFileUploadUnavailable);

    // The computer's clipboard text is not shared: the fetch is taken and refused, not left
    // unanswered ("busy").
    try {
        transport_bridge::decodeOperation(CorvaneFetchClipboard(pin_.c_str()));
        ADD_FAILURE() << "the fetch was answered";
    } catch (const transport_bridge::TransportBridgeError& error) {
        EXPECT_EQ(error.message(), "clipboard transfer is unavailable");
    }

    // A download folder that cannot take the files refuses the upload with its reason; the
    // phone may send it again once it can.
    fs::create_directories(downloads());
    writeText(corvaneFolder(), "not a folder");
    const core::PreparedClipboardUpload files = prepare({{"a.txt", Bytes{'1', '2'}}});
    const Sent failed = send(files);
    ASSERT_TRUE(failed.result) << failed.code << ": " << failed.error;
    EXPECT_FALSE(failed.result->accepted);
    EXPECT_EQ(failed.result->error, clipboardFilesNotSavedSentence);
    EXPECT_EQ(contentsOf(corvaneFolder()), "not a folder");
    fs::remove(corvaneFolder());
    const Sent retried = send(files);
    ASSERT_TRUE(retried.result) << retried.code << ": " << retried.error;
    EXPECT_TRUE(retried.result->accepted) << retried.result->error;
    EXPECT_EQ(contentsOf(corvaneFolder() / "a.txt"), "12");
}

}  // namespace
}  // namespace corvane::service
