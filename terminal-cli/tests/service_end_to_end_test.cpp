// The tool against the real corvane-service of its product folder, with a phone paired and
// signed in over QUIC on 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>

#include "../../transport/tests/test_client.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;
namespace fs = std::filesystem;

// The value of `name` in the query of an invitation URL (no decoding needed for its values).
std::string invitationItem(const std::string& url, const std::string& name) {
    const std::string query = "&" + url.substr(url.find('?') + 1) + "&";
    const std::size_t at = query.find("&" + name + "=");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 2;
    return query.substr(start, query.find('&', start) - start);
}

// Reads the child's standard output up to a line starting with `prefix` (empty at its end or
// after the limit).
std::string lineStartingWith(process::Child& child, std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{child.output().get(), POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) continue;
        char byte = 0;
        if (::read(child.output().get(), &byte, 1) != 1) return {};
        if (byte != '\n') {
            line += byte;
            continue;
        }
        if (line.starts_with(prefix)) return line;
        line.clear();
    }
    return {};
}

TEST(TerminalCliServiceEndToEnd, DevicesListsAPhoneSignedInOverQuic) {
    ToolLayout layout;
    const fs::path service = layout.root() / "libexec/corvane/corvane-service";
    testing::placeProgram(programs::programPath(programs::Program::service), service);
    process::SpawnOptions options;
    options.environment = layout.environment();
    options.output = process::Stream::pipe;
    options.errorOutput = process::Stream::null;
    process::Child host = process::Child::spawn({service.string(), "--port", "0"}, options);
    const std::string url = lineStartingWith(host, "corvane://");
    ASSERT_FALSE(url.empty());

    EXPECT_EQ(layout.run({"devices"}).output, "");

    transport::test::TestPhone phone;
    const auto port = static_cast<std::uint16_t>(std::stoi(invitationItem(url, "port")));
    const std::string pin = invitationItem(url, "pin");
    auto connection = transport::test::dialHost(port);
    ASSERT_TRUE(connection);
    const std::string reply = transport::test::sendFirstRequest(
        *connection, phone.request(pin, transport::test::nonceAt(transport::test::unixMs()),
                                   invitationItem(url, "token"), "Anna's phone"));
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
