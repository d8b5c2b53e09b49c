// Decodes arbitrary bytes as a compressed scroll-back reply; refusals never crash.
#include <corvane/platform/plist.hpp>
#include <corvane/terminal/history_reply.hpp>
#include <corvane/terminal/model.hpp>

using namespace corvane::terminal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        TerminalHistoryReply reply = TerminalHistoryReply::decode({data, size});
        (void)reply.encoded();
    } catch (const TerminalFailure&) {
    } catch (const corvane::plist::DecodeError&) {
    } catch (const corvane::plist::EncodeError&) {
    }
    return 0;
}
