// Producer control through 'cvxc' and the diagnostics, with real processes as feed clients: the
// pinned program, a copy of it elsewhere, and processes that have exited.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin_support.hpp"

namespace corvane::microphone::plugin_test {
namespace {

// A copy of the pinned program in a folder of its own: the same code, not the pinned file.
class CopiedFeeder {
  public:
    // The process id in the folder name keeps test programs that run at the same time apart. A
    // folder left by an earlier process with the same id does no harm: create_directories accepts
    // one that exists, and the copy overwrites the old file.
    CopiedFeeder() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("corvane-microphone-copy-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        path_ = folder_ / "sleep";
        std::filesystem::copy_file(pinnedProgram, path_,
                                   std::filesystem::copy_options::overwrite_existing);
        // Full rights for the owner and none for anyone else, so the test's own user can run the
        // copy whatever mode copy_file carried over.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~CopiedFeeder() {
        // The error_code overload reports a failed removal instead of throwing, which matters in a
        // destructor: an exception leaving it would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// The pid of a process that has exited and been reaped.
pid_t exitedProcess() {
    // The pid is taken before wait, which reaps the child; from then on the number names no
    // process unless the system hands it out again.
    process::Child child = process::Child::spawn({"/bin/true"}, process::SpawnOptions{});
    const pid_t pid = child.pid();
    child.wait();
    return pid;
}

TEST(MicrophoneProducerControl, ThePinnedFeederStartsAndACopyElsewhereIsRefused) {
    // Token 0 registers the client and starts its IO but sends no start, so the start below is the
    // first control from this process.
    Producer pinned(41, 0);
    EXPECT_EQ(setControl(pinned.pid(), controlValue("start", 3)), 0);
    EXPECT_EQ(diagnostic("producerActive"), 1);
    EXPECT_EQ(diagnostic("ownerPID"), pinned.pid());
    // An accepted identity ends at stage 4 with status 0. The copy below stops at stage 2 with a
    // negative status, and an exited process at stage 1 with -50.
    EXPECT_EQ(diagnostic("identityStage"), 4);
    EXPECT_EQ(diagnostic("identityStatus"), 0);
    EXPECT_EQ(diagnostic("setterPID"), pinned.pid());
    EXPECT_EQ(setControl(pinned.pid(), controlValue("stop", 3)), 0);
    EXPECT_EQ(diagnostic("producerActive"), 0);

    CopiedFeeder copy;
    // Declared after the copy, so the process handle is destroyed before the folder holding its
    // program is removed.
    process::Child copied = startFeeder(copy.path());
    ASSERT_EQ(addFeedClient(42, copied.pid()), 0);
    EXPECT_EQ(setControl(copied.pid(), controlValue("start", 3)), kCVXPermissions);
    EXPECT_EQ(diagnostic("identityStage"), 2);
    EXPECT_LT(diagnostic("identityStatus"), 0);
    // -50 is the status of a process that could not be looked up. Excluding it shows that the copy
    // was found running and then refused for what it is.
    EXPECT_NE(diagnostic("identityStatus"), -50);
    EXPECT_EQ(diagnostic("producerActive"), 0);
    EXPECT_EQ(removeFeedClient(42, copied.pid()), 0);
}

TEST(MicrophoneProducerControl, TheRequesterNeedsExactlyOneVerifiedFeedClient) {
    process::Child feeder = startFeeder();
    // The program is the pinned one, but no feed client carries its pid yet, so zero matches are
    // refused just as two are further down.
    EXPECT_EQ(setControl(feeder.pid(), controlValue("start", 1)), kCVXPermissions);
    EXPECT_EQ(diagnostic("controlMatches"), 0);
    ASSERT_EQ(addFeedClient(43, feeder.pid()), 0);
    ASSERT_EQ(addFeedClient(44, feeder.pid()), 0);
    EXPECT_EQ(setControl(feeder.pid(), controlValue("start", 1)), kCVXPermissions);
    EXPECT_EQ(diagnostic("controlMatches"), 2);
    // The same client added again replaces its record.
    ASSERT_EQ(removeFeedClient(44, feeder.pid()), 0);
    // Client 43 is still registered here. Had this call added a second record, controlMatches
    // would be 2 and the start refused, as with clients 43 and 44 above.
    ASSERT_EQ(addFeedClient(43, feeder.pid()), 0);
    EXPECT_EQ(setControl(feeder.pid(), controlValue("start", 1)), 0);
    EXPECT_EQ(diagnostic("controlMatches"), 1);
    EXPECT_EQ(diagnostic("clientID"), 0);  // the requester is identified as client 0
    EXPECT_EQ(removeFeedClient(43, feeder.pid()), 0);
    // No stop was sent: removing the producing client is enough to end the production.
    EXPECT_EQ(diagnostic("producerActive"), 0);
}

TEST(MicrophoneProducerControl, ASecondClientTakesOverOnlyFromAProcessThatIsGone) {
    Producer first(45, 7);
    Producer second(46, 0);
    EXPECT_EQ(setControl(second.pid(), controlValue("start", 8)), kCVXIllegalOperation);
    EXPECT_EQ(diagnostic("ownerPID"), first.pid());
    // Only the process ends here. Client 45 stays registered until the destructor of first runs,
    // so the takeover rests on the owner being gone and not on its client being removed.
    first.child().terminate(std::chrono::milliseconds(100));
    EXPECT_EQ(setControl(second.pid(), controlValue("start", 8)), 0);
    EXPECT_EQ(diagnostic("ownerPID"), second.pid());
}

TEST(MicrophoneProducerControl, TokensRestartAndStopOnlyTheirOwnProduction) {
    Producer producer(47, 5);
    Producer other(48, 0);
    // The plug-in and its timeline are shared by the whole test program, so this test writes at a
    // frame of its own, a million frames from the one the removal test uses.
    const double at = 90'000'000;
    const std::vector<float> written(64, 0.125f);
    ASSERT_EQ(writeFeed(producer.clientID(), at, written), 0);
    // The counter runs on across tests, so only the difference from this point means anything.
    const int changes = propertiesChangedCount.load();
    EXPECT_EQ(setControl(producer.pid(), controlValue("start", 5)), 0);
    EXPECT_EQ(propertiesChangedCount.load(), changes + 1);
    EXPECT_EQ(readMicrophone(at, 64), written);  // the same start changes nothing
    // A stop must match both the owner and its token. The first has the right process with the
    // wrong token, the second the right token from another process; both return 0 and leave the
    // production running.
    EXPECT_EQ(setControl(producer.pid(), controlValue("stop", 4)), 0);
    EXPECT_EQ(setControl(other.pid(), controlValue("stop", 5)), 0);
    EXPECT_EQ(diagnostic("producerActive"), 1);
    EXPECT_EQ(readMicrophone(at, 64), written);
    EXPECT_EQ(setControl(producer.pid(), controlValue("start", 6)), 0);
    // readMicrophone fills its buffer with 7.0 beforehand, so these zeros were delivered by the
    // plug-in and are not an untouched buffer.
    EXPECT_EQ(readMicrophone(at, 64), std::vector<float>(64, 0.0f));  // the ring was reset
    EXPECT_EQ(diagnostic("producerActive"), 1);
}

TEST(MicrophoneProducerControl, MalformedControlsAreRefused) {
    Producer producer(49, 0);
    using plist::Value;
    // The cases cover tokens that are not positive, an unknown command, a token or command of the
    // wrong type, a missing token and a control that is no dictionary. 1ull << 63 is one more than
    // the largest signed 64-bit integer.
    const struct {
        Value control;
        CVXStatus expected;
    } cases[] = {
        {controlValue("start", 0), kCVXIllegalOperation},
        {controlValue("start", -1), kCVXIllegalOperation},
        {controlValue("pause", 1), kCVXIllegalOperation},
        {Value::dictionary({{"command", Value::string("start")}, {"token", Value::string("5")}}),
         kCVXIllegalOperation},
        {Value::dictionary({{"command", Value::string("start")}}), kCVXIllegalOperation},
        {Value::dictionary({{"command", Value::integer(1)}, {"token", Value::integer(1)}}),
         kCVXIllegalOperation},
        {Value::dictionary(
             {{"command", Value::string("start")}, {"token", Value::unsignedInteger(1ull << 63)}}),
         kCVXIllegalOperation},
        {Value::string("start"), kCVXIllegalOperation},
    };
    for (const auto& c : cases)
        EXPECT_EQ(setControl(producer.pid(), c.control), c.expected);
    EXPECT_EQ(diagnostic("producerActive"), 0);

    const Plugin& p = plugin();
    const CVXPropertyAddress where = address(kCVXPropertyProducerControl);
    OwnedValue control(makeValue(controlValue("start", 1)));
    CVXValue* handle = control.get();
    // The value is valid but its stated size, 4, is less than a 64-bit pointer, so the size is
    // what gets refused. The next call states 8 and passes a null handle, which is refused as an
    // illegal operation instead.
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 1, producer.pid(), &where, 0, nullptr, 4, &handle),
              kCVXBadPropertySize);
    CVXValue* none = nullptr;
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 1, producer.pid(), &where, 0, nullptr, 8, &none),
              kCVXIllegalOperation);
    EXPECT_EQ(setControl(0, controlValue("start", 1)), kCVXPermissions);
    EXPECT_EQ(diagnostic("setterPID"), 0);
}

TEST(MicrophoneProducerControl, RemovingTheProducersClientSilencesTheMicrophone) {
    Producer producer(50, 9);
    const double at = 91'000'000;
    ASSERT_EQ(writeFeed(producer.clientID(), at, std::vector<float>(32, 0.5f)), 0);
    ASSERT_EQ(removeFeedClient(producer.clientID(), producer.pid()), 0);
    EXPECT_EQ(diagnostic("producerActive"), 0);
    EXPECT_EQ(diagnostic("ownerPID"), 0);
    EXPECT_EQ(readMicrophone(at, 32), std::vector<float>(32, 0.0f));
    // A write from the removed client still returns 0, but its samples do not reach the timeline,
    // as the read after it shows. Callers cannot tell from the status that the sound was dropped.
    EXPECT_EQ(writeFeed(producer.clientID(), at, std::vector<float>(32, 0.5f)), 0);
    EXPECT_EQ(readMicrophone(at, 32), std::vector<float>(32, 0.0f));
}

TEST(MicrophoneProducerControl, AnExitedRequesterReadsAsALookupFailure) {
    const pid_t gone = exitedProcess();
    EXPECT_EQ(setControl(gone, controlValue("start", 1)), kCVXPermissions);
    EXPECT_EQ(diagnostic("identityStatus"), -50);
    EXPECT_EQ(diagnostic("identityStage"), 1);
    EXPECT_EQ(diagnostic("processID"), gone);
    EXPECT_EQ(diagnostic("processInfoBytes"), 0);
    EXPECT_EQ(diagnostic("processInfoErrno"), ENOENT);
    // A client of an exited process is kept, unidentified, and cannot produce.
    EXPECT_EQ(addFeedClient(51, gone), 0);
    EXPECT_EQ(removeFeedClient(51, gone), 0);
    const Plugin& p = plugin();
    const CVXClientInfo info{52, gone, 1, nullptr};
    EXPECT_EQ(p.call().AddDeviceClient(p.driver, kCVXObjectMicrophone, &info), 0);
    // The same client info was accepted for the microphone just before, so here the object id is
    // the cause of the refusal.
    EXPECT_EQ(p.call().AddDeviceClient(p.driver, 3, &info), kCVXBadObject);
    EXPECT_EQ(p.call().AddDeviceClient(p.driver, kCVXObjectFeed, nullptr), kCVXBadObject);
}

TEST(MicrophoneDiagnostics, HoldTheirKeysInOrder) {
    // The requester is just a number here: reading the diagnostics needs no registered client, and
    // 77 comes back as requesterPID.
    const plist::Value all = diagnostics(77);
    const std::vector<std::string> keys{
        "version",          "producerCallbacks",  "inputCallbacks",  "rejectedProducer",
        "identityStatus",   "producerActive",     "processID",       "processInfoBytes",
        "processInfoErrno", "identityStage",      "clientID",        "clientDevice",
        "startClientID",    "startDevice",        "inputIOClientID", "producerIOClientID",
        "outputOperations", "invalidOutputTimes", "outputOperation", "outputStream",
        "outputTimeFlags",  "requesterPID",       "setterPID",       "ownerPID",
        "controlVersion",   "willClientID",       "controlMatches"};
    ASSERT_TRUE(all.isDictionary());
    std::vector<std::string> got;
    for (const auto& [key, value] : all.asDictionary()) {
        got.push_back(key);
        EXPECT_TRUE(value.isInteger()) << key;
    }
    // Comparing whole vectors catches a missing, an extra and a misplaced key alike.
    EXPECT_EQ(got, keys);
    EXPECT_EQ(all.find("version")->asInt64(), 6);
    EXPECT_EQ(all.find("controlVersion")->asInt64(), 1);
    EXPECT_EQ(all.find("requesterPID")->asInt64(), 77);
}

}  // namespace
}  // namespace corvane::microphone::plugin_test
