// DECRQSS, the request for a setting's current value (DCS $ q <setting> ST). The handler
// gathers the request text and answers DCS <valid> $ r <value> ST through its terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/escape_sequence_parser.hpp"

namespace corvane::termloom {

// What a setting request reads of its terminal, and how it answers.
class StatusReporter {
  public:
    virtual ~StatusReporter() = default;
    // Of the active buffer, 0-based and inclusive.
    virtual std::int64_t scrollTop() const = 0;
    virtual std::int64_t scrollBottom() const = 0;
    virtual std::int64_t marginLeft() const = 0;
    virtual std::int64_t marginRight() const = 0;
    // The SGR form of the attribute of new cells.
    virtual std::string currentSgr() const = 0;
    // The DECSCUSR number (1 to 6) of the cursor style in force.
    virtual int cursorStyleNumber() const = 0;
    // True when replies use 8-bit introducers (0x90 ... 0x9C).
    virtual bool send8bit() const = 0;
    virtual void sendResponse(ByteView reply) = 0;
    // A diagnostic, shown only when the terminal logs.
    virtual void logNotice(std::string_view message) = 0;
};

class DECRQSS : public DcsHandler {
  public:
    // Known requests are one or two bytes; a longer text is gathered only this far and then
    // answered as unknown.
    static constexpr std::size_t maxRequestBytes = 256;

    explicit DECRQSS(StatusReporter& terminal) : terminal_(terminal) {}

    void hook(ByteView collect, std::span<const int> parameters, std::uint8_t flag) override;
    void put(ByteView data) override;
    void unhook() override;

  private:
    Bytes data_;
    bool overflowed_ = false;
    StatusReporter& terminal_;
};

}  // namespace corvane::termloom
