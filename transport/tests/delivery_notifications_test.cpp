// Notification policy, the decision whether a delivery raises a push, and the device store on a
// real host with a paired test phone.
#include <filesystem>
#include <string>

#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/notification_labels.hpp"
#include "delivery_fixture.hpp"
#include "run_python.hpp"

namespace corvane::transport::delivery_test {
namespace {

namespace fs = std::filesystem;
using testing_support::runPython;

constexpr std::string_view hostPin = "host-pin";

// Sets no categories and no overrides, so a decision under it falls back to the level built in for
// the category, such as quiet for agent_finished and alert for custom_message.
NotificationPolicy enabledPolicy() {
    NotificationPolicy policy;
    policy.version = 1;
    policy.enabled = true;
    return policy;
}

// The project is "proj" in each summary, so a project override for that id reaches all of them. An
// empty session means the delivery belongs to no session, and an empty requested level asks for no
// lowering.
DeliverySummary summaryOf(std::string category, std::string session = {},
                          std::string requested = {}) {
    DeliverySummary summary;
    summary.category = std::move(category);
    summary.sessionID = std::move(session);
    summary.projectID = "proj";
    summary.notificationLevel = std::move(requested);
    return summary;
}

// The cases fix the order of the rules: a session override beats a project override, an override
// beats the category's level, and the level requested by the delivery can then lower the result
// but not raise it.
TEST(NotificationDecision, LevelsAndSuppressions) {
    NotificationPolicy finishedLoud = enabledPolicy();
    finishedLoud.categories["agent_finished"] = "alert";
    finishedLoud.overrides = {{"session", "S", "agent_finished", "quiet"}};
    NotificationPolicy hostMuted = enabledPolicy();
    // All three name the same category, so scope and id decide. With session S the last one wins
    // and gives alert; without a session the project entry gives off. The entry for another pin is
    // ignored in both cases.
    hostMuted.overrides = {{"mac", "other-pin", "custom_message", "off"},
                           {"project", "proj", "custom_message", "off"},
                           {"session", "S", "custom_message", "alert"}};
    NotificationPolicy suppressing = enabledPolicy();
    suppressing.suppressActiveSession = true;
    const std::int64_t now = 1000;
    // Presence ends at its time, not after it: with now at 1000, an end of 1010 still suppresses a
    // push for session S, while the end of exactly 1000 below no longer does.
    const NotificationPresence onS{"S", true, now + 10};
    const NotificationPresence expired{"S", true, now};

    const struct {
        const char* name;
        NotificationPolicy policy;
        NotificationPresence presence;
        DeliverySummary summary;
        // Level first, then the reason for an off. An unknown category yields two empty strings,
        // which sets it apart from a muted one.
        std::pair<std::string, std::string> decision;
    } cases[] = {
        {"no policy", NotificationPolicy{}, {}, summaryOf("custom_message"), {"off", "disabled"}},
        {"default", enabledPolicy(), {}, summaryOf("agent_finished"), {"quiet", ""}},
        {"default off",
         enabledPolicy(),
         {},
         summaryOf("connection_restored"),
         {"off", "category_muted"}},
        {"session override", finishedLoud, {}, summaryOf("agent_finished", "S"), {"quiet", ""}},
        {"other session", finishedLoud, {}, summaryOf("agent_finished", "T"), {"alert", ""}},
        {"session beats project", hostMuted, {}, summaryOf("custom_message", "S"), {"alert", ""}},
        {"project, other Mac ignored",
         hostMuted,
         {},
         summaryOf("custom_message"),
         {"off", "category_muted"}},
        {"request lowers",
         enabledPolicy(),
         {},
         summaryOf("custom_message", "", "quiet"),
         {"quiet", ""}},
        {"request cannot raise",
         enabledPolicy(),
         {},
         summaryOf("agent_finished", "", "alert"),
         {"quiet", ""}},
        {"request off",
         enabledPolicy(),
         {},
         summaryOf("custom_message", "", "off"),
         {"off", "requested_off"}},
        {"active session",
         suppressing,
         onS,
         summaryOf("custom_message", "S"),
         {"off", "active_session"}},
        {"presence expired", suppressing, expired, summaryOf("custom_message", "S"), {"alert", ""}},
        {"no session", suppressing, onS, summaryOf("custom_message"), {"alert", ""}},
        {"unknown category", enabledPolicy(), {}, summaryOf("weather"), {"", ""}},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(notificationDecision(entry.policy, entry.presence, now, entry.summary, hostPin),
                  entry.decision)
            << entry.name;
}

// Every case but the first changes one thing in a policy that passes, so the refusal can only come
// from that change. The expected text tells which check fired.
TEST(NotificationDecision, PolicyChecks) {
    auto with = [](auto change) {
        NotificationPolicy policy = enabledPolicy();
        change(policy);
        return policy;
    };
    const struct {
        const char* name;
        NotificationPolicy policy;
        const char* refusal;
    } cases[] = {
        {"valid", enabledPolicy(), "no error"},
        {"version 0", with([](auto& p) { p.version = 0; }), "Invalid notification policy"},
        {"101 overrides", with([](auto& p) {
             // Each entry is acceptable alone, so it is the count of 101 that is refused, and with
             // the message for the whole policy instead of the one for an override.
             p.overrides.assign(101, {"mac", "x", "custom_message", "off"});
         }),
         "Invalid notification policy"},
        {"preview", with([](auto& p) { p.previewLevel = "full"; }), "Invalid notification policy"},
        {"category", with([](auto& p) { p.categories["weather"] = "off"; }),
         "Invalid notification category policy"},
        {"category level", with([](auto& p) { p.categories["agent_failed"] = "loud"; }),
         "Invalid notification category policy"},
        {"scope", with([](auto& p) {
             p.overrides = {{"team", "x", "custom_message", "off"}};
         }),
         "Invalid notification override"},
        {"long id", with([](auto& p) {
             p.overrides = {{"project", std::string(257, 'p'), "custom_message", "off"}};
         }),
         "Invalid notification override"},
        {"override category", with([](auto& p) {
             p.overrides = {{"session", "S", "weather", "off"}};
         }),
         "Invalid notification override category"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(test::failureOf([&] { validateNotificationPolicy(entry.policy); }), entry.refusal)
            << entry.name;
}

// Opens a sealed grant with python3-cryptography, from the identity JSON's private key.
constexpr const char* openSealedGrant = R"(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
identity, sealed, ad, label = sys.argv[1:5]
pkcs8 = base64.b64decode(json.loads(identity)["privateKeyPKCS8"])
key = HKDF(hashes.SHA256(), 32, None, label.encode()).derive(pkcs8)
raw = base64.b64decode(sealed + "=" * (-len(sealed) % 4))
print(json.loads(AESGCM(key).decrypt(raw[:12], raw[12:], ad.encode()))["token"])
)";

class NotificationDevicesTest : public DeliveryHostTest {
  protected:
    fs::path deviceFile() const { return root_ / ".notification-devices"; }

    // Gives the phone a device record with a policy, a relay grant and an image key.
    void registerPhone(NotificationPolicy policy = enabledPolicy()) {
        // The device file is written by the time this returns; the tests read it without a
        // separate save.
        withQueue([&](DeliveryQueue& queue) {
            NotificationDevice device;
            device.policy = std::move(policy);
            device.relayGrant.token = SecretText("relay-token-1234");
            device.relayGrant.environment = "production";
            device.relayGrant.expiresUnix = nowUnix() + 3600;
            device.relayGrant.authorized = true;
            device.previewKey.id = "key-1";
            // 32 bytes pass validPreviewKey, and the repeated 7 makes the key easy to search for:
            // each three bytes 07 07 07 encode as BwcH in base64.
            device.previewKey.key = SecretBytes(SecureBuffer(Bytes(32, 7)));
            queue.notificationDevices.putLocked(phone_.clientID, std::move(device));
        });
    }
};

// Checks the file from outside the host. Neither secret may be readable in it, and the grant must
// open in a separate implementation, so a change to the sealing format fails here even if the host
// can still read its own files.
TEST_F(NotificationDevicesTest, GrantsAndKeysReachTheFileOnlySealed) {
    registerPhone();
    const std::string file = fileText(deviceFile());
    EXPECT_EQ(file.find("relay-token"), std::string::npos);
    EXPECT_EQ(file.find("BwcHBwcH"), std::string::npos) << "the image key's base64";
    const auto records = json::decode<std::map<std::string, NotificationDevice>>(file);
    ASSERT_EQ(records.count(phone_.clientID), 1u);
    const std::string sealed = records.at(phone_.clientID).sealedGrant;
    EXPECT_FALSE(records.at(phone_.clientID).sealedPreviewKey.empty());

    SecureBuffer identity = server_->exportIdentity();
    // The script derives the AES key from the private key with HKDF-SHA256, no salt and the label
    // as info, takes the first 12 bytes as the nonce and passes the client ID as associated data.
    // A sealed grant copied to another client ID would therefore not open.
    EXPECT_EQ(runPython(openSealedGrant, {std::string(asText(identity.view())), sealed,
                                          phone_.clientID, std::string(pushGrantLabel)}),
              "relay-token-1234");

    // A restarted host opens both again.
    restartHost();
    withQueue([&](DeliveryQueue& queue) {
        // The new host reads the file here, so the token and key checked below come from the
        // sealed fields and not from memory left by registerPhone.
        queue.notificationDevices.loadLocked();
        const NotificationDevice* device = queue.notificationDevices.deviceLocked(phone_.clientID);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->relayGrant.token.view(), "relay-token-1234");
        EXPECT_TRUE(validPreviewKey(device->previewKey));
        EXPECT_TRUE(device->registered(nowUnix()));
        EXPECT_EQ(describe(device->relayGrant), "Push relay grant (redacted)");
    });
}

// The sealed values depend on the identity's private key, so a host with a new identity cannot
// open them. The policy is stored unsealed and survives, and the phone stays listed, but as not
// registered.
TEST_F(NotificationDevicesTest, UnderANewIdentityThePolicyStaysButTheGrantGoes) {
    NotificationPolicy policy = enabledPolicy();
    policy.categories["agent_finished"] = "off";
    registerPhone(policy);
    server_->close();
    ServerOptions options;
    options.deliveryDirectory = root_.string();
    server_ = Server::start(generateIdentity(hostClock_), 0, options,
                            {authenticationHandlers(), {}, {}}, hostClock_);
    // The new identity has another pin and port 0 picks a free port, so both are read again before
    // the phone pairs. The pairing has to come before loadLocked, which drops the records of
    // unpaired phones.
    pin_ = server_->status().publicKeyPin;
    port_ = server_->port();
    session_ = pairedSession();
    withQueue([&](DeliveryQueue& queue) {
        queue.notificationDevices.loadLocked();
        const NotificationDevice* device = queue.notificationDevices.deviceLocked(phone_.clientID);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->policy, policy);
        EXPECT_TRUE(device->sealedGrant.empty());
        EXPECT_FALSE(device->registered(nowUnix()));
        EXPECT_FALSE(validPreviewKey(device->previewKey));
        const NotificationProviderStatus status = notificationProviderStatusLocked(*server_);
        ASSERT_EQ(status.devices.size(), 1u);
        EXPECT_FALSE(status.devices[0].registered);
    });
    // The kept policy still decides: off comes from the stored category, where the built-in level
    // would be quiet.
    EXPECT_EQ(notificationLevel(*server_, phone_.clientID, "agent_finished", "", ""), "off");
}

TEST_F(NotificationDevicesTest, TheFileIsBoundedAndForgetsUnpairedPhones) {
    fs::create_directories(root_);
    {
        std::ofstream out(deviceFile(), std::ios::binary);
        // One byte over 1048576. Blanks alone are not a JSON object either, so the message shows
        // that the size is checked before the text is parsed.
        out << std::string(1048577, ' ');
    }
    auto load = [&] {
        withQueue([](DeliveryQueue& queue) { queue.notificationDevices.loadLocked(); });
    };
    EXPECT_EQ(test::failureOf(load), "Notification preferences too large");
    {
        std::ofstream out(deviceFile(), std::ios::binary | std::ios::trunc);
        out << "{\"policy\":";
    }
    EXPECT_EQ(test::failureOf(load), "Notification preferences unavailable");

    const std::string stranger = test::TestPhone().clientID;
    {
        std::ofstream out(deviceFile(), std::ios::binary | std::ios::trunc);
        // Both records give only a policy version, so the pairing is all that separates the one
        // that is dropped from the one that is kept.
        out << "{" << json::encode(stranger) << R"(:{"policy":{"version":3}},)"
            << json::encode(phone_.clientID) << R"(:{"policy":{"version":2}}})";
    }
    EXPECT_EQ(test::failureOf(load), "no error");
    withQueue([&](DeliveryQueue& queue) {
        EXPECT_EQ(queue.notificationDevices.deviceLocked(stranger), nullptr);
        ASSERT_NE(queue.notificationDevices.deviceLocked(phone_.clientID), nullptr);
        // Saving writes back what loading kept, so the stranger's record leaves the file as well.
        queue.notificationDevices.saveLocked();
    });
    EXPECT_EQ(fileText(deviceFile()).find(stranger), std::string::npos);

    // A phone without a record is told the category defaults.
    server_->revokeClient(phone_.clientID);
    EXPECT_EQ(fileText(deviceFile()).find(phone_.clientID), std::string::npos);
    EXPECT_EQ(notificationLevel(*server_, phone_.clientID, "agent_finished", "", ""), "quiet");
    EXPECT_EQ(test::failureOf([&] { notificationLevel(*server_, phone_.clientID, "x", "", ""); }),
              "Unknown notification category");
}

// The policy silences the push and nothing else: the message is still queued and kept, and both
// the returned and the stored summary say suppressed.
TEST_F(NotificationDevicesTest, ASuppressedMessageIsStillStored) {
    NotificationPolicy policy = enabledPolicy();
    policy.categories["custom_message"] = "off";
    registerPhone(policy);
    const ContentResult result = queue(message());
    EXPECT_EQ(result.delivery->notificationStatus, "suppressed");
    EXPECT_EQ(result.delivery->suppressionReason, "category_muted");
    EXPECT_EQ(stored(result.delivery->id).summary.notificationStatus, "suppressed");
}

}  // namespace
}  // namespace corvane::transport::delivery_test
