/*
 * Checks the selector table from the outside: which names each protocol reaches, that decoding
 * obeys the same split, and how long a client waits for given operations. The tests go through
 * selectors, findSelector and signatures, so a row added or moved between protocols shows up here.
 */
#include "corvane/service-protocol/protocol.hpp"

#include <set>

#include <gtest/gtest.h>

namespace corvane::service_protocol {
namespace {

using local_ipc::ArgumentKind;

TEST(ControlProtocols, EachProgramReachesOnlyItsOwnSelectors) {
    std::set<std::string_view> service;
    std::set<std::string_view> agent;
    for (const SelectorInfo& info : selectors()) {
        if (info.inServiceControl) service.insert(info.name);
        if (info.inAgentControl) agent.insert(info.name);
    }
    // The sets merge repeated names, so this counts distinct ones: 29 for service control alone
    // plus 5 shared. A new service row has to raise it.
    EXPECT_EQ(service.size(), 34u);
    EXPECT_EQ(agent, (std::set<std::string_view>{
                         selector::fetchAgentSnapshot, selector::submitTerminalNotification,
                         selector::communicationRule, selector::contentCommand,
                         selector::presentationCommand, selector::todoCommand}));
    EXPECT_EQ(findSelector(selector::fetchSnapshot, Protocol::agentControl), nullptr);
    EXPECT_EQ(findSelector(selector::provisionHostIdentity, Protocol::agentControl), nullptr);
    EXPECT_EQ(findSelector(selector::fetchAgentSnapshot, Protocol::serviceControl), nullptr);
    EXPECT_EQ(findSelector("noSuchSelector:", Protocol::serviceControl), nullptr);
}

TEST(ControlProtocols, RequestsDecodeOnlyWithTheSenderProtocolsSignatures) {
    local_ipc::Request request{std::string(selector::provisionHostIdentity), {}};
    request.arguments.emplace_back(SecureBuffer(Bytes{'{', '}'}));
    const SecureBuffer encoded = local_ipc::encodeRequest(request);
    const auto decoded =
        local_ipc::decodeRequest(encoded.view(), signatures(Protocol::serviceControl));
    EXPECT_EQ(local_ipc::kindOf(decoded.arguments.at(0)), ArgumentKind::bytes);
    // The very same bytes fail here, because the agent lookup returns no signature for this
    // selector.
    EXPECT_THROW(local_ipc::decodeRequest(encoded.view(), signatures(Protocol::agentControl)),
                 local_ipc::IpcError);
}

TEST(ControlProtocols, ClientLimitsFollowTheOperation) {
    using namespace std::chrono_literals;
    const std::pair<std::string_view, std::optional<std::chrono::seconds>> cases[] = {
        {selector::fetchSnapshot, 10s},
        {selector::requestClipboardAccess, 30s},
        {selector::probeLocalNetwork, 20s},
        {selector::refreshTerminalTools, 20s},
        {selector::prepareUninstall, 60s},
        {selector::prepareFolder, 120s},
        {selector::prepareIdentity, 120s},
        {selector::setAdvertisedAddress, 10s},
        {selector::presentationCommand, std::nullopt},
    };
    // The lookup result is used without a null check, so each name in the list must be open to
    // service control. presentationCommand expects an empty optional, which differs from a limit
    // of zero.
    for (const auto& [name, limit] : cases)
        EXPECT_EQ(findSelector(name, Protocol::serviceControl)->clientTimeLimit, limit) << name;
}

}  // namespace
}  // namespace corvane::service_protocol
