// The tool against the real corvane-service of its product folder, with a phone paired and
// signed in over QUIC on 127.0.0.1.
#include <gtest/gtest.h>

#include "../../transport/tests/test_client.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;

TEST(TerminalCliServiceEndToEnd, DevicesListsAPhoneSignedInOverQuic) {
    ToolLayout layout;
    std::string url;
    process::Child host = layout.startService(url);
    ASSERT_FALSE(url.empty());

    EXPECT_EQ(layout.run({"devices"}).output, "");

    transport::test::TestPhone phone;
    const auto port =
        static_cast<std::uint16_t>(std::stoi(service::testing::invitationValue(url, "port")));
    const std::string pin = service::testing::invitationValue(url, "pin");
    auto connection = transport::test::dialHost(port);
    ASSERT_TRUE(connection);
    const std::string reply = transport::test::sendFirstRequest(
        *connection,
        phone.request(pin, transport::test::nonceAt(transport::test::unixMs()),
                      service::testing::invitationValue(url, "token"), "Anna's phone"));
    ASSERT_NE(reply.find("authenticate-ok"), std::string::npos) << reply;

    const auto devices = layout.run({"devices"});
    EXPECT_EQ(devices.exitCode, 0) << devices.errorOutput;
    EXPECT_EQ(devices.output, phone.clientID + "  Anna's phone  connected\n");
    // The service also runs the agents' content commands on its host: a link for the phone.
    const auto link = layout.run({"open-url", "https://example.com/"});
    EXPECT_EQ(link.exitCode, 0) << link.errorOutput;
    EXPECT_EQ(link.errorOutput, "");

    connection->close(0, "done");
    host.sendSignal(SIGTERM);
    EXPECT_TRUE(host.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace corvane::terminal_cli
