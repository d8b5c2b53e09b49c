// The plug-in's property calls with any object, selector, scope, qualifier, room and data. The
// plug-in is compiled into this target; a value it hands out is released as its caller would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvane/microphone/driver.h"
#include "corvane/microphone/value.hpp"

namespace {

using namespace corvane::microphone;

// Time stands still here: each call gives the same tick count, so the clock adds no difference
// between two runs of one input.
std::uint64_t hostClock(const CVXHost*) {
    return 1'000'000'000;
}
void hostTimebase(const CVXHost*, std::uint32_t* numerator, std::uint32_t* denominator) {
    *numerator = 1;
    *denominator = 1;
}
// Initialize gets this object's address once and the driver is kept across inputs, so the host has
// static storage and is not a local of the entry point.
CVXHost fuzzHost{hostTimebase, hostClock, nullptr, nullptr};

// Selectors that answer with a value handle.
bool answersHandle(std::uint32_t selector) {
    // This list decides which 8-byte answers are treated as a pointer and released. A selector
    // that hands out a handle but is absent here leaks it; one listed wrongly has plain data
    // called through as a handle.
    for (const std::uint32_t handle :
         {kCVXPropertyName, kCVXPropertyManufacturer, kCVXPropertyBundleID, kCVXPropertyDeviceUID,
          kCVXPropertyModelUID, kCVXPropertyDiagnostics, kCVXPropertyProducerControl})
        if (selector == handle) return true;
    return false;
}

const std::uint32_t knownSelectors[] = {
    kCVXPropertyBaseClass,
    kCVXPropertyClass,
    kCVXPropertyOwner,
    kCVXPropertyName,
    kCVXPropertyManufacturer,
    kCVXPropertyOwnedObjects,
    kCVXPropertyCustomPropertyInfo,
    kCVXPropertyDiagnostics,
    kCVXPropertyProducerControl,
    kCVXPropertyBundleID,
    kCVXPropertyDeviceList,
    kCVXPropertyTranslateUIDToDevice,
    kCVXPropertyDeviceUID,
    kCVXPropertyModelUID,
    kCVXPropertyIsRunning,
    kCVXPropertyNominalSampleRate,
    kCVXPropertyStreams,
    kCVXPropertyPreferredStereoChannels,
    kCVXPropertyVirtualFormat,
    kCVXPropertyAvailablePhysicalFormats,
};

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    template <typename T>
    T take() {
        // Zeroed first, so that a short input still gives a defined value: with two bytes left, a
        // 4-byte take copies those two, leaves the others zero and empties the reader. Later takes
        // then give 0.
        T value{};
        const std::size_t count = std::min(sizeof value, size);
        std::memcpy(&value, data, count);
        data += count;
        size -= count;
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const CVXUUID type = CVX_UUID_PLUGIN_TYPE;
    // Made and initialized on the first input only; later inputs reuse it, so state set by one
    // input is still there for the next.
    static const CVXDriverRef driver = [&] {
        auto made = static_cast<CVXDriverRef>(CorvaneMicrophoneCreate(nullptr, &type));
        (*made)->Initialize(made, &fuzzHost);
        return made;
    }();
    Reader reader{data, size};
    const auto object = reader.take<std::uint8_t>() % 8;
    const auto pick = reader.take<std::uint8_t>();
    std::uint32_t selector = reader.take<std::uint32_t>();
    // Picks 0 to 199 choose from the table, ten picks for each of its 20 selectors (43 gives index
    // 3, the name); 200 to 255 keep the raw selector. Its four bytes are taken either way, so the
    // fields after it stay at fixed offsets.
    if (pick < 200) selector = knownSelectors[pick % std::size(knownSelectors)];
    const auto scopeChoice = reader.take<std::uint8_t>() % 4;
    const std::uint32_t scopes[] = {kCVXScopeGlobal, kCVXScopeInput, kCVXScopeOutput, 0};
    const CVXPropertyAddress address{selector, scopes[scopeChoice], 0};
    const std::uint32_t room = reader.take<std::uint8_t>();
    const bool textQualifier = reader.take<std::uint8_t>() & 1;
    // What follows the nine header bytes serves as text, raw qualifier, token and data to set.
    std::vector<std::uint8_t> rest(reader.data, reader.data + reader.size);

    OwnedValue text(makeValue(corvane::plist::Value::string(
        std::string(reinterpret_cast<const char*>(rest.data()), rest.size()))));
    // Borrowed from text, which keeps ownership and must outlive the calls below. A qualifier
    // carries a handle by address, hence the pointer to this variable.
    CVXValue* textHandle = text.get();
    const void* qualifier = textQualifier ? static_cast<const void*>(&textHandle) : rest.data();
    // Raw bytes never pose as an 8-byte qualifier: that size carries a value handle.
    std::uint32_t qualifierSize = textQualifier ? 8 : static_cast<std::uint32_t>(rest.size());
    if (!textQualifier && qualifierSize == 8) qualifierSize = 7;

    (*driver)->HasProperty(driver, object, 1, &address);
    std::uint8_t settable = 0;
    (*driver)->IsPropertySettable(driver, object, 1, &address, &settable);
    std::uint32_t needed = 0;
    (*driver)->GetPropertyDataSize(driver, object, 1, &address, qualifierSize, qualifier, &needed);
    // At least 64 bytes, so out.data() is a real buffer even for a room of 0; the call is told
    // room, not this size.
    std::vector<std::uint8_t> out(std::max<std::uint32_t>(room, 64));
    std::uint32_t written = 0;
    if ((*driver)->GetPropertyData(driver, object, 1, &address, qualifierSize, qualifier, room,
                                   &written, out.data()) == 0 &&
        written == 8 && answersHandle(selector)) {
        CVXValue* handle = nullptr;
        // Copied out because the byte buffer need not be aligned as a pointer. The answer came
        // with a reference that this side has to give back.
        std::memcpy(&handle, out.data(), sizeof handle);
        handle->release(handle);
    }
    // Sets: the producer control takes a value handle, everything else the bytes.
    if (object == kCVXObjectPlugIn && selector == kCVXPropertyProducerControl) {
        std::int64_t token = 0;
        // Fewer than eight bytes fill only the front of the token; the others stay zero.
        std::memcpy(&token, rest.data(), std::min(rest.size(), sizeof token));
        OwnedValue control(makeValue(corvane::plist::Value::dictionary(
            {{"command", text.value()}, {"token", corvane::plist::Value::integer(token)}})));
        // Either a well-formed command dictionary or a bare string, so the setter also meets a
        // value of the wrong kind.
        CVXValue* controlHandle = textQualifier ? control.get() : textHandle;
        (*driver)->SetPropertyData(driver, object, 1, &address, 0, nullptr, room % 16,
                                   &controlHandle);
    } else if (!rest.empty()) {
        (*driver)->SetPropertyData(driver, object, 1, &address, 0, nullptr,
                                   static_cast<std::uint32_t>(rest.size()), rest.data());
    }
    return 0;
}
