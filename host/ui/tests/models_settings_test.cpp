// The Settings window's models without widgets: the push status section over the service's
// replies (through the real client and a scripted socket), its texts, the microphone's
// registration files, and the address picker's items.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "settings/address_choice_model.hpp"
#include "settings/microphone_setup_model.hpp"
#include "settings/notification_settings_model.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Model = NotificationSettingsModel;

// The three malformed payloads tried below all have to end in this one sentence. It is spelled out
// here instead of being read from the model, so a change of wording there fails the test.
const std::string invalidStatusSentence =
    "The Corvane background service returned an invalid status.";

// Joins the reply by hand. devices goes in as raw JSON and detail without escaping, so a quote or
// backslash in detail would break the text. For example (true, "[]", "x") gives
// {"devices":[],"configured":true,"enabledSandbox":true,"enabledProduction":false,"detail":"x"}.
std::string statusJson(bool configured, const std::string& devices, const std::string& detail) {
    return std::string(R"({"devices":)") + devices + R"(,"configured":)" +
           (configured ? "true" : "false") +
           R"(,"enabledSandbox":true,"enabledProduction":false,"detail":")" + detail + R"("})";
}

// Device a carries a lastStatus and device b does not, and the tests expect both to be accepted,
// so that key is optional. Only a is both authorized and registered, which makes it the only one
// of the two that can be tested.
const std::string twoDevices =
    R"([{"clientID":"a","environment":"sandbox","authorized":true,"registered":true,)"
    R"("lastStatus":"device_token_invalid"},)"
    R"({"clientID":"b","environment":"production","authorized":true,"registered":false}])";

// Sets only the id, which is matched against a device's clientID, and the name. The other fields
// of the snapshot keep their defaults.
service_protocol::AuthorizedClientSnapshot phone(std::string id, std::string name) {
    service_protocol::AuthorizedClientSnapshot client;
    client.id = std::move(id);
    client.name = std::move(name);
    return client;
}

class ScratchFolder {
  public:
    ScratchFolder() {
        // mkdtemp replaces the six X characters in place, so the name has to be a writable array
        // and not a pointer to a literal. Each instance gets a folder of its own, and tests
        // running side by side do not meet.
        char name[] = "/tmp/corvane-settings-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("no scratch folder");
        path_ = name;
    }
    ~ScratchFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The service's two push requests on a real socket, answered with scripted payloads (or the
// service's refusal sentence), in this process.
class PushStatusService {
  public:
    PushStatusService(TestExecutor& test, const fs::path& socket) {
        // Client and server live in the same process, so the peer's executable is this test
        // program itself. The handler captures this, so the object has to stay where it was built
        // for as long as the server runs.
        server_ = local_ipc::Server::listen(
            test.executor(), socket,
            local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")}),
            [this](local_ipc::Peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
                // Decoding with the service's own signature table means that a request the real
                // client encodes wrongly fails here and does not get a scripted answer.
                const local_ipc::Request decoded = local_ipc::decodeRequest(
                    request.view(),
                    service_protocol::signatures(service_protocol::Protocol::serviceControl));
                received.push_back(decoded.selector);
                // The status request carries no arguments, so targets grows only with the test
                // request, whose first argument is the chosen phone's id. received grows with
                // both.
                if (!decoded.arguments.empty())
                    targets.push_back(std::get<std::string>(decoded.arguments.at(0)));
                // The frame holds either an error or data, and a refusal wins over the payload
                // while it is set. Both texts go through json::encode, so the quotes inside a
                // status payload do not end the frame's own string early.
                const std::string frame = refusal ? R"({"error":)" + json::encode(*refusal) + "}"
                                                  : R"({"data":)" + json::encode(payload) + "}";
                co_return SecureBuffer(asBytes(std::string_view(frame)));
            });
    }
    std::string payload;
    // Stays in force for each later request until a test resets it, as does payload. Both are read
    // when the request arrives, so they have to be set before the executor runs it.
    std::optional<std::string> refusal;
    std::vector<std::string> received;
    std::vector<std::string> targets;

  private:
    // Declared last, so it is destroyed first: the handler writes to the members above and they
    // have to outlive the server.
    std::unique_ptr<local_ipc::Server> server_;
};

class NotificationSettingsModelTest : public ::testing::Test {
  protected:
    // The socket path is the same for both ends, and the service is built first, so it is already
    // listening when the client is made. The model gets its request functions from that client,
    // which takes the whole path from model to socket through real code.
    NotificationSettingsModelTest()
        : service(test, folder.path() / "control"),
          client(std::make_shared<CorvaneServiceClient>(
              test.executor(),
              CorvaneServiceClient::Options{
                  folder.path() / "control",
                  local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")})})),
          model(Model::create(test.executor(), Model::Requests::of(client))) {}

    // Runs the request under way to its end on the real socket.
    void settle() {
        // One runReady is not enough, because the reply crosses a real socket and may not be
        // readable yet. Up to 200 passes are made, giving up the processor between them, and the
        // loop ends as soon as the model is no longer busy.
        for (int pass = 0; pass < 200 && model->busy.value(); ++pass) {
            test.runReady();
            if (model->busy.value()) std::this_thread::yield();
        }
        // A failed ASSERT leaves only this helper. The calling test goes on, and its own
        // expectations then fail as well.
        ASSERT_FALSE(model->busy.value());
    }

    // The order of these members matters. The folder comes first because the service and the
    // client take their socket path from it, and it is removed last, after model, client and
    // service are gone. The executor likewise outlives those that run on it.
    ScratchFolder folder;
    TestExecutor test;
    PushStatusService service;
    std::shared_ptr<CorvaneServiceClient> client;
    std::shared_ptr<Model> model;
};

TEST_F(NotificationSettingsModelTest, TheFirstReplyReplacesTheDefaultAndPreselectsTheOnlyPhone) {
    EXPECT_EQ(model->status.value(), Model::initialStatus());
    EXPECT_EQ(model->detailLine(),
              "Push is not configured in this build. Remote access and Inbox delivery remain "
              "available.");
    // Only phone a is known as a client although the reply lists two devices. Preselection follows
    // the clients, so a is chosen and b is not in the way.
    model->setClients({phone("a", "Ana's iPhone")});
    service.payload = statusJson(true, twoDevices, "Ready.");
    model->refresh();
    EXPECT_TRUE(model->busy.value());
    model->refresh();  // dropped: one request at a time
    settle();
    // Two calls of refresh, yet one request at the service: the second call was dropped while the
    // first was under way and was not queued for later.
    EXPECT_EQ(service.received, (std::vector<std::string>{"notificationProviderStatusWithReply:"}));
    EXPECT_TRUE(model->status.value().configured);
    ASSERT_EQ(model->status.value().devices.size(), 2u);
    EXPECT_EQ(model->target.value(), "a");
    EXPECT_EQ(model->detailLine(), "Ready.");
    // The last push to this phone failed with device_token_invalid, but that does not block a new
    // test. What counts is that push is configured and that the target is listed, authorized and
    // registered.
    EXPECT_TRUE(model->canTest());

    // The test goes to the chosen phone; its reply is the new status.
    service.payload = statusJson(true, "[]", "Test sent.");
    // The reply to the test has the same form as a status reply and replaces the whole status, its
    // device list included. With "[]" the target a stays chosen but no longer matches a device.
    model->sendTest();
    settle();
    EXPECT_EQ(service.targets, (std::vector<std::string>{"a"}));
    EXPECT_EQ(model->detailLine(), "Test sent.");
    EXPECT_FALSE(model->canTest());  // the phone is no longer listed
}

TEST_F(NotificationSettingsModelTest, WithTwoPhonesNothingIsPreselected) {
    model->setClients({phone("a", "A"), phone("b", "B")});
    service.payload = statusJson(true, twoDevices, "Ready.");
    model->refresh();
    settle();
    // An empty target means that no phone is chosen. The model does not guess between two clients,
    // even though only a could be tested.
    EXPECT_EQ(model->target.value(), "");
    EXPECT_FALSE(model->canTest());
}

TEST_F(NotificationSettingsModelTest, AFailedRequestKeepsTheStatusAndShowsItsSentence) {
    model->setClients({phone("a", "A")});
    service.payload = statusJson(true, twoDevices, "Ready.");
    model->refresh();
    settle();
    // A copy of the good status, taken before the failures. Each case is compared with it, so a
    // reply that is only partly valid must not leave any of its fields behind.
    const Model::Status shown = model->status.value();

    struct Case {
        const char* name;
        std::optional<std::string> refusal;
        std::string payload;
        std::string sentence;
    };
    // Each case breaks one thing: a missing top-level flag, a missing flag inside a device, a
    // reply of the wrong JSON type, and a refusal by the service. In the last one the payload is
    // empty because the refusal is sent in its place.
    const Case cases[] = {
        {"no enabledProduction", std::nullopt,
         R"({"devices":[],"configured":true,"enabledSandbox":false,"detail":"x"})",
         invalidStatusSentence},
        {"a device without registered", std::nullopt,
         statusJson(true, R"([{"clientID":"a","environment":"e","authorized":true}])", "x"),
         invalidStatusSentence},
        {"not an object", std::nullopt, "[]", invalidStatusSentence},
        {"the service's refusal", "Push is switched off.", "", "Push is switched off."},
    };
    // All cases run on one model in turn. From the second on, the message of the case before is
    // still there when refresh is called, which gives the check for a cleared message something to
    // find.
    for (const Case& c : cases) {
        service.refusal = c.refusal;
        service.payload = c.payload;
        model->refresh();
        EXPECT_EQ(model->message.value(), std::nullopt) << c.name;  // cleared at the start
        settle();
        EXPECT_EQ(model->message.value(), c.sentence) << c.name;
        // The message takes precedence over the status detail. The stored detail is still
        // "Ready.", as the next check shows, but the line reads the failure.
        EXPECT_EQ(model->detailLine(), c.sentence) << c.name;
        EXPECT_EQ(model->status.value(), shown) << c.name;
    }
}

TEST(NotificationSettingsTexts, ReadinessAndOutcomesReadAsTheirSentences) {
    using Device = Model::Device;
    const Device ready{"a", "production", true, true, std::nullopt};
    // Authorization missing asks for notifications, registration missing asks to sign in. The
    // environment is compared exactly: "sandbox" gets its own sentence, while "Sandbox" falls
    // through to the general one.
    const std::pair<std::optional<Device>, std::string> readiness[] = {
        {std::nullopt, "Enable push on iPhone"},
        {Device{"a", "sandbox", false, true, std::nullopt}, "Allow notifications on iPhone"},
        {Device{"a", "sandbox", true, true, std::nullopt}, "Ready for sandbox push"},
        {Device{"a", "Sandbox", true, true, std::nullopt}, "Ready for push"},
        {ready, "Ready for push"},
        {Device{"a", "sandbox", true, false, std::nullopt}, "Sign in and enable push on iPhone"},
    };
    for (const auto& [device, text] : readiness)
        EXPECT_EQ(Model::deviceStatusText(device), text);

    // Four codes have sentences of their own and are matched with their case, so "APNS_ACCEPTED"
    // is not one of them. The rest become words: each underscore turns into a space, the first
    // letter of a word is raised and the others lowered. Nothing is trimmed, so
    // "tooMany__UNDERscores_" keeps a double space and one at its end, and a first letter outside
    // ASCII stays as it is.
    const std::pair<const char*, const char*> outcomes[] = {
        {"apns_accepted", "Accepted by Apple; presentation unconfirmed"},
        {"pending", "Waiting to send"},
        {"relay_unauthorized", "Authorization expired; enable push again on iPhone"},
        {"relay_unavailable", "Push service temporarily unavailable"},
        {"device_token_invalid", "Device Token Invalid"},
        {"APNS_ACCEPTED", "Apns Accepted"},
        {"tooMany__UNDERscores_", "Toomany  Underscores "},
        {"410 gone", "410 Gone"},
        {"ünicode_ok", "ünicode Ok"},
        {"", ""},
    };
    for (const auto& [raw, text] : outcomes)
        EXPECT_EQ(Model::pushStatusText(raw), text) << raw;
}

TEST(NotificationSettingsTexts, OnlyAConfiguredAuthorizedRegisteredChosenPhoneCanBeTested) {
    TestExecutor test;
    // Created without request functions, since this test sends nothing. It sets status and target
    // directly and reads canTest, which is worked out from the two.
    const auto model = Model::create(test.executor(), {});
    const Model::Device authorizedRegistered{"a", "sandbox", true, true, std::nullopt};
    struct Case {
        bool configured;
        std::string target;
        Model::Device device;
        bool canTest;
    };
    // The first row meets all conditions and each later row breaks exactly one: not configured, no
    // target, a target that is not listed, not authorized, not registered.
    const Case cases[] = {
        {true, "a", authorizedRegistered, true},
        {false, "a", authorizedRegistered, false},
        {true, "", authorizedRegistered, false},
        {true, "b", authorizedRegistered, false},
        {true, "a", {"a", "sandbox", false, true, std::nullopt}, false},
        {true, "a", {"a", "sandbox", true, false, std::nullopt}, false},
    };
    for (const Case& c : cases) {
        Model::Status status;
        status.configured = c.configured;
        status.devices = {c.device};
        model->status.set(status);
        model->target.set(c.target);
        EXPECT_EQ(model->canTest(), c.canTest) << c.configured << " " << c.target;
    }
}

class MicrophoneSetupModelTest : public ::testing::Test {
  protected:
    // Builds a model whose paths lie in the scratch folder and whose two actions are replaced by
    // coroutines of this fixture. With withTemplate false the installer path is still set, but no
    // file is there.
    std::shared_ptr<MicrophoneSetupModel> make(bool withTemplate) {
        MicrophoneSetupModel::Options options;
        options.unitFile = folder.path() / "data/systemd/user/corvane-microphone.service";
        options.autostartEntry = folder.path() / "config/autostart/corvane-microphone.desktop";
        options.installer =
            folder.path() / "Corvane/share/corvane/systemd/corvane-microphone.service";
        if (withTemplate) write(*options.installer);
        // The unit path is copied into the lambda because options is moved away at the end of this
        // method. The captures live in the lambda and not in the coroutine's frame, so the lambda
        // has to exist until the coroutine has finished.
        options.install = [this, unit = options.unitFile]() -> asio::awaitable<void> {
            // Counted before the failure is thrown, so installs tells the attempts and not the
            // successes.
            ++installs;
            if (installFails) throw std::runtime_error("systemctl refused");
            write(unit);
            co_return;
        };
        // Reads problem when the coroutine runs, not when refresh is called, so a test sets it
        // before it runs the executor.
        options.whyNotRunning = [this]() -> asio::awaitable<std::optional<std::string>> {
            ++checks;
            co_return problem;
        };
        return MicrophoneSetupModel::create(test.executor(), std::move(options));
    }
    // The same text goes into the unit, the desktop entry and the template. That is enough because
    // the model asks only whether the files exist. The stream is a temporary and closes at the end
    // of its statement, so the file is complete before the next refresh.
    static void write(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "[Unit]\n";
    }

    ScratchFolder folder;
    TestExecutor test;
    int installs = 0;
    bool installFails = false;
    int checks = 0;
    std::optional<std::string> problem;
};

TEST_F(MicrophoneSetupModelTest, InstalledFollowsEitherRegistrationFileOnEachRefresh) {
    const auto model = make(true);
    int told = 0;
    const auto watch = model->installed.subscribe([&](const bool&) { ++told; });
    model->refresh();
    // make(true) has already written the template. It only makes installing possible and does not
    // count as a registration.
    EXPECT_FALSE(model->installed.value());
    EXPECT_EQ(told, 0);  // an equal answer stores nothing

    const fs::path unit = folder.path() / "data/systemd/user/corvane-microphone.service";
    const fs::path entry = folder.path() / "config/autostart/corvane-microphone.desktop";
    write(unit);
    EXPECT_FALSE(model->installed.value());  // only a refresh looks
    model->refresh();
    EXPECT_TRUE(model->installed.value());
    // The unit goes and the entry comes before the next refresh, so the model sees one
    // registration both before and after, and its value stays true.
    fs::remove(unit);
    write(entry);
    model->refresh();
    EXPECT_TRUE(model->installed.value());
    // With neither file left the answer turns false. The watcher has then been told twice in five
    // refreshes: false to true when the unit appeared, and true to false here.
    fs::remove(entry);
    model->refresh();
    EXPECT_FALSE(model->installed.value());
    EXPECT_EQ(told, 2);  // the unit giving way to the entry changed nothing
}

// Only an installed microphone is asked whether it runs, after each refresh; its answer stays
// until the next, and a registration gone clears it.
TEST_F(MicrophoneSetupModelTest, AnInstalledMicrophoneSaysWhyItCannotRun) {
    const auto model = make(true);
    model->refresh();
    test.runReady();
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(model->cannotRun.value(), std::nullopt);

    const fs::path unit = folder.path() / "data/systemd/user/corvane-microphone.service";
    write(unit);
    problem = MicrophoneSetupModel::noPipeWireSentence;
    model->refresh();
    test.runReady();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(model->cannotRun.value(), MicrophoneSetupModel::noPipeWireSentence);
    // The answer of the last check is still shown at this point. It takes another refresh, and its
    // coroutine run to the end, to replace it with nothing.
    problem.reset();
    model->refresh();
    test.runReady();
    EXPECT_EQ(model->cannotRun.value(), std::nullopt);
    problem = MicrophoneSetupModel::notRunningSentence;
    model->refresh();
    test.runReady();
    EXPECT_EQ(model->cannotRun.value(), MicrophoneSetupModel::notRunningSentence);
    fs::remove(unit);
    model->refresh();
    // Checked without running the executor: with the registration gone, refresh itself clears the
    // sentence and starts no check.
    EXPECT_EQ(model->cannotRun.value(), std::nullopt);
    // Five refreshes, three checks: the first and the last found no registration and did not ask.
    EXPECT_EQ(checks, 3);
}

TEST_F(MicrophoneSetupModelTest, InstallingRegistersOrRaisesTheFailure) {
    const auto model = make(true);
    EXPECT_TRUE(model->installerAvailable());
    model->openInstaller();
    test.runReady();
    EXPECT_EQ(installs, 1);
    // No refresh is called here. The model looks at the files again by itself once the install has
    // ended.
    EXPECT_TRUE(model->installed.value());
    EXPECT_FALSE(model->failed.value());

    // The failure is thrown inside the coroutine and has to arrive as the failed flag. An
    // exception that escaped would come out of runReady instead.
    installFails = true;
    model->openInstaller();
    test.runReady();
    EXPECT_TRUE(model->failed.value());
    model->dismissFailure();
    EXPECT_FALSE(model->failed.value());
}

TEST_F(MicrophoneSetupModelTest, WithoutTheTemplateOrAFolderNothingCanBeInstalled) {
    EXPECT_FALSE(make(false)->installerAvailable());

    // An empty prefix gives no template path at all, which differs from make(false), where there
    // is a path but no file behind it. Neither can install.
    const auto live = MicrophoneSetupModel::Options::live({}, test.executor());
    EXPECT_EQ(live.installer, std::nullopt);
    const auto folderless = MicrophoneSetupModel::create(test.executor(), live);
    EXPECT_FALSE(folderless->installerAvailable());
    folderless->openInstaller();
    // The executor has not run since openInstaller, so the refusal is raised at once and no
    // install is started.
    EXPECT_TRUE(folderless->failed.value());
}

TEST_F(MicrophoneSetupModelTest, TheLivePlacesAreTheBackendsAndTheProductFolders) {
    // The old value is copied into a string, since the pointer from getenv may no longer be valid
    // once setenv has run.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> before =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    const auto live = MicrophoneSetupModel::Options::live("/opt/Corvane", test.executor());
    // Given back before the first expectation, so a failing one cannot leave the scratch folder in
    // the environment of later tests. A variable that was not set is removed again, not set to an
    // empty text.
    if (before)
        ::setenv("XDG_DATA_HOME", before->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    // The unit where the systemd backend copies it, the folder the user manager reads whatever
    // this app's data home.
    EXPECT_EQ(live.unitFile,
              files::homeFolder() / ".local/share/systemd/user/corvane-microphone.service");
    // Only the end of this path is checked, because its beginning depends on the configuration
    // folder of the user who runs the test.
    EXPECT_EQ(live.autostartEntry.filename(), "corvane-microphone.desktop");
    EXPECT_EQ(live.autostartEntry.parent_path().filename(), "autostart");
    EXPECT_EQ(live.installer, "/opt/Corvane/share/corvane/systemd/corvane-microphone.service");
}

// The process's own variables set for one test and given back after it, for the live places
// that read them.
class ScopedVariables {
  public:
    // Names have to differ within one list. The values are saved and given back in the same order,
    // so for a repeated name the value given back last would be the one set here first.
    explicit ScopedVariables(std::vector<std::pair<std::string, std::string>> values) {
        for (auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            // An empty optional records that the variable was not set, which is not the same as
            // being set to an empty text.
            saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedVariables() {
        for (const auto& [name, before] : saved_) {
            if (before)
                ::setenv(name.c_str(), before->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The installer of this build's product folder for a user with a scratch home: the user-service
// layer picks its backend, registers the audio host and starts it (with no PipeWire in the scratch
// runtime folder it ends at once), and the row then reads installed.
TEST(MicrophoneInstall, TheRealInstallRegistersTheAudioHostAndTheRowReadsInstalled) {
    ScratchFolder folder;
    const fs::path data = folder.path() / "data";
    const fs::path config = folder.path() / "config";
    fs::create_directories(folder.path() / "run");
    // A runtime folder has to belong to its user alone, mode 0700, as programs that use
    // XDG_RUNTIME_DIR expect.
    fs::permissions(folder.path() / "run", fs::perms::owner_all);
    // Set before the live options are made and before any program is started, because both take
    // their folders from the environment. Declared after the folder, so the variables are given
    // back before it is removed.
    const ScopedVariables variables({{"HOME", (folder.path() / "home").string()},
                                     {"XDG_DATA_HOME", data.string()},
                                     {"XDG_CONFIG_HOME", config.string()},
                                     {"XDG_RUNTIME_DIR", (folder.path() / "run").string()}});
    asio::io_context worker;
    // Without the guard, run would return as soon as the worker had nothing to do, and a later
    // install would find no thread to run on.
    auto keep = asio::make_work_guard(worker);
    std::thread workerThread([&worker] { worker.run(); });
    asio::io_context main;
    const fs::path prefix = programs::installPrefix();
    // The model lives on main, which this test runs by hand, while the live install and check get
    // the worker's executor.
    const auto model = MicrophoneSetupModel::create(
        main.get_executor(), MicrophoneSetupModel::Options::live(prefix, worker.get_executor()));
    model->refresh();
    EXPECT_FALSE(model->installed.value());
    ASSERT_TRUE(model->installerAvailable());

    model->openInstaller();
    // A minute only as a safety net.
    const auto runUntil = [&](const std::function<bool()>& done) {
        // The condition is tried between slices of at most 50 ms, and run_for returns early when
        // main has no work. After a minute the loop gives up, and the last call of done decides
        // the result.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            main.restart();  // it stops whenever it has run out of work
            main.run_for(50ms);
        }
        return done();
    };
    // Waiting for installed alone would stop too early, since the reason it cannot run comes from
    // a check that follows. A failure ends the wait as well, and the expectations below tell the
    // two apart.
    runUntil([&] {
        return (model->installed.value() && model->cannotRun.value()) || model->failed.value();
    });
    EXPECT_FALSE(model->failed.value());
    EXPECT_TRUE(model->installed.value());
    // No PipeWire answers in the scratch runtime folder: the row says so.
    EXPECT_EQ(model->cannotRun.value(), MicrophoneSetupModel::noPipeWireSentence);

    // With PipeWire running there, installing again starts the audio host, which then runs.
    const std::string bus = "unix:path=" + (folder.path() / "run/bus").string();
    const ScopedVariables session({{"DBUS_SESSION_BUS_ADDRESS", bus}});
    process::SpawnOptions spawn;
    spawn.searchPath = true;
    // Taken after both sets of variables are in place, so the started programs see the scratch
    // folders and the bus address. searchPath is needed because they are named without a folder.
    spawn.environment = process::currentEnvironment();
    // With --nofork the daemon stays the process that was spawned, so terminating the child later
    // ends the daemon itself.
    process::Child busDaemon =
        process::Child::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus}, spawn);
    // The socket file shows that the bus is up. PipeWire is started only after that, and the
    // install only after PipeWire's own socket has appeared.
    ASSERT_TRUE(runUntil([&] { return fs::exists(folder.path() / "run/bus"); }));
    process::Child pipewire = process::Child::spawn({"pipewire"}, spawn);
    ASSERT_TRUE(runUntil([&] { return fs::exists(folder.path() / "run/pipewire-0"); }));
    model->openInstaller();
    // The sentence from the first install stays until the new check has answered, so its
    // disappearance is the sign that the audio host now runs. The text after the macro is
    // evaluated only if the wait fails.
    EXPECT_TRUE(runUntil([&] { return !model->cannotRun.value() || model->failed.value(); }))
        << *model->cannotRun.value();
    EXPECT_FALSE(model->failed.value());
    EXPECT_EQ(model->cannotRun.value(), std::nullopt);
    // Dropping the guard lets run return once its work is done. Joining first would wait without
    // end.
    keep.reset();
    workerThread.join();
    // The audio host this install started ends with the PipeWire it serves.
    const fs::path audioHost = programs::programPath(programs::Program::audioHost, prefix);
    // Looks through /proc for a process whose executable is the audio host. Entries that are no
    // process, or whose link may not be read, give an empty path and so do not match. An
    // unreadable /proc gives an empty walk and the answer false.
    const auto audioHostRuns = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            std::error_code unreadable;
            if (fs::canonical(entry.path() / "exe", unreadable) == fs::canonical(audioHost))
                return true;
        }
        return false;
    };
    // Has to be seen running before PipeWire is stopped. Otherwise the wait for its end would also
    // pass if it had not started at all.
    EXPECT_TRUE(audioHostRuns());
    pipewire.terminate(2000ms);
    EXPECT_TRUE(runUntil([&] { return !audioHostRuns(); }));
    busDaemon.terminate(2000ms);
    const fs::path unit = data / "systemd/user/corvane-microphone.service";
    const fs::path entry = config / "autostart/corvane-microphone.desktop";
    ASSERT_TRUE(fs::exists(unit) || fs::exists(entry));
    if (fs::exists(entry)) {
        std::ifstream read(entry);
        const std::string text((std::istreambuf_iterator<char>(read)),
                               std::istreambuf_iterator<char>());
        const std::string program =
            programs::programPath(programs::Program::audioHost, prefix).string();
        // The program's full path has to stand in quotes, so that a space in it does not split the
        // command.
        EXPECT_NE(text.find("Exec=\"" + program + "\""), std::string::npos) << text;
    }
}

TEST(AddressChoice, ThePickerOffersAutomaticTheCandidatesAndAPinnedAddressThatIsGone) {
    using service_protocol::local_address::Candidate;
    using service_protocol::local_address::Kind;
    const Candidate wifi{"192.168.1.20", "wlan0", Kind::wifi};
    const Candidate vpn{"10.0.0.5", "wg0", Kind::vpn};

    // Nothing to choose: the address as a value.
    AddressChoice plain = addressChoice({{}, std::nullopt, false, "192.168.1.20", 47815, {}});
    // No candidates and no chosen address leave only one thing to show, so the address is a plain
    // value. With no address either, the value reads "Unavailable".
    EXPECT_FALSE(plain.picker);
    EXPECT_EQ(plain.value, "192.168.1.20");
    EXPECT_EQ(addressChoice({}).value, "Unavailable");

    AddressChoice both = addressChoice({{wifi, vpn}, std::nullopt, false, {}, std::nullopt, "r"});
    ASSERT_TRUE(both.picker);
    EXPECT_EQ(both.items,
              (std::vector<AddressChoice::Item>{{"Automatic (10.0.0.5)", std::nullopt},
                                                {"192.168.1.20 — Wi-Fi (wlan0)", "192.168.1.20"},
                                                {"10.0.0.5 — VPN (wg0)", "10.0.0.5"}}));
    // An empty selection stands for the "Automatic" item, whose own address is empty too.
    EXPECT_EQ(both.selected, std::nullopt);
    // No port was passed in, and the caption falls back to 51821. The case below passes 47815 and
    // reads that number instead.
    EXPECT_TRUE(both.portCaption.ends_with("on UDP port 51821.")) << both.portCaption;
    EXPECT_EQ(both.reason, std::nullopt);  // only for a pinned address that is gone

    // The chosen address is in no candidate, yet it still gets an item and stays selected, so the
    // picker shows what is set. "Automatic" has no address in brackets, as there is neither a
    // candidate nor an invitation to take it from.
    AddressChoice gone = addressChoice({{}, "10.9.9.9", true, {}, 47815, "Reconnect."});
    ASSERT_TRUE(gone.picker);
    EXPECT_EQ(gone.items,
              (std::vector<AddressChoice::Item>{{"Automatic", std::nullopt},
                                                {"10.9.9.9 — not available now", "10.9.9.9"}}));
    EXPECT_EQ(gone.selected, "10.9.9.9");
    EXPECT_TRUE(gone.portCaption.ends_with("on UDP port 47815.")) << gone.portCaption;
    EXPECT_EQ(gone.reason, "Reconnect.");
}

// Without a chosen address, "Automatic" names the address the service's invitations name, and
// says why when that is not the one the candidates suggest.
TEST(AddressChoice, AutomaticNamesTheAddressOfTheInvitation) {
    using service_protocol::local_address::Candidate;
    using service_protocol::local_address::Kind;
    const Candidate documentation{"192.0.2.2", "eth0", Kind::ethernet};
    const Candidate wifi{"192.168.1.20", "wlan0", Kind::wifi};
    const Candidate vpn{"10.0.0.5", "wg0", Kind::vpn};
    const struct {
        std::vector<Candidate> candidates;
        std::optional<std::string> invitation;
        std::string automatic;
        std::optional<std::string> reason;
    } cases[] = {
        {{documentation},
         "127.0.0.1",
         "Automatic (127.0.0.1)",
         "Invitations name 127.0.0.1, so only this computer can use them: none of its addresses "
         "is on a private network."},
        {{wifi, vpn},
         "192.168.1.20",
         "Automatic (192.168.1.20)",
         "Invitations name 192.168.1.20, this computer's first address on a private network."},
        {{wifi, vpn}, "10.0.0.5", "Automatic (10.0.0.5)", std::nullopt},
        {{wifi}, std::nullopt, "Automatic (192.168.1.20)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.automatic);
        const AddressChoice choice =
            addressChoice({c.candidates, std::nullopt, false, c.invitation, 47815, {}});
        ASSERT_TRUE(choice.picker);
        EXPECT_EQ(choice.items.front(), (AddressChoice::Item{c.automatic, std::nullopt}));
        EXPECT_EQ(choice.reason, c.reason);
    }
    // A chosen address is what invitations name: no reason to give.
    const AddressChoice chosen =
        addressChoice({{wifi, vpn}, "192.168.1.20", false, "192.168.1.20", 47815, {}});
    EXPECT_EQ(chosen.items.front(), (AddressChoice::Item{"Automatic (10.0.0.5)", std::nullopt}));
    EXPECT_EQ(chosen.reason, std::nullopt);
}

}  // namespace
}  // namespace corvane::host::ui
