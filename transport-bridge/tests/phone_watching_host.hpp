// A signed-in phone that drives the connecting side through the controller, against a host
// started through it; the host publishes one display, which the phone may select and watch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "host_with_phone.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge::testing {

class PhoneWatchingHost : public HostWithPhone {
  protected:
    static constexpr const char* display = "display-1";

    // Publishes a ready catalog of one display.
    void publishDisplay() {
        RemoteSourceDescriptor source;
        source.id = display;
        source.pixelWidth = 2560;
        source.pixelHeight = 1600;
        source.pointPixelScale = 2;
        source.title = "Display";
        RemoteSourceCatalog catalog;
        catalog.availability = RemoteCaptureAvailability::ready;
        catalog.sources = {source};
        runOnController(bridge().setSourceCatalog(catalog));
    }

    // Publishes the display and selects it for the phone.
    void watchDisplay() {
        publishDisplay();
        EXPECT_EQ(runOnController(bridge().selectSource(display, pin_)).id, display);
    }

    // The host's status once `ready` holds for it, waiting on its changes.
    template <class Ready>
    static HostTransportStatus hostStatusOnce(Ready ready) {
        using namespace std::chrono_literals;
        for (int waits = 0; waits < 60; ++waits) {
            HostTransportStatus status = runOnController(bridge().hostStatus());
            if (ready(status)) return status;
            runOnController(bridge().waitForHostStatusChange(1s));
        }
        ADD_FAILURE() << "the host status never got there";
        return {};
    }

    // The request id of the host's first motion stream that is not yet active.
    static std::string pendingMotionStart() {
        const HostTransportStatus status = hostStatusOnce([](const HostTransportStatus& s) {
            return !s.motionRequests.empty() && !s.motionRequests.front().active;
        });
        return status.motionRequests.empty() ? std::string()
                                             : status.motionRequests.front().requestID;
    }

    // The phone's motion of the display at `viewport`, started and completed by the host.
    RemoteMotionStream startedMotion(RemoteViewport viewport = RemoteViewport::full(1170, 2532)) {
        auto starting = std::async(std::launch::async, [this, viewport] {
            return runOnController(bridge().startMotion(viewport, 30, pin_));
        });
        Bytes configuration = toBytes("CVC1");
        configuration.resize(64, 1);
        runOnController(bridge().completeMotionStart(pendingMotionStart(), configuration));
        return starting.get();
    }
};

}  // namespace corvane::transport_bridge::testing
