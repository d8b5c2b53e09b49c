// The push relay's configuration, answers and sealing, and the push pump against a fake relay
// on 127.0.0.1 on the host's manual clock; what the phone opens is opened by python3-cryptography.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <string>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/delivery_relay.hpp"
#include "corvane/transport/notification_labels.hpp"
#include "relay_host_fixture.hpp"
#include "run_python.hpp"

namespace corvane::transport::relay_test {
namespace {

using namespace std::chrono_literals;
using delivery_test::DeliveryHostTest;
using testing_support::runPython;

// Opens a seal (nonce, ciphertext, tag) given in hexadecimal, or in the file after "@", with a
// hexadecimal key and
// associated data; prints the plaintext (in hexadecimal after "hex"), or "refused".
constexpr const char* openSeal = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, ad = (bytes.fromhex(a) for a in sys.argv[1:3])
sealed = open(sys.argv[3][1:], "rb").read() if sys.argv[3].startswith("@") else bytes.fromhex(sys.argv[3])
try:
    plain = AESGCM(key).decrypt(sealed[:12], sealed[12:], ad)
    sys.stdout.write(plain.hex() if sys.argv[4:] == ["hex"] else plain.decode())
except Exception:
    print("refused")
)";

// Writes two lowercase digits per byte, high nibble first, so 0x2F becomes "2f". The loop variable
// is unsigned char: with a signed char a byte from 0x80 up would shift to a negative index into
// digits.
std::string hexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Runs the callable and turns its exception into text, so a test can compare a refusal with its
// exact message. "none" means the call returned normally; exceptions not derived from
// std::exception pass through.
std::string failureOf(auto work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "none";
}

// Runs each address through both environments' fields, so the two must follow the same rules. One
// trailing slash is dropped from the stored address; a path, query, fragment, user name, missing
// host or other scheme is refused with one common message.
TEST(RelayConfigurationTest, AddressesMustBePlainHTTPSBases) {
    struct Case {
        std::string address;
        std::string outcome;  // the stored address, or the refusal
    };
    const std::vector<Case> cases{
        {"https://r.test", "https://r.test"},
        {"https://r.test/", "https://r.test"},
        {"https://r:8443", "https://r:8443"},
        {"https://[::1]:8443/", "https://[::1]:8443"},
        {"http://r", "Invalid Corvane push service address"},
        {"https://r/v1", "Invalid Corvane push service address"},
        {"https://r?", "Invalid Corvane push service address"},
        {"https://r#f", "Invalid Corvane push service address"},
        {"https://u@r", "Invalid Corvane push service address"},
        {"https://", "Invalid Corvane push service address"},
        {"r.test", "Invalid Corvane push service address"},
    };
    for (const Case& c : cases) {
        for (const bool sandbox : {true, false}) {
            // Both enabled flags keep their defaults here, so an outcome depends on the address
            // alone and not on the rule tested below, that an enabled environment needs an
            // address.
            NotificationProviderConfig config;
            (sandbox ? config.sandboxRelayURL : config.productionRelayURL) = c.address;
            // Checked even while its environment is off.
            std::string outcome;
            try {
                // The check returns a corrected copy, so the stored form is read from its result;
                // config still holds the address as it was typed.
                const NotificationProviderConfig checked =
                    checkedNotificationProviderConfig(config);
                outcome = sandbox ? checked.sandboxRelayURL : checked.productionRelayURL;
            } catch (const Error& error) {
                outcome = error.what();
            }
            EXPECT_EQ(outcome, c.outcome) << c.address;
        }
    }
    // Only the production address is filled in while sandbox is switched on: one environment's
    // address does not stand in for the other's.
    NotificationProviderConfig enabledWithoutAddress;
    enabledWithoutAddress.productionRelayURL = "https://r.test";
    enabledWithoutAddress.enabledSandbox = true;
    EXPECT_EQ(failureOf([&] { checkedNotificationProviderConfig(enabledWithoutAddress); }),
              "An enabled push environment requires its own relay address");
    // The description is a fixed text, so it shows neither the address nor the flags that were
    // just set.
    EXPECT_EQ(describe(enabledWithoutAddress), "Push relay configuration (redacted)");
}

https::HttpsAnswer answerOf(https::HttpsAnswer::Kind kind, int status, std::string_view body) {
    return https::HttpsAnswer{kind, status, toBytes(body)};
}

TEST(RelayAnswerTest, PushAnswersMapToOutcomes) {
    using Kind = https::HttpsAnswer::Kind;
    // In the expected outcome the first text becomes the delivery's status or its retry reason,
    // and the second is the relay's own reason. The first flag marks outcomes that the pump tries
    // again, the second those that clear the phone's grant; the host tests below show both effects
    // with 503 and 410.
    struct Case {
        Kind kind;
        int status;
        std::string body;
        RelayPushOutcome outcome;
    };
    const std::string tooLong(4097, ' ');
    // A 200 alone is not success: the body must also be readable, within the size limit and carry
    // a known status, or the push is tried again. For other codes the number decides: 401, 403 and
    // 410 end the registration, 429 and 503 are retried, 302 and 404 are final. A missing answer
    // counts as a network failure and is retried.
    const std::vector<Case> cases{
        {Kind::none, 0, "", {"network_unavailable", "", true, false}},
        {Kind::unreadable, 200, "", {"invalid_relay_response", "", true, false}},
        {Kind::answered, 200, R"({"status":"apns_accepted"})", {"apns_accepted", "", false, false}},
        {Kind::answered,
         200,
         R"({"status":"suppressed","reason":"muted"})",
         {"suppressed", "muted", false, false}},
        {Kind::answered,
         200,
         R"({"status":"queued"})",
         {"invalid_relay_response", "", true, false}},
        {Kind::answered, 200, "not json", {"invalid_relay_response", "", true, false}},
        {Kind::answered, 200, tooLong, {"invalid_relay_response", "", true, false}},
        {Kind::answered, 401, "", {"invalid_registration", "", false, true}},
        {Kind::answered, 403, "", {"invalid_registration", "", false, true}},
        {Kind::answered, 410, "", {"invalid_registration", "", false, true}},
        {Kind::answered, 429, "", {"relay_retry", "", true, false}},
        {Kind::answered, 503, "", {"relay_retry", "", true, false}},
        {Kind::answered, 302, "", {"relay_rejected", "", false, false}},
        {Kind::answered, 404, "", {"relay_rejected", "", false, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relayPushOutcome(answerOf(c.kind, c.status, c.body)), c.outcome)
            << c.status << " " << c.body.substr(0, 40);
}

TEST(RelayAnswerTest, UploadAnswersGiveAnAttachmentIDOrTheirRefusal) {
    using Kind = https::HttpsAnswer::Kind;
    // A valid reference is "a1.", 64 lowercase hexadecimal digits and three more parts split by
    // dots, made of letters, digits, "_" or "-". This one uses both special characters and parts
    // of different lengths.
    const std::string id = "a1." + std::string(64, 'f') + ".Ab_-.c1.d";
    const std::string body = R"({"attachmentID":")" + id + "\"}";
    EXPECT_EQ(relayAttachmentID(answerOf(Kind::answered, 200, body)), id);
    struct Case {
        Kind kind;
        int status;
        std::string body;
        std::string refusal;
    };
    // The redirect and the overlong answer both contain the valid body from above, so it is the
    // status and the size that refuse them. The last two are well-formed JSON without a reference
    // and get a different message, which keeps a relay's refusal apart from an answer that lacks
    // the id.
    const std::vector<Case> cases{
        {Kind::none, 0, "", "push relay unreachable"},
        {Kind::unreadable, 200, "", "push relay refused the image"},
        {Kind::answered, 302, body, "push relay refused the image"},
        {Kind::answered, 200, body + std::string(4097, ' '), "push relay refused the image"},
        {Kind::answered, 200, "{}", "push relay answered without an image reference"},
        {Kind::answered, 200, "[1]", "push relay answered without an image reference"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { relayAttachmentID(answerOf(c.kind, c.status, c.body)); }),
                  c.refusal)
            << c.status << " " << c.body.substr(0, 40);
    // Each value breaks one rule: uppercase digits, 63 digits instead of 64, another prefix, two
    // trailing parts, an empty part, four trailing parts, and a character outside the allowed set.
    for (const std::string& bad :
         {"a1." + std::string(64, 'F') + ".a.b.c", "a1." + std::string(63, 'f') + ".a.b.c",
          "a2." + std::string(64, 'f') + ".a.b.c", "a1." + std::string(64, 'f') + ".a.b",
          "a1." + std::string(64, 'f') + ".a..c", "a1." + std::string(64, 'f') + ".a.b.c.d",
          "a1." + std::string(64, 'f') + ".a.b.c!"})
        EXPECT_FALSE(validAttachmentID(bad)) << bad;
}

TEST(RelaySealingTest, TextOpensForThePhoneAndShrinksByTenthsToFit) {
    const std::string hostID(43, 'H');
    const std::string deliveryID(32, 'd');
    // Rebuilds the associated data by hand, as the phone has to: label, host id, a zero byte,
    // delivery id. Both sides must agree on each byte, or AES-GCM refuses the seal even with the
    // right key.
    std::string ad(notificationTextLabel);
    ad += hostID;
    ad.push_back('\0');
    ad += deliveryID;
    // The seal travels as base64url text; it is decoded here and passed on in hexadecimal, because
    // a command-line argument cannot contain zero bytes.
    const auto opened = [&](const std::string& sealed) {
        const std::optional<Bytes> raw = base64UrlDecode(sealed);
        EXPECT_TRUE(raw);
        return runPython(openSeal, {hexOf(asText(phoneKey)), hexOf(ad), hexOf(asText(*raw))});
    };

    // An empty body is still sealed as an empty "b" rather than left out, so the phone finds both
    // keys.
    const std::optional<std::string> small =
        sealText(phoneImageKey(), hostID, deliveryID, "Build", "");
    ASSERT_TRUE(small);
    EXPECT_EQ(opened(*small), R"({"b":"","t":"Build"})");
    // Another delivery id is other associated data: the phone refuses it.
    const std::string otherAD = ad.substr(0, ad.size() - 1) + "e";
    EXPECT_EQ(runPython(openSeal, {hexOf(asText(phoneKey)), hexOf(otherAD),
                                   hexOf(asText(*base64UrlDecode(*small)))}),
              "refused");

    // 5000 two-byte scalars: 4500, 4050, ... scalars, the last one "…", until the JSON fits.
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += "é";
    const std::optional<std::string> large =
        sealText(phoneImageKey(), hostID, deliveryID, "T", body);
    ASSERT_TRUE(large);
    // The map sorts "b" before "t", the order seen in the small seal above, so encoding it again
    // gives a fair measure of the sealed text's length.
    const auto plain = json::decode<std::map<std::string, std::string>>(opened(*large));
    const std::string& shortened = plain.at("b");
    EXPECT_LE(json::encode(plain).size(), 2000u);
    EXPECT_TRUE(shortened.ends_with("…"));
    // Repeats the shortening in numbers: count includes the final "…", which takes three bytes,
    // while the other scalars take two. From 5000 it goes to 4500, 4050, 3645 and on to 1026,
    // still too long at 2053 bytes of body, and then to 923, which gives 2 * 922 + 3 = 1847 bytes.
    // Integer division rounds down at each step, so the order of multiplying and dividing matters.
    std::size_t count = 5000;
    while (2 * (count - 1) + 3 + 15 > 2000)
        count = count * 9 / 10;
    EXPECT_EQ(shortened.size(), 2 * (count - 1) + 3);

    // 31 bytes is not an AES key length, so sealText returns nothing instead of sealing with a
    // padded or cut key.
    NotificationPreviewKey shortKey{"key-1", SecretBytes(SecureBuffer(Bytes(31, 9)))};
    EXPECT_FALSE(sealText(shortKey, hostID, deliveryID, "T", "b"));
    // A title that cannot fit whatever the body becomes is not sealed.
    EXPECT_FALSE(sealText(phoneImageKey(), hostID, deliveryID, std::string(2100, 't'), "b"));
}

// Builds the request for a fixed host id and parses it. The default time is the same instant as
// the summary's creation time, so expiry limits can be worked out from 1'700'000'000. If no body
// comes back the expectation fails, and "{}" keeps the parser from being handed nothing.
json::Document requestBody(const DeliverySummary& summary, std::string_view level,
                           std::int64_t now = 1'700'000'000) {
    const std::optional<std::string> body =
        pushRequestBody(std::string(43, 'H'), summary, level, phoneImageKey(), now);
    EXPECT_TRUE(body);
    return json::Document::parse(body.value_or("{}"));
}

// One summary is changed step by step through the blocks, so a field set in an earlier block is
// still there in a later one unless it is overwritten.
TEST(RelayPushBodyTest, TheBodyCarriesWhatThePreviewLevelAllows) {
    DeliverySummary summary;
    summary.id = std::string(32, 'd');
    summary.category = "custom_message";
    summary.action = "message";
    summary.title = "Build";
    summary.body = "done";
    summary.createdUnixMilliseconds = 1'700'000'000'000;

    // Event ids: the delivery id, its interaction revision above 1, a failed transfer.
    EXPECT_EQ(pushEventID(summary), summary.id);
    // Revisions 0 and 1 both give the bare delivery id; only from 2 on does the suffix appear, so
    // a changed interaction gets an event id of its own while the first push keeps the plain one.
    summary.interactionRevision = 1;
    EXPECT_EQ(pushEventID(summary), summary.id);
    summary.interactionRevision = 3;
    EXPECT_EQ(pushEventID(summary), summary.id + ":revision-3");
    summary.interactionRevision = 0;
    summary.category = "transfer_failed";
    EXPECT_EQ(pushEventID(summary), summary.id + ":transfer-failed");
    summary.category = "custom_message";

    {
        // "connection": nothing of the text, and a week's validity at most.
        summary.expiresUnix = 1'700'000'000 + 30 * 86400;
        summary.sessionID = "0A1B2C3D-0000-4000-8000-00000000ABCD";
        summary.projectID = std::string(64, 'a');
        const json::Document body = requestBody(summary, "connection");
        const json::Value root = body.root();
        EXPECT_EQ(root.find("eventID")->asString(), summary.id);
        EXPECT_EQ(root.find("deliveryID")->asString(), summary.id);
        EXPECT_EQ(root.find("expiresUnix")->asInt64(), 1'700'000'000 + 7 * 86400);
        EXPECT_FALSE(root.find("sealed"));
        EXPECT_FALSE(root.find("title"));
        EXPECT_EQ(root.find("sessionID")->asString(), summary.sessionID);
        EXPECT_EQ(root.find("projectID")->asString(), summary.projectID);
    }
    {
        // Now the session id has no dashes and the project id is one digit short. Ids of the wrong
        // form are left out of the request, and the push is still built without them.
        summary.sessionID = "0a1b2c3d000040008000000000000abcd0000";
        summary.projectID = std::string(63, 'a');
        // An expiry 100 seconds ahead lies within the week and is sent unchanged, so the limit
        // only shortens.
        summary.expiresUnix = 1'700'000'100;
        summary.attachmentID = "att";
        const json::Document body = requestBody(summary, "encrypted");
        const json::Value root = body.root();
        EXPECT_EQ(root.find("expiresUnix")->asInt64(), 1'700'000'100);
        // The key's id goes along in the clear so the phone can tell which of its keys opens the
        // seal; at this level the title is found only inside it.
        EXPECT_EQ(root.find("sealedKey")->asString(), "key-1");
        EXPECT_EQ(root.find("attachment")->find("id")->asString(), "att");
        EXPECT_FALSE(root.find("title"));
        EXPECT_FALSE(root.find("sessionID"));
        EXPECT_FALSE(root.find("projectID"));
    }
    {
        // A link with a blank body: the URL becomes the body, the title a fixed one, in the clear
        // at "status".
        DeliverySummary link = summary;
        // The copy starts with the URL as its title and a body of one space, which counts as
        // blank. At "status" the title is readable outside the seal, so the fixed title keeps the
        // URL out of that field; the URL itself is read from the sealed body.
        link.action = "link";
        link.url = "https://example.com/a";
        link.title = link.url;
        link.body = " ";
        const json::Document body = requestBody(link, "status");
        const json::Value root = body.root();
        EXPECT_EQ(root.find("title")->asString(), "Link from your computer");
        std::string ad(notificationTextLabel);
        ad += std::string(43, 'H');
        ad.push_back('\0');
        ad += link.id;
        const Bytes sealed = base64UrlDecode(root.find("sealed")->asString()).value();
        EXPECT_EQ(runPython(openSeal, {hexOf(asText(phoneKey)), hexOf(ad), hexOf(asText(sealed))}),
                  R"({"b":"https://example.com/a","t":"Link from your computer"})");
    }
}

// Makes three attempts against the same relay: with the right authority and name, without the
// authority, and with a name the certificate does not cover. Only the first may deliver a request.
TEST_F(RelayHostTest, TheRelaysCertificateAndNameAreVerified) {
    // Keeps the colon with the port, as in ":8443", so it can be appended to another host name
    // below.
    const std::string port = relay_->address().substr(relay_->address().rfind(':'));
    // Builds a new provider for each attempt, so no connection or trust setting from an earlier
    // attempt can make a later one succeed.
    const auto reached = [&](const std::string& caFile, const std::string& address) {
        NotificationProvider provider({address, "", true, false}, caFile);
        return provider
            .post(Context::background(), address, "/v1/notifications", "t", "application/json",
                  asBytes(std::string_view("{}")))
            .kind;
    };
    using Kind = https::HttpsAnswer::Kind;
    relay_->answer(200, R"({"status":"apns_accepted"})");
    EXPECT_EQ(reached(relay_->caFile(), relay_->address()), Kind::answered);
    // Takes the first request off the relay's list; otherwise requestWaiting at the end would
    // report it and hide whether the refused connections sent anything.
    ASSERT_TRUE(relay_->nextRequest());
    // Not in the system's trust store; issued for 127.0.0.1, not for "localhost".
    EXPECT_EQ(reached("", relay_->address()), Kind::none);
    EXPECT_EQ(reached(relay_->caFile(), "https://localhost" + port), Kind::none);
    EXPECT_FALSE(relay_->requestWaiting());
}

// Follows the provider through three states: installed, kept after a refused change, and removed
// when both environments are off.
TEST_F(RelayHostTest, ConfigurationInstallsOrRemovesTheProvider) {
    const NotificationResult on = configure(true, false);
    EXPECT_TRUE(on.provider.configured);
    EXPECT_TRUE(on.provider.enabledSandbox);
    EXPECT_FALSE(on.provider.enabledProduction);
    EXPECT_EQ(on.hostID, pin_);
    EXPECT_TRUE(server_->notificationStatus().provider.configured);

    // A refused configuration changes nothing.
    NotificationProviderConfig refused;
    // The address is checked before anything is replaced, so the exception leaves the provider
    // from the first step in place.
    refused.sandboxRelayURL = "http://r";
    refused.enabledSandbox = true;
    EXPECT_EQ(failureOf([&] { server_->configureNotificationProvider(refused); }),
              "Invalid Corvane push service address");
    EXPECT_TRUE(server_->notificationStatus().provider.configured);

    // Switching both environments off takes away the provider and the pump's cancel handle, so no
    // pump is left working for a removed relay.
    const NotificationResult off = configure(false, false);
    EXPECT_FALSE(off.provider.configured);
    EXPECT_FALSE(server_->notificationStatus().provider.configured);
    withQueue([&](DeliveryQueue&) {
        EXPECT_FALSE(server_->notificationPushLocked().provider);
        EXPECT_FALSE(server_->notificationPushLocked().pumpCancel);
    });
}

// Follows one message from the queue to the relay and back into its stored record. The relay's
// answer has to be set before the tick, because the push runs during that tick.
TEST_F(RelayHostTest, APendingMessageIsPushedOnceWithThePhonesGrant) {
    configure();
    registerPhone();
    const std::string id = queueMessage();
    EXPECT_EQ(stored(id).summary.notificationStatus, "pending");

    relay_->answer(200, R"({"status":"apns_accepted"})");
    tick();
    const std::optional<RelayRequest> request = relay_->nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/v1/notifications");
    EXPECT_EQ(request->authorization, "Bearer relay-token-1234");
    EXPECT_EQ(request->contentType, "application/json");
    const json::Document body = json::Document::parse(request->body);
    EXPECT_EQ(body.root().find("eventID")->asString(), id);
    EXPECT_EQ(body.root().find("category")->asString(), "custom_message");
    EXPECT_TRUE(body.root().find("sealed"));

    // The accepted status is final: the record counts one attempt, and the next tick finds nothing
    // to send. The phone's device entry takes over the same status.
    const DeliveryRecord record = stored(id);
    EXPECT_EQ(record.summary.notificationStatus, "apns_accepted");
    EXPECT_EQ(record.pushAttempts, 1);
    tick();
    EXPECT_FALSE(relay_->requestWaiting());
    EXPECT_EQ(server_->notificationStatus().provider.devices.at(0).lastStatus, "apns_accepted");
}

TEST_F(RelayHostTest, RetriesWaitTwiceAsLongEachTimeUpTo1024Seconds) {
    configure();
    registerPhone();
    const std::string id = queueMessage();
    // Attempts 1, 2 and 3 with pauses of 2, 4 and 8 seconds; the ticks between push nothing.
    const std::vector<int> ticksUntilAttempt{1, 1, 2, 4};
    for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
        relay_->answer(503);
        for (int i = 0; i < ticksUntilAttempt[attempt - 1]; ++i)
            tick();
        ASSERT_TRUE(relay_->nextRequest()) << attempt;
        EXPECT_FALSE(relay_->requestWaiting());
        const DeliveryRecord record = stored(id);
        EXPECT_EQ(record.pushAttempts, attempt);
        // The pause is 2 to the power of the attempts made, here 2, 4 and 8 seconds. The manual
        // clock stands still between the push and this check, so the time can be compared exactly.
        EXPECT_EQ(record.pushNextUnix, nowUnix() + (std::int64_t{1} << attempt));
        EXPECT_EQ(record.summary.notificationStatus, "pending");
        EXPECT_EQ(record.summary.suppressionReason, "relay_retry");
    }
    // Sets the counter directly instead of waiting through the long pauses, and a next time of 0
    // makes the delivery due at once. From 9 the new count is 10 and the pause 2^10 = 1024; from
    // 10 and 20 the counts 11 and 21 would give more, and the limit holds them at 1024.
    for (const std::int64_t before : {9, 10, 20}) {
        edit(id, [&](DeliveryRecord& record) {
            record.pushAttempts = before;
            record.pushNextUnix = 0;
        });
        relay_->answer(500);
        tick();
        ASSERT_TRUE(relay_->nextRequest());
        EXPECT_EQ(stored(id).pushAttempts, before + 1);
        EXPECT_EQ(stored(id).pushNextUnix, nowUnix() + 1024) << before;
    }
}

// Sends one message per kind of answer and reads back what the pump stored. Answers that cannot be
// understood leave the delivery "pending" with a reason; a refusal or a suppression ends it.
TEST_F(RelayHostTest, FinalAndRetriedAnswersAreRecorded) {
    configure();
    registerPhone();
    struct Case {
        std::string answer;  // "redirect", "long", or a 200 body
        std::string status;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"redirect", "relay_rejected", ""},
        {"long", "pending", "invalid_relay_response"},
        {R"({"status":"suppressed","reason":"focus"})", "suppressed", "focus"},
        {R"({"status":"delivered"})", "pending", "invalid_relay_response"},
    };
    for (const Case& c : cases) {
        // Each case queues its own message. It has to be cancelled at the end of the round,
        // because a delivery left "pending" would be retried later and use up the answer meant for
        // the next case.
        const std::string id = queueMessage();
        // The redirect points back to this same relay, so following it would show up as a second
        // request.
        if (c.answer == "redirect")
            relay_->answerRedirect(302, relay_->address() + "/v1/elsewhere");
        else if (c.answer == "long")
            relay_->answerWithBytes(200, 4097);
        else
            relay_->answer(200, c.answer);
        tick();
        ASSERT_TRUE(relay_->nextRequest()) << c.answer;
        // A redirect is never followed.
        EXPECT_FALSE(relay_->requestWaiting()) << c.answer;
        const DeliveryRecord record = stored(id);
        EXPECT_EQ(record.summary.notificationStatus, c.status) << c.answer;
        EXPECT_EQ(record.summary.suppressionReason, c.reason) << c.answer;
        // Out of the way of the next case.
        edit(id, [](DeliveryRecord& r) { r.summary.notificationStatus = "cancelled"; });
    }

    // 410: the grant is cleared, and the phone's other messages wait for a new one.
    const std::string rejected = queueMessage();
    relay_->answer(410);
    tick();
    ASSERT_TRUE(relay_->nextRequest());
    EXPECT_EQ(stored(rejected).summary.notificationStatus, "invalid_registration");
    // The device entry stays in the list but is neither registered nor authorized, so the phone is
    // still known and can register again.
    const NotificationProviderStatus status = server_->notificationStatus().provider;
    ASSERT_EQ(status.devices.size(), 1u);
    EXPECT_FALSE(status.devices[0].registered);
    EXPECT_FALSE(status.devices[0].authorized);
    const std::string waiting = queueMessage();
    tick();
    EXPECT_FALSE(relay_->requestWaiting());
    EXPECT_EQ(stored(waiting).summary.notificationStatus, "pending");
}

TEST_F(RelayHostTest, ASilentRelayEndsWhenTheHostsClockPasses15Seconds) {
    configure();
    registerPhone();
    const std::string id = queueMessage();
    relay_->answerSilently();
    // The step count is read before the clock moves. Read later, the step could already have
    // ended, and the wait below would look for one more.
    const std::uint64_t steps = pumpSteps();
    hostClock_.advance(notificationPumpInterval);
    ASSERT_TRUE(relay_->nextRequest());
    // Taken after the request has arrived and before the clock moves on: the retry time counts
    // from when the push began, not from when it timed out.
    const std::int64_t pushedAt = nowUnix();
    hostClock_.advance(relayRequestLimit);
    // Well below 15 real seconds: only the manual clock can have ended the request.
    ASSERT_TRUE(waitForStepAfter(steps, 10s));
    // A timeout is stored like an unreachable relay, as a pending delivery with its first pause of
    // 2 seconds.
    const DeliveryRecord record = stored(id);
    EXPECT_EQ(record.summary.notificationStatus, "pending");
    EXPECT_EQ(record.summary.suppressionReason, "network_unavailable");
    EXPECT_EQ(record.pushNextUnix, pushedAt + 2);
}

// Covers deliveries that must not reach the relay: some wait, others end with a status that says
// why.
TEST_F(RelayHostTest, OldMutedAndUnregisteredDeliveriesAreNotSent) {
    configure();
    // Without a device record deliveries wait.
    const std::string old = queueMessage();
    ContentCommand restored = message();
    // The phone's registration mutes this category, but that can only be judged once a device
    // record exists, so until then the delivery waits like the other one.
    restored.category = "connection_restored";
    const std::string muted = queueMessage(std::move(restored));
    tick();
    EXPECT_EQ(stored(old).summary.notificationStatus, "pending");
    EXPECT_EQ(stored(muted).summary.notificationStatus, "pending");

    registerPhone();
    // Moves the creation time back eight days, converted from seconds to milliseconds. The
    // delivery then ends as "expired" instead of being pushed late.
    edit(old, [&](DeliveryRecord& record) {
        record.summary.createdUnixMilliseconds = (nowUnix() - 8 * 86400) * 1000;
    });
    tick();
    tick();
    EXPECT_FALSE(relay_->requestWaiting());
    EXPECT_EQ(stored(old).summary.notificationStatus, "expired");
    EXPECT_EQ(stored(muted).summary.notificationStatus, "suppressed");
    EXPECT_EQ(stored(muted).summary.suppressionReason, "category_muted");

    // Terminals and Files off: nothing is pushed.
    server_->setTerminalsAvailable(false);
    server_->setTerminalsAvailable(true);
    server_->setTerminalsAvailable(false);
    registerPhone();
    tick();
    EXPECT_FALSE(relay_->requestWaiting());
}

TEST_F(RelayHostTest, ProductionGrantsWaitWhileOnlySandboxIsOn) {
    configure(true, false);
    registerPhone();
    // Changes the stored grant directly to the environment that is switched off, while the rest of
    // the registration stays as it was.
    withQueue([&](DeliveryQueue& queue) {
        queue.notificationDevices.deviceLocked(phone_.clientID)->relayGrant.environment =
            "production";
    });
    const std::string id = queueMessage();
    tick();
    EXPECT_FALSE(relay_->requestWaiting());
    EXPECT_EQ(stored(id).summary.notificationStatus, "pending");
    // Switching production on is enough: the waiting delivery was left "pending" and goes out on
    // the next tick without being queued again.
    configure(true, true);
    relay_->answer(200, R"({"status":"apns_accepted"})");
    tick();
    ASSERT_TRUE(relay_->nextRequest());
    EXPECT_EQ(stored(id).summary.notificationStatus, "apns_accepted");
}

// Presents an interaction, lets its upload succeed and its push fail, then retries. This shows
// that the stored attachment id is used again instead of sealing and uploading a second preview.
TEST_F(RelayHostTest, AnInteractionsPreviewIsSealedForThePhoneAndUploadedOncePerRevision) {
    configure();
    registerPhone();
    const std::string questionJSON =
        R"({"schemaVersion":1,"title":"Deploy?","fields":{"env":{"type":"choice","label":"Env","required":true,"options":[{"id":"prod","label":"Prod"}]}},"body":{"type":"stack","id":"root","children":[{"type":"input","id":"i1","field":"env"},{"type":"actions","id":"a1","actions":["go"]}]},"actions":{"go":{"type":"submit","label":"Go","fields":["env"]}}})";
    ContentCommand present;
    present.action = "interaction-present";
    present.document = InteractionDocument::decodeStrictly(questionJSON);
    present.eventID = "ask-1";
    const ContentResult presented =
        waitInteraction(*server_, Context::background(), phone_.clientID, present);
    ASSERT_TRUE(presented.interaction && presented.interaction->snapshot);
    ASSERT_TRUE(presented.delivery);
    const std::string id = presented.delivery->id;

    const std::string attachment = "a1." + std::string(64, 'e') + ".p.q.r";
    // Two answers are lined up in the order the pump asks: the upload comes first, because the
    // push has to name the attachment id it returns, and the 503 then meets the push.
    relay_->answer(200, R"({"attachmentID":")" + attachment + "\"}");
    relay_->answer(503);
    tick();
    const std::optional<RelayRequest> upload = relay_->nextRequest();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->path, "/v1/attachments");
    const std::optional<RelayRequest> push = relay_->nextRequest();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->path, "/v1/notifications");
    const json::Document body = json::Document::parse(push->body);
    // At revision 1 the event id is the bare delivery id, without a revision suffix.
    EXPECT_EQ(body.root().find("eventID")->asString(), id);
    EXPECT_EQ(body.root().find("attachment")->find("id")->asString(), attachment);
    EXPECT_EQ(body.root().find("attachment")->find("type")->asString(),
              "net.halberk.corvane.interaction+json");
    EXPECT_EQ(body.root().find("interaction")->find("revision")->asUInt64(), 1u);

    // The phone opens the preview: it is the interaction's snapshot.
    const DeliveryRecord record = stored(id);
    EXPECT_EQ(record.summary.attachmentID, attachment);
    const InteractionSnapshot snapshot = interactionSnapshot(record, pin_);
    // The preview's associated data is the label followed by host, phone, interaction id, revision
    // and expiry, each after a zero byte and the numbers in decimal. A preview therefore opens
    // only for the revision and phone it was sealed for; one differing byte makes the decryption
    // fail.
    std::string ad(interactionPreviewLabel);
    for (const std::string& part :
         {pin_, phone_.clientID, snapshot.id, std::to_string(snapshot.revision),
          std::to_string(snapshot.expiresUnix)}) {
        ad.push_back('\0');
        ad += part;
    }
    // The upload body is raw binary rather than base64url, so it goes to Python through a file,
    // opened in binary mode to keep its bytes unchanged.
    const std::filesystem::path sealedPreview = folder_.path() / "sealed-preview";
    {
        std::ofstream out(sealedPreview, std::ios::binary);
        out << upload->body;
    }
    const std::string opened =
        runPython(openSeal, {hexOf(asText(phoneKey)), hexOf(ad), "@" + sealedPreview.string()});
    // Both sides are encoded by the same encoder, so the comparison is about the snapshot's
    // content and not about how the sealed JSON was laid out.
    EXPECT_EQ(json::encode(json::decode<InteractionSnapshot>(opened)), json::encode(snapshot));

    // The retry pushes the same revision under the same key: no second upload.
    relay_->answer(200, R"({"status":"apns_accepted"})");
    tick();
    const std::optional<RelayRequest> again = relay_->nextRequest();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, "/v1/notifications");
    EXPECT_FALSE(relay_->requestWaiting());
    EXPECT_EQ(stored(id).summary.notificationStatus, "apns_accepted");
}

// A small JPEG: the start marker and a few bytes.
std::string jpegOf(std::size_t size) {
    // Needs a size of at least 3, since the marker overwrites the first three bytes. The run of
    // "j" behind it is what the image test searches for in the upload to show that it is
    // encrypted.
    std::string bytes(size, 'j');
    bytes[0] = '\xFF';
    bytes[1] = '\xD8';
    bytes[2] = '\xFF';
    return bytes;
}

TEST_F(RelayHostTest, AnImageIsSealedUploadedAndReferencedByItsMessage) {
    const std::string attachment = "a1." + std::string(64, 'c') + ".x.y.z";
    // Attaches an image to a fresh message and returns the command with either an error or the
    // attachment's fields filled in. A problem is reported in attachmentError rather than thrown,
    // and the image data must be gone from the command whichever way it ends.
    const auto attach = [&](std::string image, std::string type) {
        ContentCommand command = message();
        command.image = base64Encode(asBytes(image));
        command.imageType = std::move(type);
        attachNotificationImage(*server_, Context::background(), phone_.clientID, command);
        EXPECT_TRUE(command.image.empty());
        return command;
    };

    EXPECT_EQ(attach(jpegOf(100), "public.jpeg").attachmentError,
              "Push notifications are not configured on the computer");
    // With a provider but no registered phone, the answer is the same as for a phone at the
    // "connection" level: without a level that allows details, no image is sent.
    configure();
    EXPECT_EQ(attach(jpegOf(100), "public.jpeg").attachmentError,
              "Images need Encrypted details or Readable titles in the iPhone's notification "
              "privacy setting");
    registerPhone("connection");
    EXPECT_EQ(attach(jpegOf(100), "public.jpeg").attachmentError,
              "Images need Encrypted details or Readable titles in the iPhone's notification "
              "privacy setting");
    registerPhone("status");

    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(50, 'p');
    // One byte over the limit, PNG bytes declared as JPEG, and JPEG bytes declared as PNG: both
    // the content and the declared type must be JPEG.
    for (const auto& [image, type] : std::vector<std::pair<std::string, std::string>>{
             {jpegOf(900001), "public.jpeg"}, {png, "public.jpeg"}, {jpegOf(100), "public.png"}}) {
        ContentCommand command = attach(image, type);
        EXPECT_EQ(command.attachmentError, "The image must be a JPEG up to 900 KB");
        // The message is still queued, with the error.
        const ContentResult queued = queue(std::move(command));
        ASSERT_TRUE(queued.delivery);
        EXPECT_EQ(stored(queued.delivery->id).summary.attachmentError,
                  "The image must be a JPEG up to 900 KB");
    }
    EXPECT_FALSE(relay_->requestWaiting());

    // The relay answers 200 but with a malformed id, which is treated as no reference at all. The
    // request was sent, so it has to be taken off the list before the next upload is examined.
    relay_->answer(200, R"({"attachmentID":"a1.bad"})");
    EXPECT_EQ(attach(jpegOf(100), "public.jpeg").attachmentError,
              "push relay answered without an image reference");
    ASSERT_TRUE(relay_->nextRequest());

    relay_->answer(200, R"({"attachmentID":")" + attachment + "\"}");
    // Exactly 900000 bytes is still accepted; 900001 was refused above.
    const std::string image = jpegOf(900000);
    const ContentCommand command = attach(image, "public.jpeg");
    EXPECT_EQ(command.attachmentError, "");
    EXPECT_EQ(command.attachmentID, attachment);
    EXPECT_EQ(command.attachmentKeyID, "key-1");
    EXPECT_EQ(command.attachmentType, "public.jpeg");
    const std::optional<RelayRequest> upload = relay_->nextRequest();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->path, "/v1/attachments");
    EXPECT_EQ(upload->contentType, "application/octet-stream");
    EXPECT_EQ(upload->authorization, "Bearer relay-token-1234");
    // The relay only sees ciphertext; the phone opens it with its key and the image label.
    EXPECT_EQ(upload->body.find(std::string(100, 'j')), std::string::npos);
    // The image goes through a file because 900000 bytes in hexadecimal are 1.8 million
    // characters, more than a command-line argument can hold.
    const std::filesystem::path sealedImage = folder_.path() / "sealed-image";
    {
        std::ofstream out(sealedImage, std::ios::binary);
        out << upload->body;
    }
    // The image's associated data is the label alone: it is sealed before its message is queued,
    // when there is no delivery id yet. "hex" is needed because the JPEG marker is not valid
    // UTF-8, and decoding it as text would make the script print "refused".
    const std::string opened =
        runPython(openSeal, {hexOf(asText(phoneKey)), hexOf(notificationImageLabel),
                             "@" + sealedImage.string(), "hex"});
    // Compares inside EXPECT_TRUE so that a failure does not print two strings of 1.8 million
    // characters.
    EXPECT_TRUE(opened == hexOf(image));
}

}  // namespace
}  // namespace corvane::transport::relay_test
