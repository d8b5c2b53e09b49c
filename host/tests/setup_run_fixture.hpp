// A coordinator over a scripted environment on a TestExecutor's manual clock, with what the
// coordinator published kept in order; helpers put the scripted service and steps into shape.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/host/setup_coordinator.hpp"
#include "corvane/platform/test_executor.hpp"
#include "scripted_setup_environment.hpp"
#include "setup_fixture.hpp"

namespace corvane::host {

class SetupRunFixture : public ::testing::Test {
  protected:
    using ReadinessState = service_protocol::HostAccessReadinessState;

    void SetUp() override { makeCoordinator(); }

    void makeCoordinator() {
        SetupCoordinator::Options options;
        options.defaults = environment->defaults;
        coordinator = SetupCoordinator::make(test.executor(), environment, options);
        phaseWatch = coordinator->phase().subscribe(
            [this](const SetupPhase& next) { phases.push_back(next); });
    }

    SetupPhase phase() const { return coordinator->phase().value(); }
    SetupInputs& inputs() { return environment->scriptedInputs; }
    void setItem(const std::string& id, ReadinessState state, std::string detail = {}) {
        setup_test::setItem(inputs(), id, state, std::move(detail));
    }
    bool published(const SetupPhase& wanted) const {
        return std::find(phases.begin(), phases.end(), wanted) != phases.end();
    }

    // The service enabled, ready and with its identity; nobody connected, no terminal running.
    void serviceUp() {
        environment->makeReady();
        inputs().connectedClientsKnown = true;
        inputs().runningTerminalSessions = 0;
        setItem("service-identity", ReadinessState::ready);
    }
    // Every step settled: the setup was once completed (so the features it did not switch on are
    // off by choice), the local network, the folders and tmux ready, one iPhone paired.
    void everythingSettled() {
        serviceUp();
        environment->defaults->set(setup_keys::completedOnce, true);
        setItem("local-network", ReadinessState::ready);
        setItem("full-disk-access", ReadinessState::ready);
        setItem("terminal-tool-tmux", ReadinessState::ready);
        inputs().clients.push_back(setup_test::client("a", false));
    }

    TestExecutor test;
    std::shared_ptr<ScriptedSetupEnvironment> environment =
        std::make_shared<ScriptedSetupEnvironment>();
    std::shared_ptr<SetupCoordinator> coordinator;
    std::vector<SetupPhase> phases;
    Published<SetupPhase>::Subscription phaseWatch;
};

}  // namespace corvane::host
