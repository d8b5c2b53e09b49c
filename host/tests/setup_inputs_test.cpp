// Inputs snapshots of a real home model (not monitoring) that applied the snapshot a Linux
// service reports, and the rows planned from them.
#include "corvane/host/setup_inputs.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/host/host_home_model.hpp"
#include "corvane/host/setup_memory.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/test_executor.hpp"
#include "setup_fixture.hpp"

// Rows are written with designated initializers that name only the fields a row sets; the
// others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace setup_test;
using S = SetupStepID;
using St = SetupStatus;
using A = SetupAction::Kind;
using service_protocol::ServiceSnapshot;

// These tests feed a home model a decoded service snapshot through apply and check what
// SetupInputs::take reads back from it. The fixture owns what take gets besides the model and the
// arguments: in-memory defaults, an install prefix and a home under a fresh temporary folder, and
// a fixed system version. A case changes one of these, or the snapshot, before it calls take. The
// case with the Linux snapshot's rows goes one step further and hands the taken inputs to
// SetupPlan::steps.
class SetupInputsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char name[] = "/tmp/corvane-setup-inputs-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        HostHomeModel::Options options;
        options.startMonitoring = false;
        // The identity store keeps its items as files in the temporary folder, so they go away
        // with it in TearDown.
        options.keychain = core::HostIdentityStore(
            "net.example.identity", "TEAM.net.example",
            core::HostIdentityStore::Operations::fileStore(folder / "Keychain"));
        model = HostHomeModel::create(test.executor(), std::move(options));
        sources.defaults = UserDefaults::inMemory();
        sources.installPrefix = folder / "Applications" / "Corvane";
        sources.home = folder;
        sources.interruptedAtLaunch = false;
        // Fixed, so that neither the copied value nor the planned rows depend on the kernel that
        // runs the tests.
        sources.osMajorVersion = 6;
        fs::create_directories(*sources.installPrefix);
    }
    void TearDown() override {
        // The model is released before the folder goes, because its identity store is backed by
        // files in there.
        model.reset();
        fs::remove_all(folder);
    }

    // The path is relative, so the tests have to run from the folder that holds tests/. A file
    // that does not open leaves the text empty, and the failure then surfaces in the decoding.
    ServiceSnapshot linuxSnapshot() const {
        std::ifstream in("tests/fixtures/linux_service_snapshot.json");
        std::stringstream text;
        text << in.rdbuf();
        return json::decode<ServiceSnapshot>(text.str());
    }
    SetupInputs take(SetupInputs::Arguments arguments = {}) {
        // Arguments that say notRegistered are turned into enabled, so a case need not mention the
        // service. It also means that no case can take inputs of an unregistered service through
        // this helper.
        if (arguments.service == ServiceRegistration::notRegistered)
            arguments.service = ServiceRegistration::enabled;
        return SetupInputs::take(*model, std::move(arguments), sources);
    }

    // Declared before the model, which is created on its executor: members are destroyed in
    // reverse order, so the executor outlives the model.
    TestExecutor test;
    fs::path folder;
    std::shared_ptr<HostHomeModel> model;
    SetupInputs::Sources sources;
};

TEST_F(SetupInputsTest, CopiesTheModelAndTheCallersArguments) {
    model->apply(linuxSnapshot());
    SetupInputs::Arguments arguments;
    arguments.integrationsEnabled = true;
    arguments.integrations = {{"codex", "Installed", "Registered."},
                              {"claude", "Conflict", "Existing user-owned entry was preserved."}};
    arguments.waitingFor = S::files;
    arguments.busyStep = S::tools;
    arguments.terminalReload = TerminalReloadState::finished(2);
    const AppActivityState active(true);
    // Sources holds only a pointer to the activity state, so `active` has to live until the last
    // take of this test.
    sources.appActivity = &active;
    const SetupInputs in = take(arguments);
    EXPECT_EQ(in.connection, core::ConnectionPhase::ready);
    EXPECT_EQ(in.statusSummary, "Corvane is ready.");
    EXPECT_TRUE(in.connectedClientsKnown);
    EXPECT_TRUE(in.installedInApplications);
    EXPECT_TRUE(in.appIsActive);
    EXPECT_EQ(in.homeFolderName, folder.filename().string());
    EXPECT_EQ(in.readiness.size(), 7u);
    ASSERT_NE(in.item("local-network"), nullptr);
    EXPECT_EQ(in.item("nope"), nullptr);
    EXPECT_EQ(in.clients.size(), 1u);
    // The integrations come through in the caller's order with their texts unchanged, the conflict
    // included.
    EXPECT_EQ(in.integrations,
              (std::vector<SetupIntegrationStatus>{
                  {"codex", "Installed", "Registered."},
                  {"claude", "Conflict", "Existing user-owned entry was preserved."}}));
    EXPECT_EQ(in.waitingFor, S::files);
    EXPECT_EQ(in.busyStep, S::tools);
    EXPECT_EQ(in.terminalReload, TerminalReloadState::finished(2));
    EXPECT_EQ(in.osMajorVersion, 6);
    // Nothing changed in between: the same snapshot again.
    EXPECT_EQ(take(arguments), in);
    // A build tree is no installed copy.
    sources.installPrefix = folder / "build";
    // Only the prefix in the sources changed, from Applications/Corvane to build. The flag follows
    // because take looks at the sources anew on each call.
    EXPECT_FALSE(take(arguments).installedInApplications);
}

TEST_F(SetupInputsTest, AnInertServiceEmptiesTheReadinessItems) {
    ServiceSnapshot snapshot = linuxSnapshot();
    // The snapshot still carries its readiness items; the reason alone makes take drop them.
    snapshot.helperInertReason = "otherCopy";
    model->apply(snapshot);
    const SetupInputs in = take();
    EXPECT_EQ(in.helperInertReason, "otherCopy");
    EXPECT_TRUE(in.readiness.empty());
    // The ids come from the local snapshot, which keeps its items, so each lookup asks for an id
    // that would be found without the inert reason.
    for (const auto& original : *snapshot.accessReadiness)
        EXPECT_EQ(in.item(original.id), nullptr) << original.id;
}

TEST_F(SetupInputsTest, ConnectedClientsAreKnownOnlyWhileTheEndpointIsReady) {
    for (core::ConnectionPhase phase :
         {core::ConnectionPhase::notConfigured, core::ConnectionPhase::locked,
          core::ConnectionPhase::ready, core::ConnectionPhase::connecting,
          core::ConnectionPhase::connected, core::ConnectionPhase::unavailable}) {
        // The snapshot is the same in each pass and only the phase beside it changes, so a
        // different answer can come from nothing else. Note that `connected` counts as not known,
        // like the phases without an endpoint.
        model->apply(linuxSnapshot(), core::EndpointStatus{phase, "s", std::nullopt});
        EXPECT_EQ(take().connectedClientsKnown, phase == core::ConnectionPhase::ready)
            << core::rawValue(phase);
    }
}

TEST_F(SetupInputsTest, TheDefaultsGiveDeferredStepsAppliedDefaultsAndCompletion) {
    // The store shares the defaults object with the sources, so take sees what is written here. No
    // snapshot is applied in this test: these three fields need none.
    SetupMemoryStore memory(sources.defaults);
    memory.setDeferredSteps({S::files, S::agents});
    // Only the clipboard's own key is set, so exactly one capability counts as applied.
    sources.defaults->set(SetupMemoryStore::defaultKey(SetupCapability::clipboard), true);
    sources.defaults->set(setup_keys::completedOnce, true);
    const SetupInputs in = take();
    EXPECT_EQ(in.deferredSteps, (std::set<SetupStepID>{S::files, S::agents}));
    EXPECT_EQ(in.initialDefaultsApplied, std::set<SetupCapability>{SetupCapability::clipboard});
    EXPECT_TRUE(in.setupCompletedBefore);
}

TEST_F(SetupInputsTest, TheLinuxSnapshotPlansItsRows) {
    ServiceSnapshot snapshot = linuxSnapshot();
    model->apply(snapshot);
    SetupInputs::Arguments arguments;
    arguments.integrationsEnabled = true;
    arguments.integrations = {{"codex", "Installed", "Registered."},
                              {"codex-hooks", "Installed", "Codex runs Corvane's hooks."}};
    // The plan's steps on this system, none of them one that could never be done here.
    const auto rows = SetupPlan::steps(take(arguments), fixedDate);
    std::vector<S> ids;
    for (const SetupStep& row : rows)
        ids.push_back(row.id);
    // An assertion that stops the test, because the checks below index rows 0 to 5 by this order.
    ASSERT_EQ(ids, (std::vector<S>{S::service, S::terminals, S::localNetwork, S::tools, S::agents,
                                   S::iPhone}));
    EXPECT_EQ(rows[0].summary, "Running");
    EXPECT_EQ(rows[1].summary, "On");
    EXPECT_EQ(rows[2].status, St::complete);
    EXPECT_EQ(rows[2].summary, "Reachable");
    EXPECT_EQ(rows[3].summary, "Ready to run Codex");
    EXPECT_EQ(rows[4].status, St::complete);
    // The client's last use, 1700000500 in the snapshot, goes through fixedDate, which puts "@"
    // before the number.
    EXPECT_EQ(rows[5].subitems.at(0).detail, "Last used @1700000500");
    for (const SetupStep& row : rows)
        EXPECT_NE(row.status, St::actionRequired) << row.id;
}

TEST(OperatingSystemVersionTest, IsTheKernelsMajorNumber) {
    // The number depends on the machine, so only a lower bound can be checked.
    EXPECT_GT(operatingSystemMajorVersion(), 2);
}

}  // namespace
}  // namespace corvane::host

#pragma GCC diagnostic pop
