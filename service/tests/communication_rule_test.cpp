// The communication rule of a terminal session, on the real service with a paired phone.
#include "corvane/service/communication_rule.hpp"

#include <gtest/gtest.h>

#include "corvane/transport/delivery_queue.hpp"
#include "paired_service.hpp"

namespace corvane::service {
namespace {

class CommunicationRule : public testing::PairedService {
  protected:
    // Gives the phone a device record with the policy.
    void setPolicy(const std::string& clientID, transport::NotificationPolicy policy) {
        transport::Server& server = host_->server();
        std::lock_guard lock(server.deliveryMutex());
        transport::NotificationDevice device;
        device.policy = std::move(policy);
        server.deliveriesLocked().notificationDevices.putLocked(clientID, std::move(device));
    }

    static transport::NotificationPolicy policyMuting(std::string session) {
        transport::NotificationPolicy policy;
        policy.version = 1;
        policy.enabled = true;
        if (session.empty())
            policy.categories["agent_finished"] = "off";
        else
            policy.overrides = {{"session", std::move(session), "agent_finished", "off"}};
        return policy;
    }
};

TEST_F(CommunicationRule, OnlyUrgentOnceEveryPhoneWithARecordMutesFinishedAgents) {
    transport::Server& server = host_->server();
    EXPECT_FALSE(urgentOnly(server, id_)) << "no phone has a device record";

    setPolicy(phone_.clientID, policyMuting(id_));
    EXPECT_TRUE(urgentOnly(server, id_));
    EXPECT_FALSE(urgentOnly(server, Uuid::random().text())) << "another session";

    // A policy that keeps the category on for the session wins over muting it elsewhere.
    transport::NotificationPolicy quiet = policyMuting("");
    quiet.overrides = {{"session", id_, "agent_finished", "quiet"}};
    setPolicy(phone_.clientID, quiet);
    EXPECT_FALSE(urgentOnly(server, id_));
    setPolicy(phone_.clientID, policyMuting(""));
    EXPECT_TRUE(urgentOnly(server, Uuid::random().text()));
}

}  // namespace
}  // namespace corvane::service
