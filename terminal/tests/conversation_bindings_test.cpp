/*
 * Checks the journal that records which agent conversations a session was bound to, one numbered
 * JSON line for each binding, along with the older "conversation.json" beside it. The fixture
 * supplies paths in a temporary folder and a lock wait driven by a manual clock, so timeouts pass
 * without sleeping. Tests either call record and read in turn, or write journal bytes by hand and
 * look at what the next call accepts, repairs or refuses. Locking is tried against real processes,
 * flock(1) and forked children.
 */
#include "corvane/terminal/conversation_bindings.hpp"

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/process.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Bindings = TerminalConversationBindings;

// Also the name of the session's folder, which has to agree with the id of a session passed to
// read.
constexpr const char* bindingsSessionID = "5B1E7C2A-0F3D-4E8B-9C6A-1D2E3F4A5B6C";

// googletest builds a new fixture for every test, so each one starts with its own empty folder and
// clock. Tests that need a second start remove folder() themselves.
class ConversationBindingsTest : public ::testing::Test {
  protected:
    fs::path folder() const { return temp_.path() / bindingsSessionID; }
    fs::path journalPath() const { return folder() / "history" / "bindings.jsonl"; }
    fs::path lockPath() const { return folder() / "history" / "bindings.lock"; }
    fs::path legacyPath() const { return folder() / "conversation.json"; }

    TerminalSession session(TerminalProvider provider = TerminalProvider::codex) const {
        TerminalSession s = TerminalSession::make(bindingsSessionID, "phone", "agent", provider,
                                                  "/tmp", {80, 24}, {1000});
        s.epoch = "epoch-1";
        return s;
    }

    std::string fileText(const fs::path& path) const {
        // Binary mode keeps the bytes exact. A file that is missing gives "", just as an empty one
        // does.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void writeText(const fs::path& path, const std::string& text) const {
        fs::create_directories(path.parent_path());
        // The unnamed stream replaces the old content and is closed at the end of the statement,
        // so the text is in the file before the next call reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Builds a complete journal line with its line feed. The conversation is put in without
    // escaping, so it must not hold quotes or backslashes.
    std::string line(std::uint64_t sequence, const std::string& conversation) const {
        return R"({"sequence":)" + std::to_string(sequence) +
               R"(,"provider":"codex","conversation":")" + conversation +
               R"(","epoch":"e","observedAt":1.5})" + "\n";
    }
    // (sequence, provider, conversation) of every binding.
    std::vector<std::string> summary(const std::vector<Bindings::Binding>& bindings) const {
        std::vector<std::string> out;
        for (const auto& b : bindings)
            out.push_back(std::to_string(b.sequence) + " " +
                          std::string(json::rawText(b.provider)) + " " + b.conversation);
        return out;
    }
    // Passes no session, so a legacy conversation is not adopted. The call may still change files:
    // it creates the lock and journal if needed and cuts a torn last line.
    std::vector<std::string> readSummary() const {
        return summary(Bindings::read(folder(), std::nullopt, wait_));
    }

    testing::TempFolder temp_;
    ManualClock clock_;
    // Each pause only moves clock_ forward, so a wait can run into its limit at once in real time.
    // Declared after clock_, whose address it keeps.
    Bindings::LockWait wait_{&clock_, Bindings::LockWait::defaultLimit,
                             Bindings::LockWait::defaultPollInterval,
                             [this](std::chrono::nanoseconds step) { clock_.advance(step); }};
};

// False when nothing is thrown or the kind differs. An exception of another type passes through
// and fails the test.
bool failsWith(TerminalFailure::Kind kind, const std::function<void()>& call) {
    try {
        call();
    } catch (const TerminalFailure& failure) {
        return failure.kind() == kind;
    }
    return false;
}

TEST_F(ConversationBindingsTest, RecordNumbersBindingsAndSkipsRepeats) {
    // Reading a folder that does not exist yet is no error: it gives no bindings and leaves a lock
    // file and an empty journal in a "history" folder only its owner can enter.
    EXPECT_TRUE(readSummary().empty());
    EXPECT_TRUE(fs::is_regular_file(lockPath()));
    EXPECT_EQ(fs::file_size(journalPath()), 0u);
    EXPECT_EQ(fs::status(folder() / "history").permissions() & fs::perms::all,
              fs::perms::owner_all);

    // A repeat is measured against the last binding alone, by provider and conversation. The
    // second A is dropped, A under claude is new, and after B the codex A counts again as number
    // 4.
    Bindings::record("A", session(), folder(), wait_);
    Bindings::record("A", session(), folder(), wait_);
    EXPECT_EQ(readSummary(), (std::vector<std::string>{"1 codex A"}));
    Bindings::record("A", session(TerminalProvider::claude), folder(), wait_);
    Bindings::record("B", session(), folder(), wait_);
    Bindings::record("A", session(), folder(), wait_);
    EXPECT_EQ(readSummary(),
              (std::vector<std::string>{"1 codex A", "2 claude A", "3 codex B", "4 codex A"}));
    // Holds only the latest conversation, as a bare JSON string with its quotes.
    EXPECT_EQ(fileText(legacyPath()), "\"A\"");
    EXPECT_EQ(Bindings::read(folder(), std::nullopt, wait_).back().epoch, "epoch-1");

    // A repeat still brings a missing or different "conversation.json" in step.
    fs::remove(legacyPath());
    Bindings::record("A", session(), folder(), wait_);
    EXPECT_EQ(fileText(legacyPath()), "\"A\"");
    EXPECT_EQ(readSummary().size(), 4u);

    // A shell session has no conversation to bind, so it is refused as invalid, as are malformed
    // names.
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::invalid, [&] {
        Bindings::record("A", session(TerminalProvider::shell), folder(), wait_);
    }));
    for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", std::string(129, 'a')})
        EXPECT_TRUE(failsWith(TerminalFailure::Kind::invalid,
                              [&] { Bindings::record(bad, session(), folder(), wait_); }));
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::invalid, [&] {
        // The id differs from the folder's name in its first digit only, which is enough for a
        // refusal.
        TerminalSession other = session();
        other.id = "6B1E7C2A-0F3D-4E8B-9C6A-1D2E3F4A5B6C";
        Bindings::read(folder(), other, wait_);
    }));
}

TEST_F(ConversationBindingsTest, EmptyJournalAdoptsTheLegacyConversation) {
    writeText(legacyPath(), "\"X\"");
    // The legacy file names no provider, so X is adopted under that of the session being recorded,
    // claude, and takes number 1 before Y becomes 2.
    Bindings::record("Y", session(TerminalProvider::claude), folder(), wait_);
    EXPECT_EQ(readSummary(), (std::vector<std::string>{"1 claude X", "2 claude Y"}));
    EXPECT_EQ(fileText(legacyPath()), "\"Y\"");

    fs::remove_all(folder());
    writeText(legacyPath(), "\"X\"");
    auto inode = fs::status(legacyPath());
    struct stat before {};
    ::stat(legacyPath().c_str(), &before);
    // X is first adopted as number 1, which makes the record itself a repeat. The legacy file
    // already says X, so there is nothing to write; a new file renamed into its place would show
    // as another inode.
    Bindings::record("X", session(), folder(), wait_);
    struct stat after {};
    ::stat(legacyPath().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the legacy file stays untouched";
    EXPECT_EQ(readSummary(), (std::vector<std::string>{"1 codex X"}));
    (void)inode;

    // read with a session adopts; an invalid or oversized legacy value is ignored by read.
    fs::remove_all(folder());
    writeText(legacyPath(), "\"Z\"");
    // Passing the session is what lets read adopt: it supplies the provider that the legacy file
    // lacks.
    EXPECT_EQ(summary(Bindings::read(folder(), session(), wait_)),
              (std::vector<std::string>{"1 codex Z"}));
    // A name with a space, a JSON number instead of a string, and a file of 5002 bytes.
    for (const std::string& legacy :
         std::vector<std::string>{"\"not valid\"", "17", "\"" + std::string(5000, 'a') + "\""}) {
        fs::remove_all(folder());
        writeText(legacyPath(), legacy);
        EXPECT_TRUE(Bindings::read(folder(), session(), wait_).empty());
    }
    // record ignores an invalid value but fails on an oversized file, writing nothing.
    fs::remove_all(folder());
    writeText(legacyPath(), "\"not valid\"");
    Bindings::record("Q", session(), folder(), wait_);
    EXPECT_EQ(readSummary(), (std::vector<std::string>{"1 codex Q"}));
    fs::remove_all(folder());
    writeText(legacyPath(), "\"" + std::string(5000, 'a') + "\"");
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage,
                          [&] { Bindings::record("Q", session(), folder(), wait_); }));
    // The journal exists but is empty, so the failure came before anything was appended. file_size
    // would throw if the file were missing.
    EXPECT_EQ(fs::file_size(journalPath()), 0u);
}

TEST_F(ConversationBindingsTest, TornAndDamagedJournals) {
    // A torn last line is cut by the next read or record.
    writeText(journalPath(), line(1, "a") + line(2, "b") + R"({"sequence":3,"prov)");
    EXPECT_EQ(readSummary(), (std::vector<std::string>{"1 codex a", "2 codex b"}));
    // The cut is made in the file itself and not just in the result, so a later append starts on a
    // fresh line.
    EXPECT_EQ(fileText(journalPath()), line(1, "a") + line(2, "b"));
    writeText(journalPath(), line(1, "a") + R"({"seq)");
    // The torn piece is dropped first, so the last whole line is number 1 and the new binding
    // becomes 2.
    Bindings::record("c", session(), folder(), wait_);
    EXPECT_EQ(readSummary(), (std::vector<std::string>{"1 codex a", "2 codex c"}));

    // Without any line feed: cut to empty up to the window, refused past it.
    writeText(journalPath(), std::string(8192, 'x'));
    EXPECT_TRUE(readSummary().empty());
    EXPECT_EQ(fs::file_size(journalPath()), 0u);
    writeText(journalPath(), std::string(8193, 'x'));
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage, [&] { readSummary(); }));

    // Lines 1, 2, 4: read refuses, record still appends 5.
    writeText(journalPath(), line(1, "a") + line(2, "b") + line(4, "d"));
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage, [&] { readSummary(); }));
    // The next number comes from the last line, 4 + 1 = 5, and the gap before it goes unnoticed;
    // only read checks the whole run.
    Bindings::record("e", session(), folder(), wait_);
    EXPECT_NE(fileText(journalPath()).find("{\"sequence\":5,"), std::string::npos);

    // A last line that decodes but breaks the rules, and one that does not decode.
    writeText(journalPath(), line(0, "a"));
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage,
                          [&] { Bindings::record("e", session(), folder(), wait_); }));
    writeText(journalPath(), "{}\n");
    // Missing members surface as the JSON decoder's own exception, not a TerminalFailure, so
    // failsWith cannot be used here.
    EXPECT_THROW(Bindings::record("e", session(), folder(), wait_), json::DecodeError);

    // An unterminated remainder of 4096 bytes at a read boundary is refused; a long line that
    // ends before the boundary is read.
    std::string longLine = R"({"sequence":2,"provider":"codex","conversation":"b","epoch":")" +
                           std::string(5000, 'e') + R"(","observedAt":1})" + "\n";
    std::string padding = line(1, "a");
    writeText(journalPath(), padding + longLine);
    // The second line is longer than 4096 bytes, but both lines end well inside the first 65536
    // bytes, so no long remainder is left at the boundary.
    EXPECT_EQ(readSummary().size(), 2u);
    std::string filler;
    std::uint64_t sequence = 1;
    // Whole lines are added up to at most 61440 bytes, so the line that follows starts at least
    // 4096 bytes before the boundary at 65536. Afterwards sequence is the next unused number.
    while (filler.size() + line(sequence, "a").size() <= 65536 - 4096)
        filler += line(sequence++, "a");
    filler.back() = ' ';  // the last filler line runs into the padded line below
    std::string joined = filler.substr(0, filler.size() - 1) + "\n";
    // The epoch alone has as many letters as there are bytes left up to 65536, so with the JSON
    // around it the line must cross the boundary. The numbering stays unbroken up to the closing
    // line, which leaves the long remainder as the reason for the refusal.
    std::string tornAtBoundary = R"({"sequence":)" + std::to_string(sequence) +
                                 R"(,"provider":"codex","conversation":"b","epoch":")" +
                                 std::string(65536 - joined.size(), 'e') + R"(","observedAt":1})" +
                                 "\n";
    writeText(journalPath(), joined + tornAtBoundary + line(sequence + 1, "z"));
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage, [&] { readSummary(); }));
}

TEST_F(ConversationBindingsTest, LinksInPlaceOfTheFilesAreRefused) {
    for (const char* name : {"bindings.jsonl", "bindings.lock"}) {
        fs::remove_all(folder());
        fs::create_directories(folder() / "history");
        // The target is an existing empty file, so opening through the link would work; the
        // refusal is for the link itself.
        writeText(temp_.path() / "target", "");
        fs::create_symlink(temp_.path() / "target", folder() / "history" / name);
        EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage, [&] {
            Bindings::record("a", session(), folder(), wait_);
        })) << name;
        EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage, [&] { readSummary(); })) << name;
    }
}

// flock(1) holding a lock for a sleeping child; let go of at the latest when the test leaves.
class FlockHolder {
  public:
    explicit FlockHolder(const fs::path& lock) {
        // flock(1) starts the inner shell only once it has the lock, so a number arriving on the
        // pipe proves that the lock is held. "$$" is that shell's process id, and exec keeps it
        // for sleep, so the number read is the process to end. The outer exec spares an extra
        // shell between popen and flock.
        std::string command = "exec flock " + lock.string() + " sh -c 'echo $$; exec sleep 60'";
        pipe_ = ::popen(command.c_str(), "r");
        if (pipe_ && ::fscanf(pipe_, "%d", &sleeper_) != 1) sleeper_ = 0;
    }
    ~FlockHolder() { release(); }
    // A copy would signal the same process and close the same pipe a second time.
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

    bool holding() const { return sleeper_ > 0; }
    // Ends the sleeper, and with it flock(1) and the lock.
    void release() {
        // The signal must come before pclose, which waits for flock(1) to exit and would otherwise
        // block until the sleep of 60 seconds is over. Clearing both members makes a second call,
        // such as the destructor's, do nothing.
        if (sleeper_ > 0) ::kill(sleeper_, SIGTERM);
        sleeper_ = 0;
        if (pipe_) ::pclose(pipe_);
        pipe_ = nullptr;
    }

  private:
    FILE* pipe_ = nullptr;
    // 0 stands for no sleeper. It must never reach kill, where 0 means the caller's whole process
    // group.
    pid_t sleeper_ = 0;
};

TEST_F(ConversationBindingsTest, TheLockWaitIsBoundedAndSharedWithFlock) {
    // Creates the "history" folder and the lock file, which flock(1) needs before it can open the
    // path.
    Bindings::record("first", session(), folder(), wait_);
    FlockHolder holder(lockPath());
    ASSERT_TRUE(holder.holding());

    MonotonicTime start = clock_.monotonicNow();
    EXPECT_TRUE(failsWith(TerminalFailure::Kind::storage,
                          [&] { Bindings::record("second", session(), folder(), wait_); }));
    // Time moves only through the pauses, so the comparison can be exact: the wait gives up at the
    // limit and does not overshoot.
    EXPECT_EQ(clock_.monotonicNow() - start, std::chrono::seconds(5));

    // The holder lets go during the wait: the record goes through.
    int pauses = 0;
    Bindings::LockWait releasing = wait_;
    // Replaces the pause alone and keeps the clock and limit of wait_. release returns after
    // flock(1) has exited, so the try after the third pause finds the lock free and no fourth
    // pause happens.
    releasing.pause = [&](std::chrono::nanoseconds step) {
        clock_.advance(step);
        if (++pauses == 3) holder.release();
    };
    Bindings::record("second", session(), folder(), releasing);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(readSummary().size(), 2u);
}

TEST_F(ConversationBindingsTest, TwoProcessesRecordingAtOnceLeaveCompleteNumberedLines) {
    // Creates the folder and files before the fork, so the children compete over appending and not
    // over setting up.
    Bindings::read(folder(), std::nullopt);
    std::vector<pid_t> children;
    for (char process : {'p', 'q'}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                // wait_ would not do here: its pauses take no real time, so its limit could run
                // out while the other process still holds the lock.
                Bindings::LockWait patient;
                patient.limit = std::chrono::seconds(30);
                // The names p0 to p99 and q0 to q99 are all different, so no record is skipped as
                // a repeat and 200 lines must result.
                for (int i = 0; i < 100; ++i)
                    Bindings::record(std::string(1, process) + std::to_string(i), session(),
                                     folder(), patient);
            } catch (...) {
                // An exception must not travel up into the child's copy of the test runner, so it
                // becomes the exit status. Leaving through _exit also skips the fixture's
                // destructor, which would otherwise run in the child on the folder it shares with
                // the parent.
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<Bindings::Binding> bindings = Bindings::read(folder(), std::nullopt);
    ASSERT_EQ(bindings.size(), 200u);
    // Numbers 1 to 200 without gap or duplicate show that reading the last number and appending
    // the next happen under one lock.
    for (std::size_t i = 0; i < bindings.size(); ++i)
        EXPECT_EQ(bindings[i].sequence, i + 1);

    // An independent JSON reader takes every line, keys in the writer's order.
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    options.input = fileText(journalPath());
    // Splitting at line feeds leaves an empty last element only if the file ends with one, so the
    // script drops that element and counts 200. A Python dict keeps the order of the text, so
    // list(v) shows the keys as written.
    process::RunResult result = process::run(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "lines=sys.stdin.read().split('\\n')\n"
         "assert lines[-1]==''\n"
         "for k,l in enumerate(lines[:-1],1):\n"
         "  v=json.loads(l)\n"
         "  assert list(v)==['sequence','provider','conversation','epoch','observedAt'],list(v)\n"
         "  assert v['sequence']==k and isinstance(v['observedAt'],(int,float))\n"
         "print(len(lines)-1)\n"},
        options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    EXPECT_EQ(result.output, "200\n");
}

}  // namespace
}  // namespace corvane::terminal
