// A host with a paired phone whose delivery queue lives in a temporary data folder, with
// Terminals and Files on (content and links are served only then), and a content folder for the
// phone.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../../core/tests/temp_folder.hpp"
#include "host_with_phone.hpp"

namespace corvane::transport_bridge::testing {

class ContentHost : public HostWithPhone {
  protected:
    void SetUp() override {
        if (const char* previous = ::getenv("XDG_DATA_HOME")) previousData_ = previous;
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        HostWithPhone::SetUp();
        runOnController(bridge().setTerminalsAvailable(true));
    }
    void TearDown() override {
        HostWithPhone::TearDown();
        if (previousData_) {
            ::setenv("XDG_DATA_HOME", previousData_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    std::string clientID() const { return phone_.clientID; }

    core::testing::TempFolder folder_;
    std::optional<std::string> previousData_;
};

}  // namespace corvane::transport_bridge::testing
