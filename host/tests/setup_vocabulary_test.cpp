#include "corvane/host/setup_vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::host {
namespace {

TEST(SetupCapabilityTest, RawValuesAreTheCaseNamesInOrder) {
    std::vector<std::string> raws;
    for (SetupCapability capability : allSetupCapabilities) {
        raws.emplace_back(rawValue(capability));
        EXPECT_EQ(setupCapabilityFromRawValue(rawValue(capability)), capability);
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"screenSharing", "remoteControl", "terminals",
                                              "clipboard", "agents"}));
    EXPECT_EQ(setupCapabilityFromRawValue("Clipboard"), std::nullopt);
    EXPECT_EQ(setupCapabilityFromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::host
