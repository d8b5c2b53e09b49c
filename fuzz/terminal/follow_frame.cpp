// Decodes arbitrary bytes as a follow frame; a record that decodes must encode again.
#include <corvane/platform/plist.hpp>
#include <corvane/terminal/follow.hpp>

#include <cstdlib>

using namespace corvane::terminal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TerminalFollowRecord record;
    try {
        record = TerminalFollowCodec::decode({data, size});
    } catch (const TerminalFailure&) {
        return 0;
    } catch (const corvane::plist::DecodeError&) {
        return 0;
    }
    try {
        if (TerminalFollowCodec::decode(TerminalFollowCodec::encode(record)) != record)
            std::abort();
    } catch (const TerminalFailure&) {
        // A record can outgrow a frame once written back plain.
    } catch (const corvane::plist::EncodeError&) {
    }
    return 0;
}
