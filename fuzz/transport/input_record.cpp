// Reads arbitrary bytes as one "CVI1" record, as the host reads the phone's input events and the
// phone reads the host's acknowledgements: a header announcing the body length, then a JSON body.
// A body that passes the event or acknowledgement rules must encode to a record of the length it
// announces and decode back to the same value.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/transport/error.hpp"
#include "corvane/transport/input.hpp"

namespace {

using namespace corvane::transport;

// The body of a whole encoded record, after its header has been read back.
corvane::ByteView recordBody(const corvane::SecureBuffer& record) {
    const corvane::ByteView whole = record.view();
    if (whole.size() < inputRecordHeaderBytes) std::abort();
    std::array<std::uint8_t, inputRecordHeaderBytes> header{};
    std::copy_n(whole.begin(), inputRecordHeaderBytes, header.begin());
    const std::size_t length = inputRecordBodyLength(header);
    if (length != whole.size() - inputRecordHeaderBytes) std::abort();
    return whole.subspan(inputRecordHeaderBytes);
}

template <class Value, class Decode>
void checkRoundTrip(const Value& value, Decode decode) {
    const corvane::SecureBuffer record = encodeInputRecord(value);
    auto again = decode(recordBody(record));
    if (!again || !(*again == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < inputRecordHeaderBytes) return 0;
    std::array<std::uint8_t, inputRecordHeaderBytes> header{};
    std::copy_n(data, inputRecordHeaderBytes, header.begin());
    std::size_t length = 0;
    try {
        length = inputRecordBodyLength(header);
    } catch (const Error&) {
        return 0;
    }
    const corvane::ByteView body(data + inputRecordHeaderBytes,
                                 std::min(length, size - inputRecordHeaderBytes));
    try {
        if (auto event = decodeInputEvent(body)) {
            if (!validInputEvent(*event)) std::abort();
            checkRoundTrip(*event, decodeInputEvent);
        }
        if (auto ack = decodeInputAck(body)) {
            if (!validInputAck(*ack)) std::abort();
            checkRoundTrip(*ack, decodeInputAck);
        }
    } catch (const Error&) {
        // A valid value that cannot be encoded again is refused, not lost silently.
    }
    return 0;
}
