// The plug-in's factory, interface table and property table, called through dlopen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin_support.hpp"

namespace corvane::microphone::plugin_test {
namespace {

TEST(MicrophonePlugInInterface, FactoryAnswersOnlyThePlugInType) {
    const Plugin& p = plugin();
    // This is the UUID of the driver interface, which the object answers in QueryInterface. The
    // factory wants the plug-in type and must return null for it, as for a null type.
    const CVXUUID other = CVX_UUID_DRIVER_INTERFACE;
    EXPECT_EQ(p.factory(nullptr, &other), nullptr);
    EXPECT_EQ(p.factory(nullptr, nullptr), nullptr);
    const CVXUUID type = CVX_UUID_PLUGIN_TYPE;
    EXPECT_EQ(p.factory(nullptr, &type), p.driver);
}

TEST(MicrophonePlugInInterface, QueryInterfaceAddsAReferenceOnlyForItsInterfaces) {
    const Plugin& p = plugin();
    // AddRef returns the count after the addition, so one less is the count before it, and the
    // Release below restores it. Working from this baseline keeps the test independent of
    // references held elsewhere.
    const std::uint32_t before = p.call().AddRef(p.driver) - 1;
    p.call().Release(p.driver);
    for (const CVXUUID known : {CVXUUID CVX_UUID_UNKNOWN, CVXUUID CVX_UUID_DRIVER_INTERFACE}) {
        void* out = nullptr;
        EXPECT_EQ(p.call().QueryInterface(p.driver, known, &out), 0);
        EXPECT_EQ(out, p.driver);
    }
    // Each of the two successful queries added a reference, so the first release leaves one above
    // the baseline and the second returns to it.
    EXPECT_EQ(p.call().Release(p.driver), before + 1);
    EXPECT_EQ(p.call().Release(p.driver), before);

    // The variable starts with its own address, which is simply a non-null value, so the check
    // below can tell that a refused interface sets the output to null.
    void* out = &out;
    EXPECT_EQ(p.call().QueryInterface(p.driver, CVX_UUID_PLUGIN_TYPE, &out), CVX_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    int other = 0;
    out = &out;
    EXPECT_EQ(p.call().QueryInterface(&other, CVX_UUID_UNKNOWN, &out), CVX_E_NOINTERFACE);
    EXPECT_NE(out, nullptr);  // a wrong driver writes nothing
    EXPECT_EQ(p.call().QueryInterface(p.driver, CVX_UUID_UNKNOWN, nullptr), CVX_E_NOINTERFACE);
    EXPECT_EQ(p.call().AddRef(&other), 0u);
    // Had any of the refused queries above added a reference, this count would be higher than the
    // baseline plus one.
    EXPECT_EQ(p.call().AddRef(p.driver), before + 1);
    EXPECT_EQ(p.call().Release(p.driver), before);
}

TEST(MicrophonePlugInInterface, DeviceManagementIsUnsupported) {
    const Plugin& p = plugin();
    // The driver is null in this call and the next, and the answer is still
    // kCVXUnsupportedOperation, not an error about the driver.
    EXPECT_EQ(p.call().CreateDevice(nullptr, nullptr, nullptr, nullptr), kCVXUnsupportedOperation);
    EXPECT_EQ(p.call().DestroyDevice(nullptr, 2), kCVXUnsupportedOperation);
    EXPECT_EQ(p.call().PerformDeviceConfigurationChange(p.driver, 2, 0, nullptr),
              kCVXUnsupportedOperation);
    EXPECT_EQ(p.call().AbortDeviceConfigurationChange(p.driver, 2, 0, nullptr),
              kCVXUnsupportedOperation);
    int other = 0;
    std::uint32_t size = 0;
    const CVXPropertyAddress where = address(kCVXPropertyClass);
    // The object and the property are valid ones, so the refusal can come only from the driver,
    // which is the address of an unrelated int.
    EXPECT_EQ(p.call().GetPropertyDataSize(reinterpret_cast<CVXDriverRef>(&other), 1, 0, &where, 0,
                                           nullptr, &size),
              kCVXBadObject);
}

// One row of the property table: where to read and what must come back. Lists and structures are
// compared as flat words, so two custom property entries make six of them.
struct NumberCase {
    CVXObjectID object;
    std::uint32_t selector;
    std::uint32_t scope;
    std::vector<std::uint32_t> expected;  // the value as 32-bit words; empty for an empty list
};

// Reads a property of 32-bit words and returns them.
std::vector<std::uint32_t> readWords(CVXObjectID object, std::uint32_t selector,
                                     std::uint32_t scope, CVXStatus& status) {
    const Plugin& p = plugin();
    const CVXPropertyAddress where = address(selector, scope);
    std::uint32_t size = 0;
    status = p.call().GetPropertyDataSize(p.driver, object, 0, &where, 0, nullptr, &size);
    // A refused property returns the same empty vector as an empty list, so a caller has to look
    // at the status to tell them apart.
    if (status != 0) return {};
    // The extra word keeps the buffer non-empty even for a list of size 0. The filler stays
    // visible in the result if the plug-in reports bytes that it did not write.
    std::vector<std::uint32_t> words(size / 4 + 1, 0xdeadbeef);
    std::uint32_t got = 0;
    status =
        p.call().GetPropertyData(p.driver, object, 0, &where, 0, nullptr, size, &got, words.data());
    EXPECT_EQ(got, size);
    words.resize(got / 4);
    return words;
}

TEST(MicrophonePlugInProperties, NumbersAndListsOfEachObject) {
    // The rows use fixed object IDs: 1 is the plug-in, 2 the microphone device with its stream 3,
    // and 4 the feed device with its stream 5. The owner rows spell out this tree, with 0 as the
    // owner of the plug-in.
    const std::uint32_t global = kCVXScopeGlobal, input = kCVXScopeInput, output = kCVXScopeOutput;
    const NumberCase cases[] = {
        {1, kCVXPropertyBaseClass, global, {kCVXClassObject}},
        {5, kCVXPropertyBaseClass, global, {kCVXClassObject}},
        {1, kCVXPropertyClass, global, {kCVXClassPlugIn}},
        {2, kCVXPropertyClass, global, {kCVXClassDevice}},
        {3, kCVXPropertyClass, global, {kCVXClassStream}},
        {1, kCVXPropertyOwner, global, {0}},
        {4, kCVXPropertyOwner, global, {1}},
        {3, kCVXPropertyOwner, global, {2}},
        {5, kCVXPropertyOwner, global, {4}},
        {1, kCVXPropertyOwnedObjects, global, {2, 4}},
        {2, kCVXPropertyOwnedObjects, input, {3}},
        {2, kCVXPropertyOwnedObjects, output, {}},
        {4, kCVXPropertyOwnedObjects, output, {5}},
        {4, kCVXPropertyOwnedObjects, input, {}},
        {3, kCVXPropertyOwnedObjects, global, {}},
        {1, kCVXPropertyDeviceList, global, {2, 4}},
        {2, kCVXPropertyStreams, global, {3}},
        {2, kCVXPropertyStreams, output, {}},
        {4, kCVXPropertyStreams, input, {}},
        {4, kCVXPropertyStreams, output, {5}},
        {2, kCVXPropertyCustomPropertyInfo, global, {}},
        {5, kCVXPropertyCustomPropertyInfo, global, {}},
        {1,
         kCVXPropertyCustomPropertyInfo,
         global,
         {kCVXPropertyDiagnostics, kCVXDataTypePropertyList, 0, kCVXPropertyProducerControl,
          kCVXDataTypePropertyList, 0}},
        {2, kCVXPropertyTransportType, global, {kCVXTransportVirtual}},
        {4, kCVXPropertyClockDomain, global, {kCVXClockDomain}},
        {2, kCVXPropertyIsAlive, global, {1}},
        {2, kCVXPropertyIsHidden, global, {0}},
        {4, kCVXPropertyIsHidden, global, {1}},
        {2, kCVXPropertyCanBeDefault, input, {1}},
        {2, kCVXPropertyCanBeDefault, global, {0}},
        {4, kCVXPropertyCanBeDefault, input, {0}},
        {4, kCVXPropertyCanBeDefaultSystem, global, {0}},
        {2, kCVXPropertySafetyOffset, global, {0}},
        {3, kCVXPropertyLatency, global, {0}},
        {2, kCVXPropertyZeroTimeStampPeriod, global, {512}},
        {2, kCVXPropertyControlList, global, {}},
        {4, kCVXPropertyRelatedDevices, global, {}},
        {2, kCVXPropertyPreferredStereoChannels, input, {1, 1}},
        {4, kCVXPropertyPreferredStereoChannels, global, {1, 1}},
        {3, kCVXPropertyStreamIsActive, global, {1}},
        {5, kCVXPropertyStartingChannel, global, {1}},
        {3, kCVXPropertyDirection, global, {1}},
        {5, kCVXPropertyDirection, global, {0}},
        {3, kCVXPropertyTerminalType, global, {kCVXTerminalMicrophone}},
        {5, kCVXPropertyTerminalType, global, {kCVXTerminalLine}},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "object " << c.object << " selector " << std::hex
                                          << c.selector << " scope " << c.scope);
        // The status starts as a failure and is checked after the value, because for rows that
        // expect an empty list the comparison alone would also pass on a refused read.
        CVXStatus status = -1;
        EXPECT_EQ(readWords(c.object, c.selector, c.scope, status), c.expected);
        EXPECT_EQ(status, 0);
    }
}

TEST(MicrophonePlugInProperties, RefusalsOfTheLookup) {
    // A property can exist in one scope and be refused in another: the microphone has stereo
    // channels for input and not for output, and the feed the reverse. The last two rows use IDs
    // just outside the range 1 to 5.
    const struct {
        CVXObjectID object;
        std::uint32_t selector;
        std::uint32_t scope;
        CVXStatus expected;
    } cases[] = {
        {2, kCVXPropertyPreferredStereoChannels, kCVXScopeOutput, kCVXUnknownProperty},
        {4, kCVXPropertyPreferredStereoChannels, kCVXScopeInput, kCVXUnknownProperty},
        {2, kCVXPropertyBufferFrameSize, kCVXScopeGlobal, kCVXUnknownProperty},
        {2, kCVXPropertyBundleID, kCVXScopeGlobal, kCVXUnknownProperty},
        {3, kCVXPropertyDeviceUID, kCVXScopeGlobal, kCVXUnknownProperty},
        {1, kCVXPropertyStreamIsActive, kCVXScopeGlobal, kCVXUnknownProperty},
        {2, kCVXPropertyDiagnostics, kCVXScopeGlobal, kCVXUnknownProperty},
        {0, kCVXPropertyClass, kCVXScopeGlobal, kCVXBadObject},
        {6, kCVXPropertyClass, kCVXScopeGlobal, kCVXBadObject},
    };
    const Plugin& p = plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "object " << c.object << " selector " << std::hex << c.selector);
        const CVXPropertyAddress where = address(c.selector, c.scope);
        std::uint32_t size = 0;
        // The size query separates the two reasons for a refusal: an unknown property of a valid
        // object, and an object that does not exist.
        EXPECT_EQ(p.call().GetPropertyDataSize(p.driver, c.object, 0, &where, 0, nullptr, &size),
                  c.expected);
        EXPECT_FALSE(p.call().HasProperty(p.driver, c.object, 0, &where));
        std::uint8_t flag = 9;
        // Here the two reasons fall together: even for objects 0 and 6 the answer is
        // kCVXUnknownProperty, not kCVXBadObject.
        EXPECT_EQ(p.call().IsPropertySettable(p.driver, c.object, 0, &where, &flag),
                  kCVXUnknownProperty);
    }
    std::uint32_t size = 0;
    EXPECT_EQ(p.call().GetPropertyDataSize(p.driver, 1, 0, nullptr, 0, nullptr, &size),
              kCVXBadObject);
}

TEST(MicrophonePlugInProperties, RoomAndPointersOfDataReads) {
    const Plugin& p = plugin();
    const CVXPropertyAddress running = address(kCVXPropertyIsRunning);
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    // The value takes 4 bytes, so room for 3 is refused as a bad size. With enough room, a missing
    // size pointer or data pointer is an illegal operation instead.
    EXPECT_EQ(p.call().GetPropertyData(p.driver, 2, 0, &running, 0, nullptr, 3, &size, &value),
              kCVXBadPropertySize);
    EXPECT_EQ(p.call().GetPropertyData(p.driver, 2, 0, &running, 0, nullptr, 4, nullptr, &value),
              kCVXIllegalOperation);
    EXPECT_EQ(p.call().GetPropertyData(p.driver, 2, 0, &running, 0, nullptr, 4, &size, nullptr),
              kCVXIllegalOperation);
    EXPECT_EQ(p.call().GetPropertyDataSize(p.driver, 2, 0, &running, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
    // An empty list needs no buffer.
    const CVXPropertyAddress controls = address(kCVXPropertyControlList);
    // A null data pointer is accepted here because there is nothing to write; the size still comes
    // back, as 0.
    EXPECT_EQ(p.call().GetPropertyData(p.driver, 2, 0, &controls, 0, nullptr, 0, &size, nullptr),
              0);
    EXPECT_EQ(size, 0u);
    // The diagnostics check the room before the pointers.
    const CVXPropertyAddress diagnosticsAddress = address(kCVXPropertyDiagnostics);
    // Both pointers are null in this call and the next, so only the room differs. With 7 bytes the
    // size error wins; with 8, enough for one handle, the null pointers are reported.
    EXPECT_EQ(p.call().GetPropertyData(p.driver, 1, 0, &diagnosticsAddress, 0, nullptr, 7, nullptr,
                                       nullptr),
              kCVXBadPropertySize);
    EXPECT_EQ(p.call().GetPropertyData(p.driver, 1, 0, &diagnosticsAddress, 0, nullptr, 8, nullptr,
                                       nullptr),
              kCVXIllegalOperation);
}

std::string readText(CVXObjectID object, std::uint32_t selector) {
    const Plugin& p = plugin();
    const CVXPropertyAddress where = address(selector);
    CVXValue* handle = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(p.call().GetPropertyData(p.driver, object, 0, &where, 0, nullptr, sizeof handle,
                                       &size, &handle),
              0);
    EXPECT_EQ(size, 8u);
    if (!handle) return "";
    // The read hands over a handle that the caller has to release, and OwnedValue does that when
    // the function returns, after the text has been copied into the result. A null handle gives an
    // empty string, which matches none of the expected texts.
    OwnedValue owned(handle);
    return owned.value().asString();
}

TEST(MicrophonePlugInProperties, TextsAndFormats) {
    // A stream carries the name of its device, and the two devices share one model UID while their
    // device UIDs differ. Applications find the devices by these UIDs, so a changed text here is a
    // changed contract.
    const struct {
        CVXObjectID object;
        std::uint32_t selector;
        const char* expected;
    } texts[] = {
        {1, kCVXPropertyName, "Corvane"},
        {2, kCVXPropertyName, "Corvane Microphone"},
        {3, kCVXPropertyName, "Corvane Microphone"},
        {4, kCVXPropertyName, "Corvane Microphone Feed"},
        {5, kCVXPropertyName, "Corvane Microphone Feed"},
        {1, kCVXPropertyManufacturer, "Halberk"},
        {1, kCVXPropertyBundleID, "net.halberk.corvane.microphone.driver"},
        {2, kCVXPropertyDeviceUID, "net.halberk.corvane.microphone.input.v1"},
        {4, kCVXPropertyDeviceUID, "net.halberk.corvane.microphone.feed.v1"},
        {2, kCVXPropertyModelUID, "net.halberk.corvane.microphone.model.v1"},
        {4, kCVXPropertyModelUID, "net.halberk.corvane.microphone.model.v1"},
    };
    for (const auto& c : texts)
        EXPECT_EQ(readText(c.object, c.selector), c.expected);

    const Plugin& p = plugin();
    // The virtual and the physical format must agree in every field checked here. One channel of
    // 32 bits makes a frame of 4 bytes.
    for (const std::uint32_t selector : {kCVXPropertyVirtualFormat, kCVXPropertyPhysicalFormat}) {
        const CVXPropertyAddress where = address(selector);
        CVXStreamFormat format{};
        std::uint32_t size = 0;
        ASSERT_EQ(p.call().GetPropertyData(p.driver, 3, 0, &where, 0, nullptr, sizeof format, &size,
                                           &format),
                  0);
        EXPECT_EQ(size, 40u);
        EXPECT_EQ(format.sampleRate, 48000.0);
        EXPECT_EQ(format.formatID, std::uint32_t{kCVXFormatLinearPCM});
        EXPECT_EQ(format.formatFlags, 9u);
        EXPECT_EQ(format.bytesPerFrame, 4u);
        EXPECT_EQ(format.channelsPerFrame, 1u);
        EXPECT_EQ(format.bitsPerChannel, 32u);
    }
    const CVXPropertyAddress ranged = address(kCVXPropertyAvailablePhysicalFormats);
    CVXRangedStreamFormat available{};
    std::uint32_t size = 0;
    ASSERT_EQ(p.call().GetPropertyData(p.driver, 5, 0, &ranged, 0, nullptr, sizeof available, &size,
                                       &available),
              0);
    // The 56 bytes are the 40 of the stream format followed by the 16 of the rate range, two
    // doubles. Minimum and maximum are equal because there is a single rate.
    EXPECT_EQ(size, 56u);
    EXPECT_EQ(available.sampleRateRange.minimum, 48000.0);
    EXPECT_EQ(available.sampleRateRange.maximum, 48000.0);
    const CVXPropertyAddress rates = address(kCVXPropertyAvailableSampleRates);
    CVXValueRange range{};
    ASSERT_EQ(
        p.call().GetPropertyData(p.driver, 2, 0, &rates, 0, nullptr, sizeof range, &size, &range),
        0);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(range.minimum, 48000.0);
}

TEST(MicrophonePlugInProperties, TranslatesDeviceUIDs) {
    const Plugin& p = plugin();
    const CVXPropertyAddress where = address(kCVXPropertyTranslateUIDToDevice);
    OwnedValue microphone(
        makeValue(plist::Value::string("net.halberk.corvane.microphone.input.v1")));
    OwnedValue feed(makeValue(plist::Value::string("net.halberk.corvane.microphone.feed.v1")));
    OwnedValue unknown(makeValue(plist::Value::string("net.halberk.corvane.microphone.other")));
    OwnedValue number(makeValue(plist::Value::integer(2)));
    // A UID that cannot be resolved is not an error: the call succeeds and returns device 0. That
    // covers an unknown text, a value that is no string, a null handle and a qualifier size of 4,
    // too small for an 8-byte handle.
    const struct {
        CVXValue* qualifier;
        std::uint32_t qualifierSize;
        std::uint32_t expected;
    } cases[] = {
        {microphone.get(), 8, 2}, {feed.get(), 8, 4}, {unknown.get(), 8, 0},
        {number.get(), 8, 0},     {feed.get(), 4, 0}, {nullptr, 8, 0},
    };
    for (const auto& c : cases) {
        // The qualifier is passed as the address of the handle, so a local copy is needed to take
        // the address of. Even in the null case the plug-in receives a valid pointer, which leads
        // to a null handle.
        CVXValue* qualifier = c.qualifier;
        // Since 0 is a real answer here, the variable starts at 99 to show that the call wrote it.
        std::uint32_t device = 99;
        std::uint32_t size = 0;
        EXPECT_EQ(p.call().GetPropertyData(p.driver, 1, 0, &where, c.qualifierSize, &qualifier,
                                           sizeof device, &size, &device),
                  0);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(device, c.expected);
    }
}

TEST(MicrophonePlugInProperties, SettableAndAcceptedWrites) {
    const Plugin& p = plugin();
    std::uint8_t flag = 9;
    const CVXPropertyAddress control = address(kCVXPropertyProducerControl);
    EXPECT_EQ(p.call().IsPropertySettable(p.driver, 1, 0, &control, &flag), 0);
    EXPECT_EQ(flag, 1);
    const CVXPropertyAddress rate = address(kCVXPropertyNominalSampleRate);
    // The status says that the property is known, and the flag says that it cannot be set. A null
    // flag pointer in the last call gives the error of an unknown property.
    EXPECT_EQ(p.call().IsPropertySettable(p.driver, 2, 0, &rate, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(p.call().IsPropertySettable(p.driver, 2, 0, &rate, nullptr), kCVXUnknownProperty);

    const double accepted = 48000.0;
    const double refused = 44100.0;
    // Writing the rate that is already in force succeeds although the property is reported as not
    // settable. Another rate is refused, and so is the right value with a size of 4 instead of 8
    // bytes.
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 2, 0, &rate, 0, nullptr, 8, &accepted), 0);
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 4, 0, &rate, 0, nullptr, 8, &refused),
              kCVXUnsupportedOperation);
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 2, 0, &rate, 0, nullptr, 4, &accepted),
              kCVXUnsupportedOperation);
    // The rate is read back to show that none of the three writes changed it.
    double now = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(p.call().GetPropertyData(p.driver, 2, 0, &rate, 0, nullptr, 8, &size, &now), 0);
    EXPECT_EQ(now, 48000.0);

    const CVXPropertyAddress format = address(kCVXPropertyVirtualFormat);
    CVXStreamFormat same{};
    // The format is read first so that exactly the same 40 bytes can be written back and accepted.
    // Changing the channel count alone is then enough for a refusal.
    ASSERT_EQ(p.call().GetPropertyData(p.driver, 3, 0, &format, 0, nullptr, 40, &size, &same), 0);
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 3, 0, &format, 0, nullptr, 40, &same), 0);
    CVXStreamFormat stereo = same;
    stereo.channelsPerFrame = 2;
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 5, 0, &format, 0, nullptr, 40, &stereo),
              kCVXUnsupportedOperation);
    const CVXPropertyAddress name = address(kCVXPropertyName);
    // The value passed is only 8 readable bytes and its content does not matter, because the name
    // takes no write at all. Object 7 does not exist, yet a write to it gets the same answer and
    // not kCVXBadObject.
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 1, 0, &name, 0, nullptr, 8, &same),
              kCVXUnsupportedOperation);
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 7, 0, &name, 0, nullptr, 8, &same),
              kCVXUnsupportedOperation);
    // With the same object and property as above, null data turns the answer into kCVXBadObject,
    // so the pointer is checked before the property is refused.
    EXPECT_EQ(p.call().SetPropertyData(p.driver, 1, 0, &name, 0, nullptr, 8, nullptr),
              kCVXBadObject);
}

TEST(MicrophonePlugInProperties, ProducerControlReadsAsTheDiagnostics) {
    const Plugin& p = plugin();
    const CVXPropertyAddress control = address(kCVXPropertyProducerControl);
    CVXValue* handle = nullptr;
    std::uint32_t size = 0;
    // The 4242 is the process ID given as the caller's. The diagnostics must repeat it as
    // requesterPID, whichever of the two properties they are read through.
    ASSERT_EQ(p.call().GetPropertyData(p.driver, 1, 4242, &control, 0, nullptr, 8, &size, &handle),
              0);
    OwnedValue owned(handle);
    const plist::Value viaControl = owned.value();
    const plist::Value viaDiagnostics = diagnostics(4242);
    ASSERT_TRUE(viaControl.isDictionary());
    // The sizes have to match before the loop, which uses one index for both dictionaries. The
    // loop compares keys and their order but not values, so a value may differ between the two
    // reads.
    ASSERT_EQ(viaControl.asDictionary().size(), viaDiagnostics.asDictionary().size());
    for (std::size_t index = 0; index < viaControl.asDictionary().size(); ++index)
        EXPECT_EQ(viaControl.asDictionary()[index].first,
                  viaDiagnostics.asDictionary()[index].first);
    EXPECT_EQ(viaControl.find("requesterPID")->asInt64(), 4242);
}

TEST(MicrophonePlugInClock, SecondInitializeKeepsTheFirstAnchor) {
    const Plugin& p = plugin();
    // The second Initialize happens with the host clock five seconds after the anchor. If it moved
    // the anchor there, the time set below, one second after the first anchor, would lie before it
    // and the stamp would not match.
    manualHostTime = firstAnchor + 5'000'000'000;
    ASSERT_EQ(p.call().Initialize(p.driver, &manualHost), 0);
    manualHostTime = firstAnchor + 1'000'000'000;  // one second after the first anchor
    double sampleTime = -1;
    std::uint64_t hostTime = 0, seed = 0;
    ASSERT_EQ(p.call().GetZeroTimeStamp(p.driver, 2, 0, &sampleTime, &hostTime, &seed), 0);
    EXPECT_EQ(sampleTime, 47616.0);  // 48,000 frames, down to a multiple of 512
    // The 47616 frames are 93 periods, or 0.992 seconds, so the stamp lies 992,000,000 ticks after
    // the first anchor, a little before the present host time.
    EXPECT_EQ(hostTime, firstAnchor + static_cast<std::uint64_t>(47616.0 * ticksPerFrame));
}

}  // namespace
}  // namespace corvane::microphone::plugin_test
