// The host's content and notification exports driven through the C functions, with and without
// a running host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "corvane/platform/json.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/notification_result.hpp"

namespace corvane::transport {
namespace {

// Compared as a whole with the error member, so a change to the host's wording has to be repeated
// here.
const std::string hostSentence = "The Corvane host session is not running";

// The members of a result envelope that these exports fill.
struct ContentReply {
    bool ok = false;
    std::string error;
    // An empty optional means the envelope had no such member, which the tests keep apart from a
    // result that is present but blank.
    std::optional<ContentResult> contentResult;
    std::optional<NotificationResult> notificationResult;
    std::string notificationLevel;

    static constexpr auto jsonFields() {
        using S = ContentReply;
        // Each string is the envelope key a member is read from, so it has to match what the
        // exports write.
        return std::tuple{json::field("ok", &S::ok),
                          json::field("error", &S::error, json::omitEmpty),
                          json::field("contentResult", &S::contentResult),
                          json::field("notificationResult", &S::notificationResult),
                          json::field("notificationLevel", &S::notificationLevel, json::omitEmpty)};
    }
};

// Takes over a result from the C functions: the text is copied out, then the result is freed. A
// result may therefore be passed in only once, and its pointer must not be used afterwards.
std::string resultText(char* result) {
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return {};
    // Building from an explicit length keeps any zero byte in the text, where the plain pointer
    // constructor would stop at the first one.
    std::string text(result, static_cast<std::size_t>(CorvaneResultLength(result)));
    CorvaneFreeResult(result);
    return text;
}

// Consumes the result as resultText does; a null result fails the test there and reaches the
// decoder as empty text.
ContentReply decoded(char* result) {
    return json::decode<ContentReply>(resultText(result));
}

// The environment variable and the host belong to the whole process, so each test has to leave
// both as it found them.
class ContentExportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID keeps test processes that run side by side in separate folders. Tests in
        // one process share the name and rely on TearDown to empty it.
        folder_ = std::filesystem::temp_directory_path() /
                  ("corvane-content-exports-" + std::to_string(::getpid()));
        const char* previous = ::getenv("XDG_DATA_HOME");
        // Copied before setenv runs, because setenv may invalidate the pointer that getenv
        // returned.
        if (previous) previousData_ = previous;
        ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
    }
    // Also runs after tests that started no host, so the reply to the stop is freed without being
    // checked. The host is stopped before its data folder is removed.
    void TearDown() override {
        (void)resultText(CorvaneStopHost());
        // A variable that was unset is unset again, which is not the same as setting it to an
        // empty string.
        if (previousData_)
            ::setenv("XDG_DATA_HOME", previousData_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(folder_);
    }
    // A failed assertion in here returns only from this helper; the calling test goes on and fails
    // at its own checks.
    void startHost() {
        const std::string identity = resultText(CorvaneGenerateHostIdentity());
        const std::string started = resultText(
            CorvaneStartHost(reinterpret_cast<const uint8_t*>(identity.data()),
                             static_cast<int32_t>(identity.size()), 0, 0, nullptr, nullptr, 0));
        ASSERT_TRUE(started.starts_with(R"({"ok":true)")) << started;
    }

    std::filesystem::path folder_;
    std::optional<std::string> previousData_;
};

TEST_F(ContentExportsTest, WithoutAHostOnlyClearingTheRelayAddressesSucceeds) {
    EXPECT_EQ(decoded(CorvaneContentCommand("phone", R"({"action":"history"})")).error,
              hostSentence);
    EXPECT_EQ(decoded(CorvaneTrustedNotification("phone", R"({"title":"t"})")).error, hostSentence);
    EXPECT_EQ(decoded(CorvaneNotificationProviderStatus()).error, hostSentence);
    EXPECT_EQ(decoded(CorvaneNotificationLevel("phone", "custom_message", "", "")).error,
              hostSentence);
    EXPECT_EQ(decoded(CorvaneConfigureNotificationProvider(
                          R"({"sandboxRelayURL":"https://relay.example.com"})"))
                  .error,
              hostSentence);
    // Malformed JSON gets its own error even with no host, so the text is parsed before the host
    // is looked for.
    EXPECT_EQ(decoded(CorvaneConfigureNotificationProvider("{")).error,
              "Invalid notification provider configuration");

    // Both addresses are empty, so there is nothing to hand to a host and the call succeeds
    // without one. The non-empty address above needed a host.
    const ContentReply cleared = decoded(CorvaneConfigureNotificationProvider(
        R"({"sandboxRelayURL":"","productionRelayURL":"","enabledSandbox":false})"));
    ASSERT_TRUE(cleared.ok) << cleared.error;
    ASSERT_TRUE(cleared.notificationResult);
    EXPECT_TRUE(cleared.notificationResult->messages.empty());
    EXPECT_TRUE(cleared.notificationResult->provider.devices.empty());
    EXPECT_FALSE(cleared.notificationResult->events);
}

TEST_F(ContentExportsTest, ContentCommandsAnswerWithTheirResultOrTheirRefusal) {
    startHost();
    // A document the host rejects is not a failed call: the envelope says ok, and the reason
    // travels inside the interaction result.
    const ContentReply invalidDocument = decoded(CorvaneContentCommand(
        "phone", R"({"action":"interaction-present","document":{"schemaVersion":7}})"));
    ASSERT_TRUE(invalidDocument.ok) << invalidDocument.error;
    ASSERT_TRUE(invalidDocument.contentResult && invalidDocument.contentResult->interaction);
    const InteractionResult& interaction = *invalidDocument.contentResult->interaction;
    ASSERT_TRUE(interaction.error);
    EXPECT_FALSE(interaction.error->code.empty());
    // Comparing with a result that holds nothing but the error also catches any other member that
    // was filled by mistake.
    InteractionResult onlyTheError;
    onlyTheError.error = interaction.error;
    EXPECT_EQ(interaction, onlyTheError);
    ContentResult expected;
    expected.interaction = onlyTheError;
    EXPECT_EQ(*invalidDocument.contentResult, expected);

    // Three stages of refusal: an action with the wrong letter case, JSON that breaks off, and a
    // valid command for a client that is not paired.
    const struct {
        const char* command;
        std::string refusal;
    } refusals[] = {
        {R"({"action":"Send"})", "Unknown content action"},
        {R"({"action":)", "Invalid content command"},
        {R"({"action":"history"})", "The iPhone is not paired"},
    };
    for (const auto& entry : refusals)
        EXPECT_EQ(decoded(CorvaneContentCommand("phone", entry.command)).error, entry.refusal)
            << entry.command;

    // An array is valid JSON but not a notification, so it is refused before pairing or the switch
    // matters.
    EXPECT_EQ(decoded(CorvaneTrustedNotification("phone", "[]")).error, "Invalid notification");
    EXPECT_EQ(
        decoded(
            CorvaneTrustedNotification(
                "phone", R"({"action":"link","category":"custom_message","title":"t","body":"b"})"))
            .error,
        "Turn on Terminals and Files in Corvane on the computer and select a paired iPhone");

    const ContentReply status = decoded(CorvaneNotificationProviderStatus());
    ASSERT_TRUE(status.ok && status.notificationResult) << status.error;
    EXPECT_FALSE(status.notificationResult->hostID.empty());
    const ContentReply level = decoded(CorvaneNotificationLevel("phone", "custom_message", "", ""));
    // The expected level comes from defaultNotificationLevel, so this checks that the export
    // agrees with it and does not pin a fixed word.
    EXPECT_EQ(level.notificationLevel, defaultNotificationLevel("custom_message").value_or(""));
    EXPECT_EQ(decoded(CorvaneNotificationLevel("phone", "nonsense", "", "")).error,
              "Unknown notification category");
}

}  // namespace
}  // namespace corvane::transport
