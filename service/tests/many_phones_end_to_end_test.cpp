// Many phones at the real service at once: each a process of its own that signs in through the
// library's client exports and sends its terminal commands through the transport bridge.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "phone_process.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

using terminal::TerminalCommand;
using terminal::TerminalReply;

class ManyPhonesEndToEnd : public testing::ProductServiceTest {};

// Fifty phones that create a terminal each at the same moment, far more than the host takes in
// at once, make fifty terminals: every phone told that the Mac is busy sends its command again
// until it is taken, and none is taken twice.
TEST_F(ManyPhonesEndToEnd, FiftyPhonesCreatingATerminalEachAtOnceMakeFiftyTerminals) {
    constexpr int phoneCount = 50;
    // The phone processes start side by side; they then pair one after another, since the
    // service opens the next invitation once the last one paired a phone.
    std::vector<std::unique_ptr<PhoneProcess>> phones;
    struct EndTogether {
        std::vector<std::unique_ptr<PhoneProcess>>& phones;
        ~EndTogether() {
            for (auto& phone : phones)
                phone->endInput();
        }
    } endTogether{phones};
    for (int i = 0; i < phoneCount; ++i)
        phones.push_back(std::make_unique<PhoneProcess>(port_, pin_));
    for (int i = 0; i < phoneCount; ++i) {
        const std::string url = testing::outputLineStartingWith(*host_, "corvane://");
        ASSERT_FALSE(url.empty());
        phones[i]->tell("pair " + testing::invitationValue(url, "token"));
        ASSERT_EQ(phones[i]->answer(), "signed-in") << "phone " << i;
    }

    std::set<std::string> created;
    for (auto& phone : phones) {
        TerminalCommand create(TerminalCommand::Action::create, Uuid::random().text());
        create.provider = terminal::TerminalProvider::shell;
        create.size = terminal::TerminalSize{80, 24};
        create.directory = work().string();
        created.insert(*create.id);
        endsWithTheTest(*create.id);
        phone->tell("send " + json::encode(create));
    }
    std::set<std::string> running;
    for (auto& phone : phones) {
        const std::string answer = phone->answer();
        ASSERT_TRUE(answer.starts_with("reply ")) << answer;
        const auto reply = json::decode<TerminalReply>(answer.substr(6));
        ASSERT_TRUE(reply.session) << answer;
        EXPECT_EQ(reply.session->state, terminal::TerminalSession::State::running);
        running.insert(reply.session->id);
    }
    EXPECT_EQ(running, created);

    // Each phone sees the one terminal it made, and its tmux server runs: fifty in all, no more.
    std::set<std::string> listed;
    std::size_t listedCount = 0;
    for (auto& phone : phones) {
        phone->tell("send " + json::encode(TerminalCommand(TerminalCommand::Action::list)));
        const std::string answer = phone->answer();
        ASSERT_TRUE(answer.starts_with("reply ")) << answer;
        const auto reply = json::decode<TerminalReply>(answer.substr(6));
        ASSERT_TRUE(reply.sessions) << answer;
        listedCount += reply.sessions->size();
        for (const terminal::TerminalSession& session : *reply.sessions)
            listed.insert(session.id);
    }
    EXPECT_EQ(listedCount, static_cast<std::size_t>(phoneCount));
    EXPECT_EQ(listed, created);
    for (const std::string& id : created)
        EXPECT_NE(tmux(id, {"list-sessions"}), "") << id;
}

}  // namespace
}  // namespace corvane::service
