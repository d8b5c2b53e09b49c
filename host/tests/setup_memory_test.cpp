// The setup memory over a real defaults file in a temporary configuration folder, read back
// with python3's json module.
#include "corvane/host/setup_memory.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using S = SetupStepID;
using C = SetupCapability;

// The tests write JSON text straight into a defaults file, read it through SetupMemoryStore, and
// check what the store writes with a separate python3 process, so its writing is not judged by its
// own reading. Each test has its own configuration folder, reached through XDG_CONFIG_HOME, which
// SetUp changes for the whole process and TearDown puts back. Whether a write took place shows in
// the file's inode, because an atomic write puts a new file in place of the old one. The last test
// needs no store: it shares one LaunchFlag between threads.
class SetupMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-setup-memory-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        const char* previous = ::getenv("XDG_CONFIG_HOME");
        // Copied at once, since the setenv below may invalidate the pointer. The optional tells a
        // variable that was not set from one set to an empty text, and TearDown restores each as
        // it was.
        if (previous) previousConfig = previous;
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        // Has to follow the setenv, so that the configuration folder is the temporary one.
        path = files::configFolder() / "defaults.json";
        // One defaults object serves the whole test. The tests replace the file beneath it with
        // store() and expect the next read to see the new text.
        defaults = UserDefaults::file(path);
    }
    void TearDown() override {
        if (previousConfig)
            ::setenv("XDG_CONFIG_HOME", previousConfig->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(folder);
    }

    // The stored value of `key` as python3 reads the file: its compact JSON, or "absent".
    std::string storedByPython(const std::string& key) const {
        // The path and the key enter the shell command without quotes, so both must be free of
        // spaces and shell characters. The separators drop python's usual blanks, which gives
        // ["files","tools"] and not ["files", "tools"].
        const std::string command =
            "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
            "print(json.dumps(d[sys.argv[2]], separators=(\",\",\":\")) if sys.argv[2] in d "
            "else \"absent\")' " +
            path.string() + " " + key;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return "no python3";
        char buffer[4096];
        std::string output;
        // fread does not terminate the buffer, so the count is passed on; a count of zero ends the
        // loop.
        while (const std::size_t n = ::fread(buffer, 1, sizeof(buffer), pipe))
            output.append(buffer, n);
        ::pclose(pipe);
        // print ends its output with a newline, which the expected texts do not have.
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }
    void store(const std::string& text) {
        // The configuration folder may not exist yet in a fresh temporary folder.
        files::createFolders(path.parent_path());
        files::writeFileAtomically(path, text);
    }
    struct stat status() const {
        struct stat result {};
        // An EXPECT, because the ASSERT macros work only in functions that return void.
        EXPECT_EQ(::stat(path.c_str(), &result), 0);
        return result;
    }

    fs::path folder;
    fs::path path;
    std::optional<std::string> previousConfig;
    std::shared_ptr<UserDefaults> defaults;
};

TEST_F(SetupMemoryTest, StepSetsReadSkippingUnknownTextsAndWriteSortedOnlyWhenChanged) {
    store(R"({"setupDeferredSteps":["files","nope","files"],"other":1})");
    SetupMemoryStore memory(defaults);
    EXPECT_EQ(memory.deferredSteps(), (std::set<SetupStepID>{S::files}));

    const struct stat before = status();
    // The stored list already reads as {files}, so nothing is written: the inode, the time, the
    // unknown "nope" and the duplicate all stay.
    memory.setDeferredSteps({S::files});
    const struct stat after = status();
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(storedByPython("setupDeferredSteps"), R"(["files","nope","files"])");

    memory.setDeferredSteps({S::tools, S::files});
    EXPECT_EQ(storedByPython("setupDeferredSteps"), R"(["files","tools"])");
    // The plan puts tools before agents, yet the file has "agents" first: the stored order is that
    // of the texts, not of the steps.
    memory.setDeferredSteps({S::agents, S::tools});
    EXPECT_EQ(storedByPython("setupDeferredSteps"), R"(["agents","tools"])");
    // An empty set removes the key instead of storing an empty list, and the unrelated key "other"
    // survives this and the writes before it.
    memory.setDeferredSteps({});
    EXPECT_EQ(storedByPython("setupDeferredSteps"), "absent");
    EXPECT_EQ(memory.deferredSteps(), std::set<SetupStepID>{});
    EXPECT_EQ(storedByPython("other"), "1");

    memory.setConfirmedCheckmarks({S::iPhone, S::service});
    EXPECT_EQ(storedByPython("setupConfirmedCheckmarks"), R"(["iPhone","service"])");
    EXPECT_EQ(memory.confirmedCheckmarks(), (std::set<SetupStepID>{S::service, S::iPhone}));

    // Another type under the key reads as the empty set.
    store(R"({"setupConfirmedCheckmarks":"files"})");
    EXPECT_EQ(memory.confirmedCheckmarks(), std::set<SetupStepID>{});
}

TEST_F(SetupMemoryTest, TheInterruptedStepIsWrittenOnceAndRemovedOnlyWhenStored) {
    SetupMemoryStore memory(defaults);
    // With nothing stored there is nothing to remove, and the defaults file must not come into
    // being for it.
    memory.setInterruptedStep(std::nullopt);
    EXPECT_FALSE(fs::exists(path));
    memory.setInterruptedStep(S::files);
    const struct stat first = status();
    memory.setInterruptedStep(S::files);
    // The same inode shows that storing the same step again did not replace the file.
    EXPECT_EQ(status().st_ino, first.st_ino);
    EXPECT_EQ(storedByPython("setupInterruptedStep"), R"("files")");
    memory.setInterruptedStep(std::nullopt);
    EXPECT_EQ(storedByPython("setupInterruptedStep"), "absent");
}

TEST_F(SetupMemoryTest, InitialDefaultsAndReadOnlyIntegrations) {
    // A true initialSetupApplied counts as all five capabilities, even beside a false
    // initialDefault.agents. Otherwise each capability needs its own key with a boolean true, so
    // "yes" does not count. The integrations are read-only unless agents is applied and not
    // deferred.
    const struct {
        const char* stored;
        std::set<SetupCapability> applied;
        bool readOnly;
    } cases[] = {
        {R"({})", {}, true},
        {R"({"setupDeferredSteps":[]})", {}, true},
        {R"({"initialSetupApplied":true,"initialDefault.agents":false})",
         {C::screenSharing, C::remoteControl, C::terminals, C::clipboard, C::agents},
         false},
        {R"({"initialSetupApplied":true,"setupDeferredSteps":["agents"]})",
         {C::screenSharing, C::remoteControl, C::terminals, C::clipboard, C::agents},
         true},
        {R"({"initialDefault.agents":true})", {C::agents}, false},
        {R"({"initialDefault.agents":true,"setupDeferredSteps":["agents"]})", {C::agents}, true},
        {R"({"initialDefault.clipboard":true,"initialDefault.screenSharing":"yes"})",
         {C::clipboard},
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.stored);
        // The whole file is replaced, so no key of the case before remains.
        store(testCase.stored);
        SetupMemoryStore memory(defaults);
        EXPECT_EQ(memory.initialDefaultsApplied(), testCase.applied);
        EXPECT_EQ(memory.agentIntegrationsReadOnly(), testCase.readOnly);
        // Initial setup counts as applied exactly when agents is: initialDefault.agents alone is
        // enough, the clipboard's key alone is not.
        EXPECT_EQ(SetupMemory::initialSetupApplied(*defaults),
                  testCase.applied.contains(C::agents));
    }
    EXPECT_EQ(SetupMemoryStore::defaultKey(C::remoteControl), "initialDefault.remoteControl");
}

TEST_F(SetupMemoryTest, ALaunchFlagKeepsItsFirstValueAndReadsOnceUnderConcurrentFirstUse) {
    store(R"({"setupSequenceInProgress":true})");
    std::atomic<int> reads{0};
    const LaunchFlag flag([&] {
        // The counter is atomic because the reader runs on whichever thread asks first.
        ++reads;
        return defaults->boolean(setup_keys::sequenceInProgress).value_or(false);
    });
    std::vector<std::thread> threads;
    std::atomic<int> trueCount{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (flag.value()) ++trueCount;
        });
    // The threads use the flag and the counters by reference, so they have to end before the
    // counts are read and before those locals go away.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(trueCount.load(), 4);
    // The default changes after the first read; the flag must go on answering true without reading
    // again.
    defaults->set(setup_keys::sequenceInProgress, false);
    EXPECT_TRUE(flag.value());
    EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace corvane::host
