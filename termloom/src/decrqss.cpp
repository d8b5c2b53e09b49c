/*
 * Answers a request for a terminal setting: hook() empties the buffer, put() gathers the request,
 * which may come in several pieces, and unhook() matches it whole and sends one reply through the
 * terminal. A request that is too long, holds a byte above 0x7F or matches nothing is still
 * answered, with 0 in place of 1 and no setting.
 */
#include "corvane/termloom/decrqss.hpp"

#include <fmt/core.h>

namespace corvane::termloom {

void DECRQSS::hook(ByteView, std::span<const int>, std::uint8_t) {
    data_.clear();
    overflowed_ = false;
}

void DECRQSS::put(ByteView data) {
    if (overflowed_) return;
    if (data_.size() + data.size() > maxRequestBytes) {
        // The mark outlives the cleared buffer, so later pieces cannot build a new request.
        overflowed_ = true;
        data_.clear();
        return;
    }
    data_.insert(data_.end(), data.begin(), data.end());
}

void DECRQSS::unhook() {
    bool ascii = !overflowed_;
    for (std::uint8_t byte : data_)
        if (byte > 0x7F) ascii = false;
    const std::string request = ascii ? std::string(asText(data_)) : std::string();

    std::string reply;
    bool valid = true;
    if (!ascii)
        valid = false;
    else if (request == "\"q")
        reply = "\"q";
    else if (request == "\"p")
        reply = "65;1\"p";
    else if (request == "r")
        reply = fmt::format("{};{}r", terminal_.scrollTop() + 1, terminal_.scrollBottom() + 1);
    else if (request == "m")
        reply = terminal_.currentSgr();
    else if (request == "s")
        reply = fmt::format("{};{}s", terminal_.marginLeft() + 1, terminal_.marginRight() + 1);
    else if (request == " q")
        reply = fmt::format("{} q", terminal_.cursorStyleNumber());
    else
        valid = false;
    if (!valid && ascii) terminal_.logNotice("Unknown DCS + " + request);

    // Opener and terminator must share one form, eight-bit or ESC.
    const bool eightBit = terminal_.send8bit();
    std::string out = eightBit ? std::string("\x90") : std::string("\x1bP");
    out += valid ? '1' : '0';
    out += "$r";
    out += reply;
    out += eightBit ? std::string("\x9c") : std::string("\x1b\\");
    terminal_.sendResponse(toBytes(out));
}

}  // namespace corvane::termloom
