/*
 * Checks the description of an Opus audio stream: which values count as valid, what its maker
 * fills in, and how it is written to and read from JSON. Validity and decoding are separate gates:
 * isValid() judges values such as the sample rate, while decoding throws on members that are
 * missing, of the wrong type or out of range. The tables edit one member of a good configuration
 * per row, so a failing row points to a single rule.
 */
#include "corvane/transport-bridge/client_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "json_edit.hpp"

namespace corvane::transport_bridge {
namespace {

// The valid base that the tests change. 960 frames at 48,000 per second make a packet of 20 ms.
PixelAudioConfiguration opusConfiguration() {
    return {7, "opus", 48000, 1, 960, Bytes(19, 0x4f)};
}

TEST(PixelAudioConfiguration, IsValidOnlyForMonoOpusAt48kHz) {
    struct Case {
        std::string_view name;
        std::function<void(PixelAudioConfiguration&)> change;
        bool valid;
    };
    // The rows sit on both sides of each limit: a stream id from 1 up to the 64-bit maximum, and a
    // cookie of 1 to 256 bytes. The codec must match exactly, including case and spaces.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"largest stream id",
         [](auto& c) { c.streamID = std::numeric_limits<std::uint64_t>::max(); }, true},
        {"stream id 0", [](auto& c) { c.streamID = 0; }, false},
        {"codec in upper case", [](auto& c) { c.codec = "Opus"; }, false},
        {"codec with a trailing space", [](auto& c) { c.codec = "opus "; }, false},
        {"codec aac", [](auto& c) { c.codec = "aac"; }, false},
        {"44.1 kHz", [](auto& c) { c.sampleRate = 44100; }, false},
        {"negative rate", [](auto& c) { c.sampleRate = -48000; }, false},
        {"stereo", [](auto& c) { c.channels = 2; }, false},
        {"no channels", [](auto& c) { c.channels = 0; }, false},
        {"10 ms packets", [](auto& c) { c.framesPerPacket = 480; }, false},
        {"1-byte cookie", [](auto& c) { c.magicCookie = Bytes(1, 1); }, true},
        {"256-byte cookie", [](auto& c) { c.magicCookie = Bytes(256, 1); }, true},
        {"257-byte cookie", [](auto& c) { c.magicCookie = Bytes(257, 1); }, false},
        {"no cookie", [](auto& c) { c.magicCookie.clear(); }, false},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that one row's change cannot spoil the next.
        PixelAudioConfiguration configuration = opusConfiguration();
        c.change(configuration);
        EXPECT_EQ(configuration.isValid(), c.valid) << c.name;
    }
}

TEST(PixelAudioConfiguration, OpusMakerBuildsTheSupportedFormat) {
    const PixelAudioConfiguration made = PixelAudioConfiguration::opus(7, Bytes(1, 0x4f));
    EXPECT_EQ(made, (PixelAudioConfiguration{7, "opus", 48000, 1, 960, Bytes(1, 0x4f)}));
    EXPECT_TRUE(made.isValid());
    // The maker does not refuse bad arguments: it returns a configuration that fails isValid(), so
    // a caller has to check.
    EXPECT_FALSE(PixelAudioConfiguration::opus(0, Bytes(1, 1)).isValid());
    EXPECT_FALSE(PixelAudioConfiguration::opus(7, {}).isValid());
    // Checked by the compiler, so a changed constant stops the build instead of failing a run.
    static_assert(PixelAudioConfiguration::Supported::sampleRate == 48000);
    static_assert(PixelAudioConfiguration::Supported::framesPerPacket == 960);
    static_assert(PixelAudioConfiguration::Supported::maximumDatagramBytes == 1000);
}

TEST(PixelAudioConfiguration, TravelsAsSixRequiredMembers) {
    PixelAudioConfiguration configuration = opusConfiguration();
    // This value exceeds the signed 64-bit range and what a double holds exactly, so the text
    // below shows that the id is written as an unsigned integer, digit for digit.
    configuration.streamID = std::numeric_limits<std::uint64_t>::max();
    // Four bytes force padding in base64: the first three give "T3B1", the last gives "cw==".
    configuration.magicCookie = {'O', 'p', 'u', 's'};
    std::string text = json::encode(configuration);
    EXPECT_EQ(text, R"({"streamID":18446744073709551615,"codec":"opus","sampleRate":48000,)"
                    R"("channels":1,"framesPerPacket":960,"magicCookie":"T3B1cw=="})");
    EXPECT_EQ(json::decode<PixelAudioConfiguration>(text), configuration);

    // Each value breaks one member: null or text for a number, base64 without its padding, a
    // negative unsigned id, a fraction, and 9223372036854775808, one above the signed 64-bit
    // maximum.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"/magicCookie", "null"}, {"/magicCookie", R"("T3B1cw")"},
        {"/streamID", "-1"},      {"/sampleRate", R"("48000")"},
        {"/channels", "1.5"},     {"/framesPerPacket", "9223372036854775808"},
        {"/codec", "null"},
    };
    for (const auto& [pointer, value] : refused) {
        // The encoded text is edited, not the struct, because most of these values could not be
        // stored in its typed members.
        std::string edited = json_edit::replaced(text, pointer, value);
        EXPECT_THROW(json::decode<PixelAudioConfiguration>(edited), json::DecodeError) << edited;
    }
    EXPECT_THROW(json::decode<PixelAudioConfiguration>(json_edit::removed(text, "/codec")),
                 json::DecodeError);
}

}  // namespace
}  // namespace corvane::transport_bridge
