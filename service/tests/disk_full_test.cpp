// Saves that find the disk full are told as that: an agent's todo on a small tmpfs that fills up,
// and the sentences of every kind of save an agent makes through the control socket.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/service/disk_full.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/service/todo_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

TEST(DiskFullSentences, EachSaveIsNamedAfterTheLead) {
    for (const std::string_view what : {todoListSaved, deckSaved, messageSaved, requestSaved}) {
        const std::string sentence = diskFullSentence(what);
        EXPECT_TRUE(sentence.starts_with(service_protocol::diskFullLead)) << sentence;
        EXPECT_NE(sentence.find(what), std::string::npos) << sentence;
    }
    // A full disk, however the failing layer reports it; nothing else.
    EXPECT_EQ(
        diskFullRefusal(std::system_error(ENOSPC, std::generic_category(), "write"), deckSaved),
        diskFullSentence(deckSaved));
    EXPECT_EQ(diskFullRefusal(files::FileError(files::FileErrorKind::io, EDQUOT, "write the file",
                                               "/tmp/list.json"),
                              todoListSaved),
              diskFullSentence(todoListSaved));
    EXPECT_FALSE(
        diskFullRefusal(std::system_error(EIO, std::generic_category(), "write"), deckSaved));
}

// What one todo create gave: the reply, or the refusal's sentence after "refused: ".
std::string createTodo(TodoService& todos, const std::string& id) {
    try {
        return todos.agentCommand(R"({"action":"create","id":")" + id + R"(","text":"milk"})");
    } catch (const ControlRefusal& refusal) {
        return std::string("refused: ") + refusal.what();
    }
}

std::string listFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// On a data folder whose disk fills up, an agent's todo is refused with the full disk's sentence,
// the list file stays as it was with nothing half-written beside it, and the same create works
// once room is made.
TEST(DiskFullTodos, AnAgentsTodoOnAFullDiskIsToldSoAndWorksOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    char pattern[] = "/tmp/cvdf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            ::_exit(77);
        const fs::path list = folder / "Todos" / "todos.json";
        int failures = 0;
        const auto expect = [&](bool holds, const std::string& what) {
            if (holds) return;
            std::fprintf(stderr, "%s\n", what.c_str());
            ++failures;
        };
        {
            TodoService todos(list, systemClock());
            const std::string first = createTodo(todos, Uuid::random().text());
            expect(first.find("milk") != std::string::npos, "the first todo: " + first);
            const std::string before = listFileText(list);
            {
                std::ofstream fill(folder / "filler", std::ios::binary);
                const std::string block(4096, 'x');
                while (fill.write(block.data(), block.size()) && fill.flush()) {
                }
            }
            const std::string id = Uuid::random().text();
            const std::string refused = createTodo(todos, id);
            expect(refused == "refused: " + diskFullSentence(todoListSaved),
                   "on the full disk: " + refused);
            expect(listFileText(list) == before, "the list file changed");
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(list.parent_path()))
                ++entries;
            expect(entries == 2, "something beside the list and its lock: " +
                                     std::to_string(entries) + " entries");
            fs::remove(folder / "filler");
            const std::string again = createTodo(todos, id);
            expect(again.find("milk") != std::string::npos, "with room again: " + again);
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::service
