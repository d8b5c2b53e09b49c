/*
 * Checks how two records are read from and written to JSON: the notification settings status,
 * whose fields are required apart from a device's lastStatus, and the audience reply, whose fields
 * may all be absent. Each test first decodes a good text and compares the values, then feeds in
 * broken texts that must give no value at all rather than a partly filled record.
 */
#include "corvane/host/notification_records.hpp"

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

TEST(NotificationRecords, TheSettingsStatusKeepsItsKeysInOrderAndNeedsEveryRequiredOne) {
    const std::string text =
        R"({"devices":[{"clientID":"c1","environment":"sandbox","authorized":true,)"
        R"("registered":false,"lastStatus":"410"},{"clientID":"c2","environment":"production",)"
        R"("authorized":false,"registered":true}],"configured":true,"enabledSandbox":false,)"
        R"("enabledProduction":true,"detail":"Ready."})";
    const auto status = json::tryDecode<NotificationProviderSettingsStatus>(text);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->devices.size(), 2u);
    EXPECT_EQ(status->devices[0].lastStatus, "410");
    EXPECT_EQ(status->devices[1].lastStatus, std::nullopt);
    // Compares the whole text, so the order of keys counts, and the second device's missing
    // lastStatus must stay missing instead of becoming null.
    EXPECT_EQ(json::encode(*status), text);

    // Each text breaks one thing: detail is missing, devices is null, a device lacks registered,
    // and configured is the number 1 instead of a boolean.
    for (
        const char* broken : {
            R"({"devices":[],"configured":true,"enabledSandbox":false,"enabledProduction":true})",
            R"({"devices":null,"configured":true,"enabledSandbox":false,"enabledProduction":true,"detail":""})",
            R"({"devices":[{"clientID":"c","environment":"e","authorized":true}],"configured":true,"enabledSandbox":false,"enabledProduction":true,"detail":""})",
            R"({"devices":[],"configured":1,"enabledSandbox":false,"enabledProduction":true,"detail":""})",
        })
        EXPECT_FALSE(json::tryDecode<NotificationProviderSettingsStatus>(broken)) << broken;
}

TEST(NotificationRecords, TheAudienceReplyReadsThePresentationRecords) {
    const core::PresentationShow show = *core::PresentationShow::start(
        "show-1", core::PresentationRoute{"rev-1", {{"one", 1, false}}}, std::nullopt);
    const core::PresentationShowReport report =
        core::PresentationShowReport::of("deck-1", std::nullopt, show, true, std::nullopt);
    const core::PresentationControl control{"c1", "show-1", std::nullopt,
                                            core::PresentationCommand::next()};
    // The nested records are encoded by their own code, so this text follows their format. The
    // generation is 2^64 - 1, which a signed 64-bit integer or a double could not hold exactly. A
    // null handoff reads as empty, macControls fills hostControls, and the unknown key "other" is
    // ignored.
    const std::string text =
        R"({"show":)" + json::encode(report) +
        R"(,"generation":18446744073709551615,"reports":2,"snapshot":{"text":"t","theme":)" +
        json::encode(core::PresentationTheme::technical()) +
        R"(,"assets":{"a.png":"/x/a"}},"handoff":null,"macControls":[)" + json::encode(control) +
        R"(],"takeback":false,"other":1})";
    const auto reply = json::tryDecode<AudienceReply>(text);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->show, report);
    EXPECT_EQ(reply->generation, 18446744073709551615u);
    EXPECT_EQ(reply->snapshot->assets.at("a.png"), "/x/a");
    EXPECT_EQ(reply->handoff, std::nullopt);
    EXPECT_EQ(reply->hostControls, std::vector<core::PresentationControl>{control});
    EXPECT_EQ(reply->takeback, false);

    // An empty object is a valid reply, and absent fields are left out again when it is encoded.
    const auto empty = json::tryDecode<AudienceReply>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, AudienceReply{});
    EXPECT_EQ(json::encode(*empty), "{}");
    // A field may be absent, but when present it must be whole and of the right type: a negative
    // generation, a fractional count or a snapshot with only its text rejects the entire reply.
    for (const char* broken :
         {R"({"generation":-1})", R"({"reports":1.5})", R"({"takeback":"no"})", "[]",
          R"({"show":{"slide":3}})", R"({"macControls":[{"id":"next"}]})",
          R"({"snapshot":{"text":"t"}})"})
        EXPECT_FALSE(json::tryDecode<AudienceReply>(broken)) << broken;
}

}  // namespace
}  // namespace corvane::host
