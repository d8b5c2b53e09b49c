/* The audio-server plug-in interface of the virtual microphone: the codes, records and tables that
 * the plug-in and the audio host (corvane-audio-host) exchange. Plain C, so that the module's one
 * exported factory has a stable interface.
 *
 * Four-character codes are 32-bit numbers with the first character in the top byte. */
#ifndef CORVANE_MICROPHONE_DRIVER_H
#define CORVANE_MICROPHONE_DRIVER_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each character is widened to 32 unsigned bits before the shift, so the top byte cannot overflow
   a signed int. For example 'g', 'l', 'o', 'b' gives 0x676C6F62. */
#define CVX_FOUR_CC(a, b, c, d) \
    ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))

/* Signed, with 0 for success, and the host compares against 0 rather than testing the sign. The
   four-character codes below start with an ASCII character and are therefore positive:
   kCVXBadObject is 0x216F626A. */
typedef int32_t CVXStatus;
/* Object ids are the fixed numbers 1 to 5 below, so 0 names none of them. */
typedef uint32_t CVXObjectID;

/* Status codes. */
enum {
    kCVXNoError = 0,
    kCVXBadObject = CVX_FOUR_CC('!', 'o', 'b', 'j'),
    kCVXUnknownProperty = CVX_FOUR_CC('w', 'h', 'o', '?'),
    kCVXBadPropertySize = CVX_FOUR_CC('!', 's', 'i', 'z'),
    kCVXIllegalOperation = CVX_FOUR_CC('n', 'o', 'p', 'e'),
    kCVXUnsupportedOperation = CVX_FOUR_CC('u', 'n', 'o', 'p'),
    kCVXPermissions = CVX_FOUR_CC('!', 'h', 'o', 'g'),
    kCVXUnspecified = CVX_FOUR_CC('w', 'h', 'a', 't'),
};
/* QueryInterface's answer for an interface the driver does not have. */
#define CVX_E_NOINTERFACE ((int32_t)0x80000004u)

/* The five objects. */
enum {
    /* Both sides compile these numbers in, and the host addresses the microphone as 2 without
       asking for a device list first. Renumbering them means rebuilding the module and the host
       together. */
    kCVXObjectPlugIn = 1,
    kCVXObjectMicrophone = 2,
    kCVXObjectMicrophoneStream = 3,
    kCVXObjectFeed = 4,
    kCVXObjectFeedStream = 5,
};

/* Property selectors. */
enum {
    /* A selector is only the first part of a CVXPropertyAddress; the scope and the element
       complete it. */
    kCVXPropertyBaseClass = CVX_FOUR_CC('b', 'c', 'l', 's'),
    kCVXPropertyClass = CVX_FOUR_CC('c', 'l', 'a', 's'),
    kCVXPropertyOwner = CVX_FOUR_CC('s', 't', 'd', 'v'),
    /* The host reads this as a CVXValue holding a text and uses it as the description of its
       PipeWire node. */
    kCVXPropertyName = CVX_FOUR_CC('l', 'n', 'a', 'm'),
    kCVXPropertyManufacturer = CVX_FOUR_CC('l', 'm', 'a', 'k'),
    kCVXPropertyOwnedObjects = CVX_FOUR_CC('o', 'w', 'n', 'd'),
    kCVXPropertyCustomPropertyInfo = CVX_FOUR_CC('c', 'u', 's', 't'),
    /* Carries the diagnostics that the feed socket returns for its "diagnostics" request. */
    kCVXPropertyDiagnostics = CVX_FOUR_CC('c', 'v', 'x', 'd'),
    /* Set through the feed socket's "control" request, with a dictionary that holds a command and
       a token. */
    kCVXPropertyProducerControl = CVX_FOUR_CC('c', 'v', 'x', 'c'),
    kCVXPropertyBundleID = CVX_FOUR_CC('p', 'i', 'i', 'd'),
    kCVXPropertyDeviceList = CVX_FOUR_CC('d', 'e', 'v', '#'),
    kCVXPropertyTranslateUIDToDevice = CVX_FOUR_CC('u', 'i', 'd', 'd'),
    /* Codes need four characters, so the short one is padded with a space at the end: 0x75696420.
       Without the space it would not match, and with a second 'd' it would be the translation
       property above. */
    kCVXPropertyDeviceUID = CVX_FOUR_CC('u', 'i', 'd', ' '),
    kCVXPropertyModelUID = CVX_FOUR_CC('m', 'u', 'i', 'd'),
    kCVXPropertyTransportType = CVX_FOUR_CC('t', 'r', 'a', 'n'),
    kCVXPropertyClockDomain = CVX_FOUR_CC('c', 'l', 'k', 'd'),
    kCVXPropertyIsAlive = CVX_FOUR_CC('l', 'i', 'v', 'n'),
    kCVXPropertyIsRunning = CVX_FOUR_CC('g', 'o', 'i', 'n'),
    kCVXPropertyIsHidden = CVX_FOUR_CC('h', 'i', 'd', 'n'),
    kCVXPropertyCanBeDefault = CVX_FOUR_CC('d', 'f', 'l', 't'),
    kCVXPropertyCanBeDefaultSystem = CVX_FOUR_CC('s', 'f', 'l', 't'),
    kCVXPropertySafetyOffset = CVX_FOUR_CC('s', 'a', 'f', 't'),
    kCVXPropertyLatency = CVX_FOUR_CC('l', 't', 'n', 'c'),
    kCVXPropertyZeroTimeStampPeriod = CVX_FOUR_CC('r', 'i', 'n', 'g'),
    kCVXPropertyNominalSampleRate = CVX_FOUR_CC('n', 's', 'r', 't'),
    kCVXPropertyAvailableSampleRates = CVX_FOUR_CC('n', 's', 'r', '#'),
    kCVXPropertyControlList = CVX_FOUR_CC('c', 't', 'r', 'l'),
    kCVXPropertyRelatedDevices = CVX_FOUR_CC('a', 'k', 'i', 'n'),
    kCVXPropertyStreams = CVX_FOUR_CC('s', 't', 'm', '#'),
    kCVXPropertyPreferredStereoChannels = CVX_FOUR_CC('d', 'c', 'h', '2'),
    kCVXPropertyStreamIsActive = CVX_FOUR_CC('s', 'a', 'c', 't'),
    kCVXPropertyStartingChannel = CVX_FOUR_CC('s', 'c', 'h', 'n'),
    kCVXPropertyDirection = CVX_FOUR_CC('s', 'd', 'i', 'r'),
    kCVXPropertyTerminalType = CVX_FOUR_CC('t', 'e', 'r', 'm'),
    kCVXPropertyVirtualFormat = CVX_FOUR_CC('s', 'f', 'm', 't'),
    /* Padded with a trailing space in the same way as the device UID's code. */
    kCVXPropertyPhysicalFormat = CVX_FOUR_CC('p', 'f', 't', ' '),
    kCVXPropertyAvailableVirtualFormats = CVX_FOUR_CC('s', 'f', 'm', 'a'),
    kCVXPropertyAvailablePhysicalFormats = CVX_FOUR_CC('p', 'f', 't', 'a'),
    kCVXPropertyBufferFrameSize = CVX_FOUR_CC('f', 's', 'i', 'z'),
};

/* Scopes, element, classes and other values. */
enum {
    kCVXScopeGlobal = CVX_FOUR_CC('g', 'l', 'o', 'b'),
    kCVXScopeInput = CVX_FOUR_CC('i', 'n', 'p', 't'),
    kCVXScopeOutput = CVX_FOUR_CC('o', 'u', 't', 'p'),
    /* The element is a plain number and not a four-character code; 0 is the value the host puts in
       its addresses. */
    kCVXElementMain = 0,
    kCVXClassObject = CVX_FOUR_CC('a', 'o', 'b', 'j'),
    kCVXClassPlugIn = CVX_FOUR_CC('a', 'p', 'l', 'g'),
    kCVXClassDevice = CVX_FOUR_CC('a', 'd', 'e', 'v'),
    kCVXClassStream = CVX_FOUR_CC('a', 's', 't', 'r'),
    kCVXTransportVirtual = CVX_FOUR_CC('v', 'i', 'r', 't'),
    kCVXClockDomain = CVX_FOUR_CC('c', 'v', 'x', 'M'),
    kCVXTerminalMicrophone = CVX_FOUR_CC('m', 'i', 'c', 'r'),
    kCVXTerminalLine = CVX_FOUR_CC('l', 'i', 'n', 'e'),
    kCVXFormatLinearPCM = CVX_FOUR_CC('l', 'p', 'c', 'm'),
    /* 9 is 8 + 1, so two flag bits are set together in formatFlags. */
    kCVXFormatFlagsFloatPacked = 9,
    kCVXDataTypePropertyList = CVX_FOUR_CC('p', 'l', 's', 't'),
};

/* IO operations. */
enum {
    /* These codes go in the `operation` argument of the four IO operation slots of the driver's
       table. */
    kCVXOperationReadInput = CVX_FOUR_CC('r', 'e', 'a', 'd'),
    kCVXOperationWriteMix = CVX_FOUR_CC('r', 'i', 't', 'e'),
    kCVXOperationProcessOutput = CVX_FOUR_CC('p', 'o', 'u', 't'),
};

/* A reference-counted value handed across the interface (a text, a number or a dictionary):
 * 8 bytes on the wire of every property, the pointer. Whoever made it gave it its retain and
 * release; the holder of a reference calls release once when done. */
typedef struct CVXValue CVXValue;
/* Only the two function pointers are common to all values; what lies behind them is the maker's
   business. Holders therefore pass the pointer around and go through release, and must not copy
   the struct or free it themselves, since the module and the host need not share an allocator. */
struct CVXValue {
    void (*retain)(CVXValue* value);
    void (*release)(CVXValue* value);
};

/* Wrapping the array in a struct lets an identifier be passed by value, as QueryInterface does; a
   bare array would decay to a pointer. */
typedef struct CVXUUID {
    uint8_t bytes[16];
} CVXUUID;

/* Three 32-bit fields, 12 bytes without padding. The host asks for the device's UID with
   {kCVXPropertyDeviceUID, kCVXScopeGlobal, kCVXElementMain}. */
typedef struct CVXPropertyAddress {
    uint32_t selector;
    uint32_t scope;
    uint32_t element;
} CVXPropertyAddress;

/* The layout is part of the binary interface, so fields cannot be reordered on one side alone. On
   64-bit Linux the one-byte flag at offset 8 is followed by 7 bytes of padding, which puts
   bundleID at 16 and makes the struct 24 bytes. */
typedef struct CVXClientInfo {
    uint32_t clientID;
    pid_t processID;
    uint8_t isNativeEndian;
    CVXValue* bundleID;
} CVXClientInfo;

/* The fields add up to 64 bytes with no padding: four of 8 bytes, the 24-byte timecode and two of
   4. sampleTime counts frames and may have a fraction; hostTime counts ticks of the host's clock. */
typedef struct CVXTimeStamp {
    double sampleTime;
    uint64_t hostTime;
    double rateScalar;
    uint64_t wordClockTime;
    uint8_t timecode[24];
    uint32_t flags;
    uint32_t reserved;
} CVXTimeStamp;

/* Four bytes of padding follow nominalBufferFrameSize so that the first time stamp is aligned to
   8. The stamps then start at offsets 16, 80 and 144, and the tick rate at 208. */
typedef struct CVXIOCycleInfo {
    uint64_t cycleCounter;
    uint32_t nominalBufferFrameSize;
    CVXTimeStamp inputTime;
    CVXTimeStamp outputTime;
    CVXTimeStamp currentTime;
    double deviceHostTicksPerFrame;
} CVXIOCycleInfo;

/* The size fields depend on each other and have to agree. For packed mono 32-bit float,
   bytesPerFrame is 1 channel * 32 bits / 8 = 4, and with one frame per packet bytesPerPacket is 4
   as well. The struct takes 40 bytes. */
typedef struct CVXStreamFormat {
    double sampleRate;
    uint32_t formatID;
    uint32_t formatFlags;
    uint32_t bytesPerPacket;
    uint32_t framesPerPacket;
    uint32_t bytesPerFrame;
    uint32_t channelsPerFrame;
    uint32_t bitsPerChannel;
    uint32_t reserved;
} CVXStreamFormat;

/* A single fixed value is written with both ends equal, for instance 48000 to 48000. */
typedef struct CVXValueRange {
    double minimum;
    double maximum;
} CVXValueRange;

/* A 40-byte format followed by a 16-byte range, 56 bytes per entry when such records are laid out
   as an array. */
typedef struct CVXRangedStreamFormat {
    CVXStreamFormat format;
    CVXValueRange sampleRateRange;
} CVXRangedStreamFormat;

/* The two type fields hold codes such as kCVXDataTypePropertyList, not sizes. */
typedef struct CVXCustomPropertyInfo {
    uint32_t selector;
    uint32_t propertyDataType;
    uint32_t qualifierDataType;
} CVXCustomPropertyInfo;

/* What the audio host offers the plug-in. */
typedef struct CVXHost CVXHost;
/* There is no separate context argument: each callback gets the record itself back. The host keeps
   its own data behind the record and finds it from that address, so the plug-in has to pass the
   pointer it received and not a copy. The record must stay valid for as long as the driver may
   call it. */
struct CVXHost {
    /* Host ticks per nanosecond as numerator / denominator. */
    void (*timebase)(const CVXHost* host, uint32_t* numerator, uint32_t* denominator);
    /* The current host time in ticks. */
    uint64_t (*hostTime)(const CVXHost* host);
    /* The properties at `addresses` of `object` changed. */
    CVXStatus (*propertiesChanged)(const CVXHost* host, CVXObjectID object, uint32_t count,
                                   const CVXPropertyAddress* addresses);
    /* Test builds only: one more executable accepted as the producer; null otherwise. */
    const char* allowedProducer;
};

/* Declared ahead of the struct because the slots take a CVXDriverRef, which refers to the table
   they are part of. */
typedef struct CVXDriverInterface CVXDriverInterface;
/* Points to the driver object, whose first word points to the table. A call therefore goes through
   two steps and passes the reference again: (*driver)->StartIO(driver, device, client). */
typedef CVXDriverInterface** CVXDriverRef;

/* The driver's table, slot by slot. */
struct CVXDriverInterface {
    /* Holds the first place in the table. Both sides find a function by its position, so removing
       this slot, or inserting or reordering others, would make an already built module run the
       wrong function. */
    void* reserved;
    /* Takes the identifier by value and returns the interface through `out`. The host accepts it
       only if the status is 0 and the pointer is not null. */
    int32_t (*QueryInterface)(void* driver, CVXUUID interfaceID, void** out);
    uint32_t (*AddRef)(void* driver);
    /* Gives up one reference. The host calls it once, when its PlugInDriver is destroyed, and
       leaves the module loaded. */
    uint32_t (*Release)(void* driver);
    /* Hands over the host's callbacks, so the host fills the whole record beforehand. It asks for
       time stamps and properties only after this has returned 0. */
    CVXStatus (*Initialize)(CVXDriverRef driver, const CVXHost* host);
    CVXStatus (*CreateDevice)(CVXDriverRef driver, CVXValue* description,
                              const CVXClientInfo* client, CVXObjectID* device);
    CVXStatus (*DestroyDevice)(CVXDriverRef driver, CVXObjectID device);
    CVXStatus (*AddDeviceClient)(CVXDriverRef driver, CVXObjectID device,
                                 const CVXClientInfo* client);
    CVXStatus (*RemoveDeviceClient)(CVXDriverRef driver, CVXObjectID device,
                                    const CVXClientInfo* client);
    CVXStatus (*PerformDeviceConfigurationChange)(CVXDriverRef driver, CVXObjectID device,
                                                  uint64_t action, void* change);
    CVXStatus (*AbortDeviceConfigurationChange)(CVXDriverRef driver, CVXObjectID device,
                                                uint64_t action, void* change);
    /* Answers yes or no directly instead of returning a status, so 0 here means no and not
       success. `client` is a process id. */
    uint8_t (*HasProperty)(CVXDriverRef driver, CVXObjectID object, pid_t client,
                           const CVXPropertyAddress* address);
    CVXStatus (*IsPropertySettable)(CVXDriverRef driver, CVXObjectID object, pid_t client,
                                    const CVXPropertyAddress* address, uint8_t* settable);
    /* The size is in bytes. A caller can ask for it first to allocate room for properties of
       varying length, such as lists. */
    CVXStatus (*GetPropertyDataSize)(CVXDriverRef driver, CVXObjectID object, pid_t client,
                                     const CVXPropertyAddress* address, uint32_t qualifierSize,
                                     const void* qualifier, uint32_t* size);
    /* `room` is the capacity of `data` in bytes, and `size` receives how much was filled in. For a
       text, the host passes the size of one pointer and gets a CVXValue reference that it has to
       release. A property without a qualifier gets size 0 and a null pointer. */
    CVXStatus (*GetPropertyData)(CVXDriverRef driver, CVXObjectID object, pid_t client,
                                 const CVXPropertyAddress* address, uint32_t qualifierSize,
                                 const void* qualifier, uint32_t room, uint32_t* size, void* data);
    CVXStatus (*SetPropertyData)(CVXDriverRef driver, CVXObjectID object, pid_t client,
                                 const CVXPropertyAddress* address, uint32_t qualifierSize,
                                 const void* qualifier, uint32_t size, const void* data);
    /* Here `client` is a 32-bit client number and not a process id as in the property calls. The
       host passes 0 and pairs each successful start with one StopIO. */
    CVXStatus (*StartIO)(CVXDriverRef driver, CVXObjectID device, uint32_t client);
    CVXStatus (*StopIO)(CVXDriverRef driver, CVXObjectID device, uint32_t client);
    /* Returns a matching pair, a sample time and the host time at which it falls. The host works
       back from it to frame 0: sample time 48000 at 5,000,000,000 ns puts frame 0 at about
       4,000,000,000 ns. It does not use the seed. */
    CVXStatus (*GetZeroTimeStamp)(CVXDriverRef driver, CVXObjectID device, uint32_t client,
                                  double* sampleTime, uint64_t* hostTime, uint64_t* seed);
    /* Both answers come back as bytes through the pointers; the return value only says whether the
       question could be answered. */
    CVXStatus (*WillDoIOOperation)(CVXDriverRef driver, CVXObjectID device, uint32_t client,
                                   uint32_t operation, uint8_t* willDo, uint8_t* inPlace);
    CVXStatus (*BeginIOOperation)(CVXDriverRef driver, CVXObjectID device, uint32_t client,
                                  uint32_t operation, uint32_t frames, const CVXIOCycleInfo* cycle);
    /* The only one of the four operation slots that names a stream and carries buffers. Begin and
       End take the same operation, frame count and cycle, and enclose it. */
    CVXStatus (*DoIOOperation)(CVXDriverRef driver, CVXObjectID device, CVXObjectID stream,
                               uint32_t client, uint32_t operation, uint32_t frames,
                               const CVXIOCycleInfo* cycle, void* mainBuffer,
                               void* secondaryBuffer);
    CVXStatus (*EndIOOperation)(CVXDriverRef driver, CVXObjectID device, uint32_t client,
                                uint32_t operation, uint32_t frames, const CVXIOCycleInfo* cycle);
};

/* The interface identifiers, in byte order. */
#define CVX_UUID_PLUGIN_TYPE                                                                    \
    {                                                                                           \
        {                                                                                       \
            0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, \
                0x30, 0xDB                                                                      \
        }                                                                                       \
    }
/* The outer braces are for the CVXUUID struct and the inner ones for its array. The macro is an
   initialiser and not an expression: C++ accepts it directly as a function argument, while C needs
   a (CVXUUID) compound literal. */
#define CVX_UUID_DRIVER_INTERFACE                                                               \
    {                                                                                           \
        {                                                                                       \
            0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, \
                0x3B, 0x17                                                                      \
        }                                                                                       \
    }
#define CVX_UUID_UNKNOWN                                                                        \
    {                                                                                           \
        {                                                                                       \
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, \
                0x00, 0x46                                                                      \
        }                                                                                       \
    }

/* The module's one export: the driver for the plug-in type, else null. */
#define CVX_FACTORY_NAME "CorvaneMicrophoneCreate"
/* dlsym returns an untyped address that the host casts to this type, so a mismatch with the
   declaration below would not be noticed by compiler or linker. Change both together. */
typedef void* (*CVXFactory)(void* allocator, const CVXUUID* requestedType);
/* The name must stay equal to CVX_FACTORY_NAME, which the host looks up at run time. The extern
   "C" block keeps C++ from mangling it. The host passes a null allocator. */
void* CorvaneMicrophoneCreate(void* allocator, const CVXUUID* requestedType);

#ifdef __cplusplus
}
#endif

#endif
