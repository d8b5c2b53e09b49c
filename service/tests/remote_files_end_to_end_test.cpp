// The phone's file browser end to end: the service with its remote file store, the phone's session
// through the bridge and the library's exports, the files in the test's temporary folder.
#include <fstream>
#include <sstream>

#include "corvane/core/remote_file_records.hpp"
#include "corvane/platform/crypto.hpp"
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
    EXPECT_EQ(stale.error, "This file changed on the Mac. Review both versions before saving.");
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
    EXPECT_EQ(off.error,
              "Terminals and Files are off on the Mac. Turn them on in Corvane on the Mac.");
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

}  // namespace
}  // namespace corvane::service::testing
