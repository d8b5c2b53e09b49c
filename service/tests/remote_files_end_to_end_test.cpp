// The phone's file browser end to end: the service with its remote file store, the phone's session
// through the bridge and the library's exports, the files in the test's temporary folder.
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane/core/remote_file_records.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/transport-bridge/response.hpp"
#include "corvane/transport/remote_files.hpp"
#include "paired_service.hpp"

namespace corvane::service::testing {
namespace {

using core::RemoteFileCommand;
using core::RemoteFileReply;
using Action = RemoteFileCommand::Action;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RemoteFilesEndToEnd : public PairedService {
  protected:
    RemoteFileReply send(RemoteFileCommand command) {
        return onController(transport_bridge::TransportController::shared().remoteFileCommand(
            std::move(command), pin_));
    }
    RemoteFileCommand withID(Action action, const std::filesystem::path& path) {
        return RemoteFileCommand(action, path.string(), Uuid::random().text());
    }
    // Moves a granted body through the library's export on an upload operation.
    std::string transfer(const core::RemoteFileGrant& grant, const std::filesystem::path& local) {
        const std::string operation = Uuid::random().text();
        transport_bridge::decodeOperation(
            CorvaneBeginFileUploadOperation(operation.c_str(), "upload", pin_.c_str()));
        const std::string encoded = json::encode(grant);
        try {
            transport_bridge::decodeOperation(
                CorvaneTransferRemoteFile(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                          static_cast<std::int32_t>(encoded.size()), local.c_str(),
                                          pin_.c_str(), operation.c_str()));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    // Prepares saving `draft` (written to a local file `local`) over `file` as `info` described
    // it, under the operation id `id`.
    RemoteFileReply prepareSave(const std::filesystem::path& file,
                                const core::RemoteFileEntry& info, const std::string& draft,
                                const std::string& id) {
        RemoteFileCommand save(Action::prepareSave, file.string(), id);
        save.expectedRevision = info.revision;
        save.resolvedPath = info.resolvedPath;
        save.bytes = static_cast<std::int64_t>(draft.size());
        save.sha256 = sha256Hex(asBytes(draft));
        return send(save);
    }

    // Stops the service and starts it again on the same folders; the phone signs in again.
    void restartService() {
        using namespace std::chrono_literals;
        transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        stop_.cancel();
        runner_.join();
        host_.reset();
        stop_ = withCancel(Context::background());
        HostServiceOptions options;
        options.todos = todos_;
        host_ = std::make_unique<HostService>(defaultIdentityPath(), 0, std::move(options));
        auto reopened = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        runner_ = std::thread([this, reopened, once] {
            host_->run(stop_.context, [&](std::string_view, std::string_view) {
                std::call_once(*once, [&] { reopened->set_value(); });
            });
        });
        ASSERT_EQ(reopened->get_future().wait_for(60s), std::future_status::ready);
        signInThroughClient(host_->port(), pin_, "", phone_);
    }
};

TEST_F(RemoteFilesEndToEnd, BrowseDownloadEditAndTrash) {
    const std::filesystem::path file = work() / "notes.txt";
    std::ofstream(file, std::ios::binary) << "first line\n";

    // Browsing and describing, with the digest sha256sum computes.
    RemoteFileCommand list(Action::list, work().string());
    const RemoteFileReply listed = send(list);
    ASSERT_TRUE(listed.accepted) << listed.error.value_or("");
    ASSERT_TRUE(listed.entries);
    ASSERT_EQ(listed.entries->size(), 1u);
    EXPECT_EQ(listed.entries->at(0).name, "notes.txt");
    const RemoteFileReply info = send(RemoteFileCommand(Action::info, file.string()));
    ASSERT_TRUE(info.accepted && info.entry && info.entry->sha256);
    process::RunOptions options;
    const std::string summed = process::run({"/usr/bin/sha256sum", file.string()}, options).output;
    EXPECT_EQ(*info.entry->sha256, summed.substr(0, 64));
    EXPECT_FALSE(info.transferPath);

    // A download: the grant's body becomes the local copy.
    const RemoteFileReply download = send(withID(Action::download, file));
    ASSERT_TRUE(download.accepted && download.grant) << download.error.value_or("");
    EXPECT_FALSE(download.transferPath);
    const std::filesystem::path copy = work() / "copy.txt";
    EXPECT_EQ(transfer(*download.grant, copy), "");
    EXPECT_EQ(readFile(copy), "first line\n");

    // An edit: prepared, its draft uploaded, committed.
    const std::string draft = "first line\nsecond line\n";
    const std::filesystem::path local = work() / "draft.txt";
    std::ofstream(local, std::ios::binary) << draft;
    auto prepare = [&](const std::string& id) { return prepareSave(file, *info.entry, draft, id); };
    const std::string saveID = Uuid::random().text();
    const RemoteFileReply prepared = prepare(saveID);
    ASSERT_TRUE(prepared.accepted && prepared.grant) << prepared.error.value_or("");
    EXPECT_TRUE(prepared.grant->upload);
    EXPECT_EQ(transfer(*prepared.grant, local), "");
    const RemoteFileReply committed = send(RemoteFileCommand(Action::commit, std::nullopt, saveID));
    ASSERT_TRUE(committed.accepted) << committed.error.value_or("");
    EXPECT_EQ(committed.state, "saved");
    EXPECT_EQ(readFile(file), draft);

    // An edit based on what the Mac file was before: the conflict, the file untouched.
    const RemoteFileReply stale = prepare(Uuid::random().text());
    EXPECT_FALSE(stale.accepted);
    EXPECT_EQ(stale.code, "conflict");
    EXPECT_EQ(stale.error,
              "This file changed on the computer. Review both versions before saving.");
    EXPECT_EQ(readFile(file), draft);

    // Into the Trash, as the desktop's trash lists it.
    const RemoteFileReply trashed = send(withID(Action::trash, copy));
    ASSERT_TRUE(trashed.accepted) << trashed.error.value_or("");
    EXPECT_FALSE(std::filesystem::exists(copy));
    process::RunOptions trashOptions;
    trashOptions.environment = {"PATH=/usr/bin:/bin",
                                "XDG_DATA_HOME=" + std::string(::getenv("XDG_DATA_HOME"))};
    EXPECT_NE(process::run({"/usr/bin/trash-list"}, trashOptions).output.find(copy.string()),
              std::string::npos);

    // Terminals and Files off: the fixed refusal.
    host_->setTerminalsEnabled(false);
    const RemoteFileReply off = send(RemoteFileCommand(Action::list, work().string()));
    EXPECT_FALSE(off.accepted);
    EXPECT_EQ(
        off.error,
        "Terminals and Files are off on the computer. Turn them on in Corvane on the computer.");
}

TEST_F(RemoteFilesEndToEnd, AReceiptAfterARestartAnswersFromTheStoredOperation) {
    const std::filesystem::path file = work() / "plan.txt";
    std::ofstream(file, std::ios::binary) << "v1\n";
    const RemoteFileReply info = send(RemoteFileCommand(Action::info, file.string()));
    ASSERT_TRUE(info.accepted && info.entry) << info.error.value_or("");
    const std::string draft = "v2\n";
    const std::filesystem::path local = work() / "plan-draft.txt";
    std::ofstream(local, std::ios::binary) << draft;
    const std::string saveID = Uuid::random().text();
    const RemoteFileReply prepared = prepareSave(file, *info.entry, draft, saveID);
    ASSERT_TRUE(prepared.accepted && prepared.grant) << prepared.error.value_or("");
    ASSERT_EQ(transfer(*prepared.grant, local), "");
    ASSERT_EQ(send(RemoteFileCommand(Action::commit, std::nullopt, saveID)).state, "saved");

    restartService();
    const RemoteFileReply receipt = send(RemoteFileCommand(Action::receipt, std::nullopt, saveID));
    ASSERT_TRUE(receipt.accepted) << receipt.error.value_or("");
    EXPECT_EQ(receipt.state, "saved");
    EXPECT_EQ(readFile(file), draft);
    // Another id has no stored operation to answer from.
    EXPECT_FALSE(
        send(RemoteFileCommand(Action::receipt, std::nullopt, Uuid::random().text())).accepted);
}

// A long download stopped through its task ends as the cancellation and keeps what it fetched;
// the next call continues from there rather than from the start: a byte changed in the part
// already fetched is not fetched again, so that call fails the digest and empties the copy, and the
// one after it fetches the whole file.
TEST_F(RemoteFilesEndToEnd, AStoppedDownloadIsCancelledAndTheNextCallContinuesIt) {
    using namespace std::chrono_literals;
    const std::filesystem::path file = work() / "large.bin";
    constexpr std::uintmax_t size = 128u << 20;
    {
        const Bytes random = randomBytes(1 << 20);
        std::string block(random.begin(), random.end());
        std::ofstream out(file, std::ios::binary);
        for (std::uintmax_t written = 0; written < size; written += block.size()) {
            block[0] = static_cast<char>(written >> 20);  // no two blocks alike
            out << block;
        }
    }
    const RemoteFileReply download = send(withID(Action::download, file));
    ASSERT_TRUE(download.accepted && download.grant) << download.error.value_or("");
    const std::filesystem::path local = work() / "large.local";

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&]() -> std::string {
        try {
            onController(transport_bridge::TransportController::shared().transferRemoteFile(
                *download.grant, local, pin_, stop.get_token()));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    });
    // Stopped once a first MiB has arrived (a missing file counts as empty).
    auto fetchedSoFar = [&] {
        std::error_code missing;
        const std::uintmax_t bytes = std::filesystem::file_size(local, missing);
        return missing ? 0 : bytes;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (stopped.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline && fetchedSoFar() < (1u << 20)) {
    }
    stop.request_stop();
    ASSERT_EQ(stopped.get(), transport_bridge::TransportCancellation().what());
    const std::uintmax_t fetched = std::filesystem::file_size(local);
    EXPECT_GT(fetched, 0u);
    ASSERT_LT(fetched, size);

    {
        std::fstream partial(local, std::ios::binary | std::ios::in | std::ios::out);
        partial.seekp(0);
        partial.put(static_cast<char>(readFile(file)[0] ^ 0x5a));
    }
    EXPECT_EQ(transfer(*download.grant, local), transport::errDocumentChecksumMismatch);
    EXPECT_EQ(std::filesystem::file_size(local), 0u);
    EXPECT_EQ(transfer(*download.grant, local), "");
    EXPECT_EQ(sha256Hex(asBytes(readFile(local))), download.grant->sha256);
}

// A service stopped while a download is held on the files' thread past the stop's limit abandons
// the terminals' work, and the download, once it ends, resumes its caller on a context that is
// still there: the files' thread ends before the terminals' context goes.
TEST_F(RemoteFilesEndToEnd, AStopThatAbandonsADownloadUnderWayOutlivesIt) {
    using namespace std::chrono_literals;
    const std::filesystem::path file = work() / "held.txt";
    std::ofstream(file, std::ios::binary) << "held\n";
    const std::filesystem::path hold = folder_ / "hold-download";
    std::ofstream(hold).put('x');
    ::setenv("CORVANE_TEST_HOLD_DOWNLOAD", hold.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("CORVANE_TEST_HOLD_DOWNLOAD"); }
    } unset;
    auto download = std::async(std::launch::async, [&]() -> std::string {
        try {
            send(withID(Action::download, file));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    });
    std::filesystem::path held = hold;
    held += ".held";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(held) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(held));

    transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
    pin_.clear();
    download.get();  // the phone's side ends with its session
    stop_.cancel();
    runner_.join();
    log::CaptureSink stopping;
    auto stopped = std::async(std::launch::async, [&] { host_.reset(); });
    // Once the stop has abandoned the terminals' work, the download goes on and ends.
    auto abandoned = [&] {
        for (const log::Entry& entry : stopping.entries())
            if (entry.message.find("abandoned") != std::string::npos) return true;
        return false;
    };
    while (stopped.wait_for(10ms) != std::future_status::ready && !abandoned()) {
    }
    EXPECT_TRUE(abandoned());
    std::filesystem::remove(hold);
    stopped.get();
}

// A phone whose pairing is revoked is refused by the file store itself, so that a request it had
// already sent cannot act on its behalf; a phone still paired is served.
TEST_F(RemoteFilesEndToEnd, ARevokedPhoneIsUnavailableAtTheStore) {
    using namespace std::chrono_literals;
    const std::filesystem::path file = work() / "notes.txt";
    std::ofstream(file, std::ios::binary) << "kept\n";
    const std::vector<transport::AuthorizedClientStatus> clients = host_->server().status().clients;
    ASSERT_EQ(clients.size(), 1u);
    const std::string phone = clients.front().id;
    const RemoteFileReply before =
        host_->answerRemoteFile(RemoteFileCommand(Action::info, file.string()), phone);
    ASSERT_TRUE(before.accepted) << before.error.value_or("");

    host_->server().revokeClient(phone);
    // The service's run loop revokes at the store once it sees the phone unpaired.
    RemoteFileReply after;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    do {
        after = host_->answerRemoteFile(RemoteFileCommand(Action::info, file.string()), phone);
        if (!after.accepted) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_FALSE(after.accepted);
    EXPECT_EQ(after.code, "unavailable");
    EXPECT_EQ(
        after.error,
        "Terminals and Files are off on the computer. Turn them on in Corvane on the computer.");
    EXPECT_EQ(readFile(file), "kept\n");
}

}  // namespace
}  // namespace corvane::service::testing
