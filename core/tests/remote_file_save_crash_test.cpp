// A child process commits a prepared save and is killed by the kernel at a chosen system call of
// the replacement (a seccomp filter the child installs on all its threads just before or just
// after it), so the crash falls exactly inside the replacing renames. A new store over the same
// operation folder must then finish the save: the draft in the target, the old version kept as
// "previous", nothing left beside the target.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/core/remote_file_store.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/test_executor.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Action = RemoteFileCommand::Action;

const std::string saveCrashOwner = "controller-1";

enum class SaveCrash { killed, finished, unavailable };

// Where the child is killed: at the first rename of the replacement (nothing replaced yet), at
// the rename of an exchanged old version to its backup name (the draft already in place), or at
// whatever system call follows the finished replacement.
enum class KillPoint { atReplacingRename, atBackupRename, afterReplacement };

// Installs on every thread a filter that kills the process at the system call of `point`.
bool installSaveCrashFilter(KillPoint point) {
    constexpr auto number = offsetof(seccomp_data, nr);
    constexpr auto flags = offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t);
    const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_filter kill = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    std::vector<sock_filter> filter;
    switch (point) {
        case KillPoint::atReplacingRename:
            filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, number),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
                      allow,
                      kill};
            break;
        case KillPoint::atBackupRename:
            // Only the rename that must not replace: the exchange before it goes through.
            filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, number),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 2),
                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RENAME_NOREPLACE, 1, 0),
                      allow,
                      kill};
            break;
        case KillPoint::afterReplacement:
            filter = {kill};
            break;
    }
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) ==
               0;
}

std::string saveCrashRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RemoteFileSaveCrashTest : public ::testing::Test {
  protected:
    template <class T>
    static T run(TestExecutor& executor, asio::awaitable<T> operation) {
        auto result = asio::co_spawn(executor.executor(), std::move(operation), asio::use_future);
        executor.runReady();
        return result.get();
    }
    // A new store over the operation folder, as after a restart.
    static RemoteFileReply sendToNewStore(TestExecutor& executor, const fs::path& root,
                                          const RemoteFileCommand& command,
                                          RemoteFileStore::Options options = {}) {
        RemoteFileStore store(executor.executor(), root, std::move(options));
        run(executor, store.setEnabled(true));
        return run(executor, store.handle(command, saveCrashOwner));
    }

    // Commits the save `id` in a child killed at `point`.
    SaveCrash commitInChild(const std::string& id, KillPoint point) {
        constexpr int filterUnavailable = 77;
        const pid_t pid = ::fork();
        if (pid < 0) return SaveCrash::unavailable;
        if (pid == 0) {
            TestExecutor executor;
            RemoteFileStore::Options options;
            const auto arm = [point](const fs::path&) {
                if (!installSaveCrashFilter(point)) ::_exit(filterUnavailable);
            };
            if (point == KillPoint::afterReplacement)
                options.afterReplacing = arm;
            else
                options.beforeReplacing = arm;
            try {
                sendToNewStore(executor, root(),
                               RemoteFileCommand(Action::commit, std::nullopt, id),
                               std::move(options));
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return SaveCrash::unavailable;
        if (WIFEXITED(status) && WEXITSTATUS(status) == filterUnavailable)
            return SaveCrash::unavailable;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) return SaveCrash::killed;
        return SaveCrash::finished;
    }

    fs::path root() const { return folder_.path() / "operations"; }

    testing::TempFolder folder_;
};

TEST_F(RemoteFileSaveCrashTest, NewStoreFinishesASaveKilledDuringTheReplacement) {
    struct Case {
        KillPoint point;
        bool exchange;  // hard links refused: the versions are exchanged
        Action next;    // what the phone sends to the new store
    };
    const Case cases[] = {
        {KillPoint::atReplacingRename, false, Action::commit},
        {KillPoint::afterReplacement, false, Action::receipt},
        {KillPoint::atReplacingRename, true, Action::commit},
        {KillPoint::atBackupRename, true, Action::receipt},
        {KillPoint::afterReplacement, true, Action::receipt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("case {}", n + 1));
        files::setHardLinksRefusedForTesting(c.exchange);
        const std::string id = fmt::format("40000000-0000-0000-0000-{:012}", ++n);
        const fs::path target = folder_.path() / fmt::format("crash{}.txt", n);
        std::ofstream(target, std::ios::binary) << "old version";
        const std::string draft = "the draft";

        TestExecutor executor;
        const RemoteFileEntry current =
            *sendToNewStore(executor, root(), RemoteFileCommand(Action::info, target.string()))
                 .entry;
        RemoteFileCommand prepare(Action::prepareSave, current.path, id);
        prepare.expectedRevision = current.revision;
        prepare.resolvedPath = current.resolvedPath;
        prepare.bytes = std::int64_t(draft.size());
        prepare.sha256 = SHA256Hex::text(draft);
        const RemoteFileReply prepared = sendToNewStore(executor, root(), prepare);
        ASSERT_TRUE(prepared.accepted) << prepared.error.value_or("");
        std::ofstream(*prepared.transferPath, std::ios::binary) << draft;

        const SaveCrash crash = commitInChild(id, c.point);
        if (crash == SaveCrash::unavailable) GTEST_SKIP() << "seccomp filters are refused here";
        ASSERT_EQ(crash, SaveCrash::killed);
        EXPECT_EQ(saveCrashRead(target),
                  c.point == KillPoint::atReplacingRename ? "old version" : draft);

        const RemoteFileReply finished =
            sendToNewStore(executor, root(), RemoteFileCommand(c.next, std::nullopt, id));
        EXPECT_TRUE(finished.accepted) << finished.error.value_or("");
        EXPECT_EQ(finished.state, "saved");
        EXPECT_EQ(saveCrashRead(target), draft);
        EXPECT_EQ(saveCrashRead(root() / id / "previous"), "old version");
        std::vector<std::string> expected = {"operations"};
        for (int i = 1; i <= n; ++i)
            expected.push_back(fmt::format("crash{}.txt", i));
        std::vector<std::string> names;
        for (const auto& child : fs::directory_iterator(folder_.path()))
            names.push_back(child.path().filename().string());
        std::sort(expected.begin(), expected.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
    }
    files::setHardLinksRefusedForTesting(false);
}

}  // namespace
}  // namespace corvane::core
