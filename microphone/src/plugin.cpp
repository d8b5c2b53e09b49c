// The virtual microphone plug-in: five fixed audio objects (the plug-in, the microphone device
// and its input stream, the hidden feed device and its output stream) on one clock, a lock-free
// ring from the feed's output time to the microphone's input time, and the producer control that
// lets only the verified service write into the feed.
//
// The module's state is process-wide and static. The IO entry points take no lock, allocate
// nothing and make no system call; everything else may. The plug-in never logs: failures are
// status codes, and their causes show in the diagnostics dictionary.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/microphone/driver.h"
#include "corvane/microphone/sentences.hpp"
#include "corvane/microphone/value.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

// Presents an audio host with one table of C entry points and moves sound between two virtual
// devices. The host gets the driver from CorvaneMicrophoneCreate, and initialize must run before
// zeroTimestamp can answer, because it sets the clock both devices share. addClient records feed
// clients with the result of their identity check. A producer control set then makes one of them
// the producer; doIO writes that client's buffers into the ring, and microphone reads fetch the
// same frame numbers. clientMutex orders changes of clients and producer, while doIO relies on
// atomics alone.
#define CVX_EXPORT __attribute__((visibility("default")))

namespace corvane::microphone {
namespace {

using plist::Value;

constexpr double sampleRate = 48000.0;
// Must stay a power of two, because zeroTimestamp rounds down to it with a bit mask. At 48000
// frames a second one period lasts about 10.7 ms.
constexpr std::uint32_t zeroTimeStampPeriod = 512;
// Room for 32768 / 48000, about 0.68 seconds of sound. A frame lives in slot frame % ringSlots, so
// the frame 32768 later takes over its slot, and a reader further behind the writer than that gets
// zeros.
constexpr std::uint64_t ringSlots = 32768;

constexpr std::string_view bundleIdentifier = "net.halberk.corvane.microphone.driver";
constexpr std::string_view microphoneUID = "net.halberk.corvane.microphone.input.v1";
constexpr std::string_view feedUID = "net.halberk.corvane.microphone.feed.v1";
constexpr std::string_view modelUID = "net.halberk.corvane.microphone.model.v1";
constexpr std::string_view manufacturer = CORVANE_MICROPHONE_MANUFACTURER;

constexpr std::int64_t diagnosticsVersion = 6;
constexpr std::int64_t controlVersion = 1;

// The status of a failed process lookup in "identityStatus".
constexpr std::int32_t lookupFailed = -50;
// The statuses of the executable pin, one per failing step.
constexpr std::int32_t executableUnreadable = -1;    // /proc/<pid>/exe cannot be read
// Also the result when the program file was deleted while it ran: Linux then appends " (deleted)"
// to the link's target, which no longer equals the plain path.
constexpr std::int32_t executableNotAccepted = -2;   // not a path the service may run from
constexpr std::int32_t executableNotFound = -3;      // the file cannot be examined
constexpr std::int32_t executableForeignOwner = -4;  // owned by neither root nor the user
constexpr std::int32_t executableWritable = -5;      // group or others may write it

// One 32-bit float per frame, which doIO relies on when it treats the main buffer as floats and
// `frames` as their number. setProperty compares a requested format with this one byte for byte.
constexpr CVXStreamFormat streamFormat{
    sampleRate, kCVXFormatLinearPCM, kCVXFormatFlagsFloatPacked, 4, 1, 4, 1, 32, 0};

// ---------------------------------------------------------------------------------------------
// The driver object.

CVXStatus query(void* driver, CVXUUID interfaceID, void** out);
std::uint32_t retain(void* driver);
std::uint32_t release(void* driver);
CVXStatus initialize(CVXDriverRef driver, const CVXHost* host);
CVXStatus createDevice(CVXDriverRef, CVXValue*, const CVXClientInfo*, CVXObjectID*);
CVXStatus destroyDevice(CVXDriverRef, CVXObjectID);
CVXStatus addClient(CVXDriverRef driver, CVXObjectID device, const CVXClientInfo* client);
CVXStatus removeClient(CVXDriverRef driver, CVXObjectID device, const CVXClientInfo* client);
CVXStatus configurationChange(CVXDriverRef, CVXObjectID, std::uint64_t, void*);
std::uint8_t hasProperty(CVXDriverRef driver, CVXObjectID object, pid_t client,
                         const CVXPropertyAddress* address);
CVXStatus settable(CVXDriverRef driver, CVXObjectID object, pid_t client,
                   const CVXPropertyAddress* address, std::uint8_t* flag);
CVXStatus propertySize(CVXDriverRef driver, CVXObjectID object, pid_t client,
                       const CVXPropertyAddress* address, std::uint32_t qualifierSize,
                       const void* qualifier, std::uint32_t* size);
CVXStatus propertyData(CVXDriverRef driver, CVXObjectID object, pid_t client,
                       const CVXPropertyAddress* address, std::uint32_t qualifierSize,
                       const void* qualifier, std::uint32_t room, std::uint32_t* size, void* data);
CVXStatus setProperty(CVXDriverRef driver, CVXObjectID object, pid_t client,
                      const CVXPropertyAddress* address, std::uint32_t qualifierSize,
                      const void* qualifier, std::uint32_t size, const void* data);
CVXStatus startIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t client);
CVXStatus stopIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t client);
CVXStatus zeroTimestamp(CVXDriverRef driver, CVXObjectID device, std::uint32_t client,
                        double* sampleTime, std::uint64_t* hostTime, std::uint64_t* seed);
CVXStatus willIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t client,
                 std::uint32_t operation, std::uint8_t* willDo, std::uint8_t* inPlace);
CVXStatus beginEndIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t client,
                     std::uint32_t operation, std::uint32_t frames, const CVXIOCycleInfo* cycle);
CVXStatus doIO(CVXDriverRef driver, CVXObjectID device, CVXObjectID stream, std::uint32_t client,
               std::uint32_t operation, std::uint32_t frames, const CVXIOCycleInfo* cycle,
               void* mainBuffer, void* secondaryBuffer);

// The entries are positional and must keep the order of CVXDriverInterface. Two functions fill two
// slots each: configurationChange, which refuses both calls, and beginEndIO, which checks only
// driver and device.
CVXDriverInterface interfaceTable{
    nullptr,
    query,
    retain,
    release,
    initialize,
    createDevice,
    destroyDevice,
    addClient,
    removeClient,
    configurationChange,
    configurationChange,
    hasProperty,
    settable,
    propertySize,
    propertyData,
    setProperty,
    startIO,
    stopIO,
    zeroTimestamp,
    willIO,
    beginEndIO,
    doIO,
    beginEndIO,
};
// The host holds the address of this pointer and reaches the table through it. That address also
// serves as the driver's identity, which isDriver compares.
CVXDriverInterface* interfacePointer = &interfaceTable;
const CVXDriverRef driverReference = &interfacePointer;

// Feeds only the return values of retain and release. Reaching 0 frees nothing, since the driver
// and its state are static.
std::atomic<std::uint32_t> references{1};
// Only the pointer is kept, so the host's record must stay valid for as long as entry points may
// run. Null until initialize.
std::atomic<const CVXHost*> host{nullptr};
std::atomic<double> ticksPerFrame{0};
// Host time of frame 0 on both devices, 0 while unset. initialize stores it after host and
// ticksPerFrame, so a call that finds it set finds those two set as well.
std::atomic<std::uint64_t> anchor{0};

bool isDriver(const void* driver) {
    return driver == driverReference;
}

// ---------------------------------------------------------------------------------------------
// The ring and the IO state.

struct Slot {
    // The frame number plus one, or 0 while the slot is empty or being rewritten. Without the plus
    // one, frame 0 would look like an empty slot.
    std::atomic<std::uint64_t> sequence;
    // The ring's generation when the sample was written. A slot of an earlier generation reads as
    // silence even if its frame number matches.
    std::atomic<std::uint64_t> generation;
    std::atomic<float> sample;
};
struct Ring {
    std::atomic<std::uint64_t> generation;
    Slot slots[ringSlots];
};
Ring timeline;

// These two count startIO calls not yet undone by stopIO, one counter for each device.
// awaitDelivery waits only while the microphone's is above 0.
std::atomic<std::int32_t> inputRunning{0};
std::atomic<std::int32_t> outputRunning{0};
// The producer's client ID plus one, or 0 for none, so that client ID 0 can produce too. It is 64
// bits wide because the highest ID, 4294967295, plus one does not fit into 32.
std::atomic<std::uint64_t> producer{0};
// Tells one production of a client from the next. It is read and written only under clientMutex;
// doIO decides by `producer` alone.
std::atomic<std::uint64_t> producerToken{0};
// The number of doIO calls between their producer check and the end of their write. retireProducer
// waits for 0 before it resets the ring.
std::atomic<std::uint32_t> writers{0};
// One past the last frame of sound (a sample not zero) the producer wrote, and one past the last
// frame the microphone read: a producer that stops lets the microphone deliver what is between.
std::atomic<std::uint64_t> soundEnd{0};
// retireProducer leaves this alone while it sets soundEnd back to 0: frame numbers follow the
// shared clock and go on across producers, and a soundEnd of 0 means there is nothing to wait for.
std::atomic<std::uint64_t> readEnd{0};

// From here to lastInputIOClientID the values serve only the diagnostics dictionary. Each is
// stored on its own, so one dictionary can mix values of different calls. producerCalls counts
// feed writes with a valid time, including those that rejectedProducer counts as refused;
// outputOperations counts every doIO on the feed that passes the argument checks.
std::atomic<std::uint64_t> producerCalls{0};
std::atomic<std::uint64_t> inputCalls{0};
std::atomic<std::uint64_t> rejectedProducer{0};
std::atomic<std::uint64_t> outputOperations{0};
std::atomic<std::uint64_t> invalidOutputTimes{0};
std::atomic<std::uint32_t> lastStartID{0};
std::atomic<std::uint32_t> lastStartDevice{0};
std::atomic<std::uint32_t> lastWillClientID{0};
std::atomic<std::uint32_t> lastOutputOperation{0};
std::atomic<std::uint32_t> lastOutputStream{0};
std::atomic<std::uint32_t> lastOutputTimeFlags{0};
std::atomic<std::uint32_t> lastProducerIOClientID{0};
std::atomic<std::uint32_t> lastInputIOClientID{0};

// A bound and not a usable frame: its sequence would be lastFrame + 1, which wraps to 0, the mark
// of an empty slot.
constexpr std::uint64_t lastFrame = std::numeric_limits<std::uint64_t>::max();

// Makes every stored sample unreadable in one step, without touching the 32768 slots, because
// CVXRead accepts only slots of the current generation.
void CVXReset(Ring& ring) {
    ring.generation.fetch_add(1);
}

// Stores `count` samples from frame `first`, each clamped to -1 … 1 (NaN and infinity as 0).
void CVXWrite(Ring& ring, std::uint64_t first, const float* samples, std::uint64_t count) {
    // Drops a range that would run past the end of the timeline. It subtracts because first +
    // count could itself wrap around.
    if (first > lastFrame - count) return;
    // Loaded once for the whole call, so a write that overlaps a reset stamps its samples with the
    // old generation and they stay unread.
    const std::uint64_t generation = ring.generation.load();
    // Only the newest ringSlots samples can survive, so earlier ones are skipped. With first 100
    // and count 40000, 7232 samples are skipped and frames 7332 to 40099 are stored.
    if (count >= ringSlots) {
        samples += count - ringSlots;
        first += count - ringSlots;
        count = ringSlots;
    }
    if (count == 0 || first == lastFrame) return;
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::uint64_t frame = first + index;
        if (frame == lastFrame) break;
        const float sample = samples[index];
        const float value = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
        Slot& slot = ring.slots[frame % ringSlots];
        // Clearing the sequence first and publishing frame + 1 last lets a concurrent reader
        // notice a half-written slot: it finds 0, or finds that the sequence changed between its
        // two loads. The sequentially consistent exchanges keep the four stores in this order;
        // moving the last one up could pair a new frame number with an old sample.
        slot.sequence.exchange(0);
        slot.sample.exchange(value);
        slot.generation.exchange(generation);
        slot.sequence.exchange(frame + 1);
    }
}

// Fills `count` samples from frame `first`: each the sample written for exactly that frame in
// the current generation, else 0; all 0 when the generation changed meanwhile.
void CVXRead(Ring& ring, std::uint64_t first, float* destination, std::uint64_t count) {
    const std::uint64_t generation = ring.generation.load(std::memory_order_acquire);
    for (std::uint64_t index = 0; index < count; ++index) {
        destination[index] = 0.0f;
        // Tests first + index > lastFrame - 1 without the addition, which could wrap. Such frames
        // stay 0.
        if (first > lastFrame - 1 - index) continue;
        const std::uint64_t frame = first + index;
        const Slot& slot = ring.slots[frame % ringSlots];
        const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        // Catches empty slots and slots that hold another lap of the ring. Frame 40000 lies in
        // slot 7232 with sequence 40001; a read of frame 7232 expects 7233 there and so delivers
        // 0.
        if (sequence != frame + 1) continue;
        const float sample = slot.sample.load(std::memory_order_acquire);
        const std::uint64_t slotGeneration = slot.generation.load(std::memory_order_acquire);
        // The second load of the sequence must come after the sample and generation loads. If it
        // still matches, no writer began on this slot in between, so the sample belongs to the
        // frame.
        if (slotGeneration == generation &&
            slot.sequence.load(std::memory_order_acquire) == sequence)
            destination[index] = sample;
    }
    // A reset during the loop would otherwise leave a buffer that starts with old sound and breaks
    // off; this silences it whole.
    if (ring.generation.load(std::memory_order_acquire) != generation)
        std::fill(destination, destination + count, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The registry and the producer.

struct ClientRecord {
    std::uint32_t device = 0;
    std::uint32_t clientID = 0;
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::int64_t startSeconds = 0;
    std::int64_t startMicroseconds = 0;
    // The process lookup succeeded, so uid and the start time are filled in. When false they are
    // still 0.
    bool identified = false;
    // Set only for a feed client that also passed checkExecutable and the second lookup.
    // changeProducer refuses a record without it.
    bool verified = false;
};

// Guards `clients` and producerToken and orders the changes of `producer`. It stays held while a
// stop waits, up to about a second for delivery and another for the writers, so addClient,
// removeClient, stopIO and a diagnostics get can block that long. doIO must never take it.
std::mutex clientMutex;
std::vector<ClientRecord> clients;  // replaced whole on every change, under clientMutex

std::atomic<std::uint32_t> lastClientID{0};
std::atomic<std::uint32_t> lastClientDevice{0};
// How far the latest identification got: 1 for the first lookup, 2 for the executable check, 3 for
// the second lookup, 4 for completion. Read it with lastIdentityStatus: both lookups report -50,
// and the stage tells which one failed; stage 2 with -5 means that group or others may write the
// file.
std::atomic<std::uint32_t> identityStage{0};
std::atomic<std::int32_t> lastIdentityStatus{0};
std::atomic<std::int32_t> lastProcessID{0};
std::atomic<std::int32_t> lastProcessBytes{0};
std::atomic<std::int32_t> lastProcessErrno{0};
std::atomic<std::int32_t> lastSetterPID{0};
std::atomic<std::uint32_t> lastControlMatches{0};

// Tells processes apart where a pid cannot, because the system reuses pids: a later process with
// the same pid has another start time.
struct Identity {
    std::uint32_t uid = 0;
    std::int64_t startSeconds = 0;
    std::int64_t startMicroseconds = 0;
    bool operator==(const Identity&) const = default;
};

// The identity of a process, recording the lookup for the diagnostics.
std::optional<Identity> processIdentity(std::int32_t pid) {
    const process::ProcessRecordRead read = process::readProcessRecord(pid);
    lastProcessID.exchange(pid);
    lastProcessBytes.exchange(read.bytes);
    lastProcessErrno.exchange(read.errorNumber);
    if (!read.record) return std::nullopt;
    return Identity{static_cast<std::uint32_t>(read.record->effectiveUid),
                    read.record->startSeconds, read.record->startMicroseconds};
}

// The paths the producer's executable may have: where the service may lawfully run from, and
// in test builds the one the audio host names.
std::vector<std::filesystem::path> producerPaths() {
    const char* home = std::getenv("HOME");
    std::vector<std::filesystem::path> paths =
        programs::acceptedPaths(programs::Program::service, home ? home : "");
#ifdef CORVANE_DEBUG_AUTHENTICATION
    const CVXHost* current = host.load();
    if (current && current->allowedProducer) {
        std::error_code error;
        // The link under /proc names the resolved file, and checkExecutable compares whole paths,
        // so symbolic links in the host's path are resolved first. A path that cannot be resolved
        // is left out.
        std::filesystem::path allowed = std::filesystem::canonical(current->allowedProducer, error);
        if (!error) paths.push_back(std::move(allowed));
    }
#endif
    return paths;
}

// The executable pin: the process runs an accepted program file that only root or its user owns
// and that neither group nor others may write. 0, or the status of the failing step.
std::int32_t checkExecutable(std::int32_t pid, std::uint32_t uid) {
    std::error_code error;
    const std::filesystem::path executable =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return executableUnreadable;
    const std::vector<std::filesystem::path> accepted = producerPaths();
    if (std::find(accepted.begin(), accepted.end(), executable) == accepted.end())
        return executableNotAccepted;
    struct stat status {};
    if (::stat(executable.c_str(), &status) != 0) return executableNotFound;
    // `uid` is the effective user of the process being checked, not the user this plug-in runs as.
    if (status.st_uid != 0 && status.st_uid != uid) return executableForeignOwner;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return executableWritable;
    return 0;
}

// Establishes who a client is; for the feed, whether it runs the pinned executable and stayed
// the same process throughout.
ClientRecord identifyClient(std::uint32_t device, std::uint32_t clientID, std::int32_t pid) {
    ClientRecord record;
    record.device = device;
    record.clientID = clientID;
    record.pid = pid;
    lastClientID.exchange(clientID);
    lastClientDevice.exchange(device);
    identityStage.exchange(1);
    const std::optional<Identity> identity = processIdentity(pid);
    if (!identity) {
        lastIdentityStatus.exchange(lookupFailed);
        return record;
    }
    record.identified = true;
    record.uid = identity->uid;
    record.startSeconds = identity->startSeconds;
    record.startMicroseconds = identity->startMicroseconds;
    if (device != kCVXObjectFeed) {
        identityStage.exchange(4);
        return record;
    }
    identityStage.exchange(2);
    if (const std::int32_t status = checkExecutable(pid, identity->uid); status != 0) {
        lastIdentityStatus.exchange(status);
        return record;
    }
    identityStage.exchange(3);
    // The executable was looked up by pid, which may have passed to another process in the
    // meantime. The same user and start time before and after show that both lookups met one
    // process; otherwise the record stays unverified.
    const std::optional<Identity> again = processIdentity(pid);
    if (!again || !(*again == *identity)) {
        lastIdentityStatus.exchange(lookupFailed);
        return record;
    }
    record.verified = true;
    identityStage.exchange(4);
    lastIdentityStatus.exchange(0);
    return record;
}

// How long a producer that stops waits for the microphone to deliver the sound it wrote: the
// feed plays up to a few thousand frames ahead of the clock and a microphone woken late falls up
// to a quarter of a second behind it; a microphone that reads nothing for longer is not waited
// for.
constexpr auto deliveryLimit = std::chrono::seconds(1);

// While the microphone runs, waits until it has read past the last sound written (within
// deliveryLimit), so that the end of what was said is not cut off. clientMutex held.
void awaitDelivery() {
    const auto deadline = std::chrono::steady_clock::now() + deliveryLimit;
    // Polls, because doIO only stores readEnd and wakes nobody. With soundEnd at 0, when no sound
    // was written since the last reset, the loop ends at once.
    while (inputRunning.load() > 0 && readEnd.load() < soundEnd.load() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Retires the producer: no new write is accepted, in-flight writes drain (about a second at
// most), and the ring is reset. False when the writers did not drain. clientMutex held.
bool retireProducer() {
    // Must come before the look at `writers`. A doIO call that raises `writers` after that look
    // then finds no producer and writes nothing; one that still saw the old producer is counted
    // and waited for.
    producer.exchange(0);
    producerToken.store(0);
    for (int sleeps = 0; writers.load() != 0 && sleeps < 1000; ++sleeps)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The producer is already gone at this point, so the microphone delivers silence, but the ring
    // keeps its generation. Callers report the failure or leave the next start to try again.
    if (writers.load() != 0) return false;
    // Only after the writers have drained: a late one could otherwise raise soundEnd again after
    // it was cleared, and the next stop would wait for sound nobody can read.
    CVXReset(timeline);
    soundEnd.store(0);
    return true;
}

// The pointer leads into `records` and is valid only until that vector is replaced, so callers use
// it while they hold clientMutex.
const ClientRecord* findRecord(const std::vector<ClientRecord>& records, std::uint32_t clientID) {
    for (const ClientRecord& record : records)
        if (record.device == kCVXObjectFeed && record.clientID == clientID) return &record;
    return nullptr;
}

// Starts or stops production for `record` with `token`. clientMutex held.
CVXStatus changeProducer(const ClientRecord& record, std::uint64_t token, bool start) {
    // Token 0 is refused because producerToken holds 0 when there is no producer.
    if (token == 0 || !record.identified || !record.verified) return kCVXPermissions;
    const std::uint64_t current = producer.load();
    const bool same =
        current == std::uint64_t{record.clientID} + 1 && producerToken.load() == token;
    if (!start) {
        // A stop from a client that is not the producer, or with an outdated token, succeeds and
        // changes nothing. If production runs under token 7, a late stop with token 6 leaves it
        // running, and a repeated stop is harmless.
        if (!same) return kCVXNoError;
        awaitDelivery();
        return retireProducer() ? kCVXNoError : kCVXIllegalOperation;
    }
    if (same) return kCVXNoError;
    // Another client holds the feed. It keeps it only while its recorded process still runs,
    // judged by user and start time as well as pid; if that process has ended or its record is
    // gone, the new client takes over. The same client with a new token skips this and replaces
    // its own production.
    if (current != 0 && current != std::uint64_t{record.clientID} + 1) {
        const ClientRecord* owner = findRecord(clients, static_cast<std::uint32_t>(current - 1));
        if (owner && owner->identified) {
            const std::optional<Identity> alive = processIdentity(owner->pid);
            if (alive &&
                *alive == Identity{owner->uid, owner->startSeconds, owner->startMicroseconds})
                return kCVXIllegalOperation;
        }
    }
    // Runs even when nobody was producing, so that a new production starts with an empty ring and
    // soundEnd at 0.
    if (!retireProducer()) return kCVXIllegalOperation;
    producerToken.store(token);
    // Stored last, because this is what opens the ring to the client's doIO calls; by now the
    // reset is done and the token is in place.
    producer.exchange(std::uint64_t{record.clientID} + 1);
    return kCVXNoError;
}

// ---------------------------------------------------------------------------------------------
// Values handed out.

CVXValue* makeText(std::string_view text) {
    return makeValue(Value::string(std::string(text)));
}

// The diagnostics dictionary for a get by `requester`.
CVXValue* diagnostics(pid_t requester) {
    std::int64_t ownerPID = 0;
    {
        // Held only to find the owner; the dictionary is built without it. The +1 in `producer` is
        // taken off again for the search, and ownerPID stays 0 when there is no producer or no
        // record of it.
        std::lock_guard lock(clientMutex);
        const std::uint64_t current = producer.load();
        if (current != 0)
            if (const ClientRecord* owner =
                    findRecord(clients, static_cast<std::uint32_t>(current - 1)))
                ownerPID = owner->pid;
    }
    auto number = [](std::int64_t value) { return Value::integer(value); };
    plist::Dictionary entries{
        {"version", number(diagnosticsVersion)},
        {"producerCallbacks", number(static_cast<std::int64_t>(producerCalls.load()))},
        {"inputCallbacks", number(static_cast<std::int64_t>(inputCalls.load()))},
        {"rejectedProducer", number(static_cast<std::int64_t>(rejectedProducer.load()))},
        {"identityStatus", number(lastIdentityStatus.load())},
        {"producerActive", number(producer.load() != 0 ? 1 : 0)},
        {"processID", number(lastProcessID.load())},
        {"processInfoBytes", number(lastProcessBytes.load())},
        {"processInfoErrno", number(lastProcessErrno.load())},
        {"identityStage", number(identityStage.load())},
        {"clientID", number(lastClientID.load())},
        {"clientDevice", number(lastClientDevice.load())},
        {"startClientID", number(lastStartID.load())},
        {"startDevice", number(lastStartDevice.load())},
        {"inputIOClientID", number(lastInputIOClientID.load())},
        {"producerIOClientID", number(lastProducerIOClientID.load())},
        {"outputOperations", number(static_cast<std::int64_t>(outputOperations.load()))},
        {"invalidOutputTimes", number(static_cast<std::int64_t>(invalidOutputTimes.load()))},
        {"outputOperation", number(lastOutputOperation.load())},
        {"outputStream", number(lastOutputStream.load())},
        {"outputTimeFlags", number(lastOutputTimeFlags.load())},
        {"requesterPID", number(requester)},
        {"setterPID", number(lastSetterPID.load())},
        {"ownerPID", number(ownerPID)},
        {"controlVersion", number(controlVersion)},
        {"willClientID", number(lastWillClientID.load())},
        {"controlMatches", number(lastControlMatches.load())},
    };
    return makeValue(Value::dictionary(std::move(entries)));
}

// ---------------------------------------------------------------------------------------------
// The property table.

// One property's answer: plain bytes, a text handed out retained, or the diagnostics.
struct Answer {
    enum class Kind { bytes, text, diagnostics } kind = Kind::bytes;
    // The number of bytes the caller receives. For text and diagnostics that is the size of a
    // handle pointer, not of the content.
    std::uint32_t size = 0;
    std::array<std::uint8_t, sizeof(CVXRangedStreamFormat)> bytes{};
    // A view and not a copy, so it must point to text that outlives the answer; the texts used
    // here are constants.
    std::string_view text;
};

// Copies the raw bytes of a plain value. The assertion stops the build when a type outgrows the
// array, which then has to be enlarged.
template <typename T>
Answer bytesAnswer(const T& value) {
    static_assert(sizeof(T) <= sizeof(Answer::bytes));
    Answer answer;
    answer.size = sizeof(T);
    std::memcpy(answer.bytes.data(), &value, sizeof(T));
    return answer;
}
Answer number(std::uint32_t value) {
    return bytesAnswer(value);
}
Answer textAnswer(std::string_view text) {
    Answer answer;
    answer.kind = Answer::Kind::text;
    answer.size = sizeof(CVXValue*);
    answer.text = text;
    return answer;
}
// Size 0 with success: the property exists but has no elements. An absent property is std::nullopt
// instead, which becomes an error status.
Answer emptyAnswer() {
    return Answer{};
}
// The IDs must fit into Answer::bytes, which nothing here checks at compile time; the longest list
// in use has two entries, 8 bytes.
Answer objectList(std::initializer_list<std::uint32_t> objects) {
    Answer answer;
    answer.size = static_cast<std::uint32_t>(objects.size() * sizeof(std::uint32_t));
    std::memcpy(answer.bytes.data(), objects.begin(), answer.size);
    return answer;
}

bool isDevice(CVXObjectID object) {
    return object == kCVXObjectMicrophone || object == kCVXObjectFeed;
}
bool isStream(CVXObjectID object) {
    return object == kCVXObjectMicrophoneStream || object == kCVXObjectFeedStream;
}
// The scope in which a device's stream lies: input for the microphone, output for the feed.
bool inDeviceScope(CVXObjectID device, std::uint32_t scope) {
    return scope == kCVXScopeGlobal ||
           scope == (device == kCVXObjectMicrophone ? kCVXScopeInput : kCVXScopeOutput);
}

// Depends on the order of the object IDs: the microphone and its stream come before the feed and
// its stream. Each stream shows its device's name.
std::string_view objectName(CVXObjectID object) {
    if (object == kCVXObjectPlugIn) return sentences::pluginName;
    if (object <= kCVXObjectMicrophoneStream) return sentences::microphoneName;
    return sentences::feedDeviceName;
}

// The text a 'uidd' qualifier names, when it is an 8-byte text handle.
std::optional<std::string_view> qualifierText(std::uint32_t size, const void* qualifier) {
    // The returned text points into the caller's handle and takes no reference, so it is good only
    // during the call. The pointer is copied out byte by byte because the qualifier need not be
    // aligned.
    if (!qualifier || size != sizeof(CVXValue*)) return std::nullopt;
    CVXValue* handle = nullptr;
    std::memcpy(&handle, qualifier, sizeof handle);
    if (!handle || !valueOf(handle).isString()) return std::nullopt;
    return std::string_view(valueOf(handle).asString());
}

// The answer of `object` for `address`, or the status when it has none. `qualifier` is read
// only when `dataMode`.
std::optional<Answer> lookup(CVXObjectID object, const CVXPropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier, bool dataMode,
                             CVXStatus& status) {
    // Set in advance for every return without an answer; lookupProperty ignores it when there is
    // one.
    status = kCVXUnknownProperty;
    const std::uint32_t scope = address.scope;
    const bool plugIn = object == kCVXObjectPlugIn;
    const bool device = isDevice(object);
    const bool stream = isStream(object);
    // Handles what several kinds of object share and what only the plug-in has. Other selectors go
    // on to the device or stream switch below, and for the plug-in they end as unknown.
    switch (address.selector) {
        case kCVXPropertyBaseClass:
            return number(kCVXClassObject);
        case kCVXPropertyClass:
            return number(plugIn ? kCVXClassPlugIn : device ? kCVXClassDevice : kCVXClassStream);
        case kCVXPropertyOwner:
            // Each stream's ID is its device's ID plus one, so object - 1 is the owner here and
            // object + 1 the stream in the lists below. Renumbering the objects must keep these
            // pairs. The plug-in's owner is 0, meaning none.
            return number(plugIn ? 0u : device ? std::uint32_t{kCVXObjectPlugIn} : object - 1);
        case kCVXPropertyName:
            return textAnswer(objectName(object));
        case kCVXPropertyManufacturer:
            return textAnswer(manufacturer);
        case kCVXPropertyOwnedObjects:
            if (plugIn) return objectList({kCVXObjectMicrophone, kCVXObjectFeed});
            if (device && inDeviceScope(object, scope)) return objectList({object + 1});
            return emptyAnswer();
        case kCVXPropertyCustomPropertyInfo: {
            if (!plugIn) return emptyAnswer();
            const std::array<CVXCustomPropertyInfo, 2> info{{
                {kCVXPropertyDiagnostics, kCVXDataTypePropertyList, 0},
                {kCVXPropertyProducerControl, kCVXDataTypePropertyList, 0},
            }};
            return bytesAnswer(info);
        }
        // Reading the producer control gives the same dictionary as reading the diagnostics. Only
        // the kind is returned, because the dictionary needs the requester's pid and must not be
        // built for a mere size query.
        case kCVXPropertyDiagnostics:
        case kCVXPropertyProducerControl: {
            if (!plugIn) return std::nullopt;
            Answer answer;
            answer.kind = Answer::Kind::diagnostics;
            answer.size = sizeof(CVXValue*);
            return answer;
        }
        case kCVXPropertyBundleID:
            if (!plugIn) return std::nullopt;
            return textAnswer(bundleIdentifier);
        case kCVXPropertyDeviceList:
            if (!plugIn) return std::nullopt;
            return objectList({kCVXObjectMicrophone, kCVXObjectFeed});
        case kCVXPropertyTranslateUIDToDevice: {
            if (!plugIn) return std::nullopt;
            // Stays 0 for an unknown identifier, a missing qualifier or one that is not text, and
            // the call still succeeds. An empty optional equals neither identifier.
            std::uint32_t found = 0;
            if (dataMode) {
                const std::optional<std::string_view> uid = qualifierText(qualifierSize, qualifier);
                if (uid == microphoneUID) found = kCVXObjectMicrophone;
                if (uid == feedUID) found = kCVXObjectFeed;
            }
            return number(found);
        }
        default:
            break;
    }
    if (device) {
        const bool microphone = object == kCVXObjectMicrophone;
        switch (address.selector) {
            case kCVXPropertyDeviceUID:
                return textAnswer(microphone ? microphoneUID : feedUID);
            case kCVXPropertyModelUID:
                return textAnswer(modelUID);
            case kCVXPropertyTransportType:
                return number(kCVXTransportVirtual);
            case kCVXPropertyClockDomain:
                return number(kCVXClockDomain);
            case kCVXPropertyIsAlive:
                return number(1);
            case kCVXPropertyIsRunning:
                return number((microphone ? inputRunning : outputRunning).load() != 0 ? 1 : 0);
            case kCVXPropertyIsHidden:
                return number(microphone ? 0 : 1);
            case kCVXPropertyCanBeDefault:
                // Only the microphone can become a default device, and only as an input; the feed
                // answers 0 in every scope.
                return number(microphone && scope == kCVXScopeInput ? 1 : 0);
            case kCVXPropertyCanBeDefaultSystem:
            case kCVXPropertySafetyOffset:
            case kCVXPropertyLatency:
                return number(0);
            case kCVXPropertyZeroTimeStampPeriod:
                return number(zeroTimeStampPeriod);
            case kCVXPropertyNominalSampleRate:
                return bytesAnswer(sampleRate);
            case kCVXPropertyAvailableSampleRates:
                return bytesAnswer(CVXValueRange{sampleRate, sampleRate});
            case kCVXPropertyControlList:
            case kCVXPropertyRelatedDevices:
                return emptyAnswer();
            case kCVXPropertyStreams:
                if (inDeviceScope(object, scope)) return objectList({object + 1});
                return emptyAnswer();
            case kCVXPropertyPreferredStereoChannels:
                // These are channel numbers, not object IDs: both stereo sides use the single
                // channel 1. In a scope without the device's stream the property is unknown.
                if (inDeviceScope(object, scope)) return objectList({1, 1});
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }
    if (stream) {
        const bool input = object == kCVXObjectMicrophoneStream;
        switch (address.selector) {
            case kCVXPropertyLatency:
                return number(0);
            case kCVXPropertyStreamIsActive:
            case kCVXPropertyStartingChannel:
                return number(1);
            case kCVXPropertyDirection:
                return number(input ? 1 : 0);
            case kCVXPropertyTerminalType:
                return number(input ? kCVXTerminalMicrophone : kCVXTerminalLine);
            case kCVXPropertyVirtualFormat:
            case kCVXPropertyPhysicalFormat:
                return bytesAnswer(streamFormat);
            case kCVXPropertyAvailableVirtualFormats:
            case kCVXPropertyAvailablePhysicalFormats:
                return bytesAnswer(CVXRangedStreamFormat{streamFormat, {sampleRate, sampleRate}});
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// The property lookup: in size mode the size, in data mode the value copied into `data`.
CVXStatus lookupProperty(CVXObjectID object, pid_t client, const CVXPropertyAddress* address,
                         std::uint32_t qualifierSize, const void* qualifier, std::uint32_t room,
                         std::uint32_t* size, void* data, bool dataMode) {
    // The range check relies on the object IDs being consecutive from the plug-in to the feed's
    // stream.
    if (!address || object < kCVXObjectPlugIn || object > kCVXObjectFeedStream)
        return kCVXBadObject;
    CVXStatus status = kCVXNoError;
    const std::optional<Answer> answer =
        lookup(object, *address, qualifierSize, qualifier, dataMode, status);
    if (!answer) return status;
    // `size` is not checked on this path, so callers must pass a valid pointer: hasProperty and
    // settable pass a local, and propertySize tests its own.
    if (!dataMode) {
        *size = answer->size;
        return kCVXNoError;
    }
    if (answer->kind == Answer::Kind::diagnostics) {
        if (room < answer->size) return kCVXBadPropertySize;
        if (!size || !data) return kCVXIllegalOperation;
        // Built only once room and pointers have been checked, so a failed get leaves no handle
        // behind. The new handle carries one reference, which passes to the caller.
        CVXValue* dictionary = diagnostics(client);
        std::memcpy(data, &dictionary, sizeof dictionary);
        *size = answer->size;
        return kCVXNoError;
    }
    if (!size) return kCVXIllegalOperation;
    if (!data && answer->size != 0) return kCVXIllegalOperation;
    // Values are never cut short: a buffer smaller than the answer fails and nothing is written to
    // it.
    if (room < answer->size) return kCVXBadPropertySize;
    if (answer->kind == Answer::Kind::text) {
        // A fresh handle for every get, with one reference that the caller has to release.
        CVXValue* text = makeText(answer->text);
        std::memcpy(data, &text, sizeof text);
    } else if (answer->size != 0) {
        std::memcpy(data, answer->bytes.data(), answer->size);
    }
    *size = answer->size;
    return kCVXNoError;
}

// ---------------------------------------------------------------------------------------------
// The producer control.

CVXStatus setProducerControl(pid_t requester, const CVXPropertyAddress& address, std::uint32_t size,
                             const void* data) {
    if (size != sizeof(CVXValue*)) return kCVXBadPropertySize;
    // Recorded before the permission checks, so the diagnostics also show a process whose set was
    // refused.
    lastSetterPID.exchange(requester);
    if (requester <= 0) return kCVXPermissions;
    CVXValue* handle = nullptr;
    // The handle stays the caller's; it is read during this call and not released here.
    std::memcpy(&handle, data, sizeof handle);
    if (!handle || !valueOf(handle).isDictionary()) return kCVXIllegalOperation;
    const Value& control = valueOf(handle);
    const Value* command = control.find("command");
    const Value* token = control.find("token");
    // A token must be positive, since 0 stands for no producer and the value is later converted to
    // unsigned.
    if (!command || !command->isString() || !token || !token->fitsInt64() || token->asInt64() <= 0)
        return kCVXIllegalOperation;
    const bool start = command->asString() == "start";
    if (!start && command->asString() != "stop") return kCVXIllegalOperation;
    // Identifies the requester afresh and does so before taking the lock, since it reads process
    // records and the file system. The 0 only fills the client ID: this record is compared and not
    // stored, though the diagnostics show 0 as the latest client.
    const ClientRecord requesterRecord = identifyClient(kCVXObjectFeed, 0, requester);
    if (!requesterRecord.verified) return kCVXPermissions;
    CVXStatus result = kCVXNoError;
    {
        std::lock_guard lock(clientMutex);
        const ClientRecord* match = nullptr;
        std::uint32_t matches = 0;
        for (const ClientRecord& record : clients) {
            if (record.device == kCVXObjectFeed && record.pid == requester && record.verified) {
                ++matches;
                match = &record;
            }
        }
        lastControlMatches.exchange(matches);
        // The control names no client, so the requester's pid has to lead to exactly one verified
        // feed client. With none there is nobody to make producer, and with two it would be
        // unclear whose writes to accept.
        if (matches != 1) return kCVXPermissions;
        // Guards against a record left by an earlier process with the same pid: the user and start
        // time stored by addClient must equal those just looked up.
        if (Identity{match->uid, match->startSeconds, match->startMicroseconds} !=
            Identity{requesterRecord.uid, requesterRecord.startSeconds,
                     requesterRecord.startMicroseconds})
            return kCVXPermissions;
        result = changeProducer(*match, static_cast<std::uint64_t>(token->asInt64()), start);
    }
    const CVXHost* current = host.load();
    // Called after the lock is released, because a host that reads the diagnostics from within the
    // callback would otherwise block on clientMutex. It also reports commands that succeeded
    // without changing anything.
    if (result == kCVXNoError && current && current->propertiesChanged)
        current->propertiesChanged(current, kCVXObjectPlugIn, 1, &address);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The entry points.

bool sameUUID(const CVXUUID& a, const CVXUUID& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Answers for two interface IDs with the same driver pointer and adds a reference for each
// success, which the caller gives back through release. For other IDs the output is set to null.
CVXStatus query(void* driver, CVXUUID interfaceID, void** out) {
    if (!isDriver(driver) || !out) return CVX_E_NOINTERFACE;
    const CVXUUID unknown = CVX_UUID_UNKNOWN;
    const CVXUUID driverInterface = CVX_UUID_DRIVER_INTERFACE;
    if (sameUUID(interfaceID, unknown) || sameUUID(interfaceID, driverInterface)) {
        references.fetch_add(1);
        *out = driverReference;
        return kCVXNoError;
    }
    *out = nullptr;
    return CVX_E_NOINTERFACE;
}

std::uint32_t retain(void* driver) {
    return isDriver(driver) ? references.fetch_add(1) + 1 : 0;
}

std::uint32_t release(void* driver) {
    return isDriver(driver) ? references.fetch_sub(1) - 1 : 0;
}

CVXStatus initialize(CVXDriverRef driver, const CVXHost* hostRecord) {
    if (!isDriver(driver) || !hostRecord || !hostRecord->timebase || !hostRecord->hostTime)
        return kCVXBadObject;
    host.store(hostRecord);
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 1;
    hostRecord->timebase(hostRecord, &numerator, &denominator);
    // Refuses a timebase that would make the next line divide by zero.
    if (numerator == 0) return kCVXBadObject;
    // Numerator over denominator turns ticks into nanoseconds, so the inverse times a billion
    // gives ticks per second. With 1/1 this is 1000000000 / 48000, about 20833.3 ticks a frame;
    // with 125/3 it is 24000000 / 48000 = 500.
    ticksPerFrame.store(double(denominator) * 1'000'000'000.0 / double(numerator) / sampleRate);
    std::uint64_t unset = 0;
    // Set by the first initialize only. A later one keeps the old anchor, so frame numbers never
    // start again while the ring and readEnd still refer to them.
    anchor.compare_exchange_strong(unset, hostRecord->hostTime(hostRecord));
    return kCVXNoError;
}

CVXStatus createDevice(CVXDriverRef, CVXValue*, const CVXClientInfo*, CVXObjectID*) {
    return kCVXUnsupportedOperation;
}
CVXStatus destroyDevice(CVXDriverRef, CVXObjectID) {
    return kCVXUnsupportedOperation;
}
CVXStatus configurationChange(CVXDriverRef, CVXObjectID, std::uint64_t, void*) {
    return kCVXUnsupportedOperation;
}

// Microphone clients are accepted without a record, since only producing needs an identity. A feed
// client that fails verification is still recorded and reported as success; it is refused later,
// when it asks to produce.
CVXStatus addClient(CVXDriverRef driver, CVXObjectID device, const CVXClientInfo* client) {
    if (!isDriver(driver) || !client) return kCVXBadObject;
    if (device == kCVXObjectMicrophone) return kCVXNoError;
    if (device != kCVXObjectFeed) return kCVXBadObject;
    // Done before taking the lock, so that slow process and file lookups do not hold up other
    // calls.
    const ClientRecord record = identifyClient(device, client->clientID, client->processID);
    std::lock_guard lock(clientMutex);
    try {
        // Works on a copy and moves it in at the end, so a failed allocation leaves the old list
        // intact. A client ID that is already there is replaced, which keeps IDs unique for
        // findRecord.
        std::vector<ClientRecord> next = clients;
        auto same = std::find_if(next.rbegin(), next.rend(), [&](const ClientRecord& held) {
            return held.device == device && held.clientID == client->clientID;
        });
        if (same != next.rend())
            *same = record;
        else
            next.push_back(record);
        clients = std::move(next);
    } catch (const std::bad_alloc&) {
        return kCVXUnspecified;
    }
    return kCVXNoError;
}

CVXStatus removeClient(CVXDriverRef driver, CVXObjectID device, const CVXClientInfo* client) {
    if (!isDriver(driver) || !client) return kCVXBadObject;
    if (device == kCVXObjectMicrophone) return kCVXNoError;
    if (device != kCVXObjectFeed) return kCVXBadObject;
    std::lock_guard lock(clientMutex);
    // Must come before the record is erased, or `producer` would name a client without a record.
    // Unlike a stop command this does not wait for delivery: sound the microphone has not read yet
    // is dropped.
    if (producer.load() == std::uint64_t{client->clientID} + 1) retireProducer();
    try {
        std::vector<ClientRecord> next = clients;
        auto same = std::find_if(next.rbegin(), next.rend(), [&](const ClientRecord& held) {
            return held.device == device && held.clientID == client->clientID;
        });
        // A reverse iterator's base() points one element behind the one it denotes, so it is
        // advanced by one first; erase then removes the matched record and not its neighbour.
        if (same != next.rend()) next.erase(std::next(same).base());
        clients = std::move(next);
    } catch (const std::bad_alloc&) {
        return kCVXUnspecified;
    }
    return kCVXNoError;
}

// Asks for the size only, so no handle is created. A property with an empty value counts as
// present.
std::uint8_t hasProperty(CVXDriverRef driver, CVXObjectID object, pid_t client,
                         const CVXPropertyAddress* address) {
    if (!isDriver(driver)) return 0;
    std::uint32_t size = 0;
    return lookupProperty(object, client, address, 0, nullptr, 0, &size, nullptr, false) ==
           kCVXNoError;
}

// Only the producer control is reported as settable, although setProperty also accepts the fixed
// sample rate and format as requests that change nothing.
CVXStatus settable(CVXDriverRef driver, CVXObjectID object, pid_t client,
                   const CVXPropertyAddress* address, std::uint8_t* flag) {
    if (!isDriver(driver) || !flag) return kCVXUnknownProperty;
    std::uint32_t size = 0;
    if (lookupProperty(object, client, address, 0, nullptr, 0, &size, nullptr, false) !=
        kCVXNoError)
        return kCVXUnknownProperty;
    *flag = object == kCVXObjectPlugIn && address->selector == kCVXPropertyProducerControl;
    return kCVXNoError;
}

CVXStatus propertySize(CVXDriverRef driver, CVXObjectID object, pid_t client,
                       const CVXPropertyAddress* address, std::uint32_t qualifierSize,
                       const void* qualifier, std::uint32_t* size) {
    if (!isDriver(driver) || !size) return kCVXBadObject;
    return lookupProperty(object, client, address, qualifierSize, qualifier, 0, size, nullptr,
                          false);
}

CVXStatus propertyData(CVXDriverRef driver, CVXObjectID object, pid_t client,
                       const CVXPropertyAddress* address, std::uint32_t qualifierSize,
                       const void* qualifier, std::uint32_t room, std::uint32_t* size, void* data) {
    if (!isDriver(driver)) return kCVXBadObject;
    return lookupProperty(object, client, address, qualifierSize, qualifier, room, size, data,
                          true);
}

CVXStatus setProperty(CVXDriverRef driver, CVXObjectID object, pid_t client,
                      const CVXPropertyAddress* address, std::uint32_t, const void*,
                      std::uint32_t size, const void* data) {
    if (!isDriver(driver) || !address || !data) return kCVXBadObject;
    if (object < kCVXObjectPlugIn || object > kCVXObjectFeedStream) return kCVXUnsupportedOperation;
    if (object == kCVXObjectPlugIn) {
        if (address->selector != kCVXPropertyProducerControl) return kCVXUnsupportedOperation;
        return setProducerControl(client, *address, size, data);
    }
    if (isDevice(object)) {
        // The rate cannot change. Setting 48000 succeeds as a confirmation and any other value is
        // refused.
        if (address->selector != kCVXPropertyNominalSampleRate || size != sizeof(double))
            return kCVXUnsupportedOperation;
        double rate = 0;
        std::memcpy(&rate, data, sizeof rate);
        return rate == sampleRate ? kCVXNoError : kCVXUnsupportedOperation;
    }
    // As with the rate, a stream accepts only the format it already has. The comparison covers
    // every byte of the structure, so a caller should send back the format it read.
    if ((address->selector != kCVXPropertyVirtualFormat &&
         address->selector != kCVXPropertyPhysicalFormat) ||
        size != sizeof(CVXStreamFormat) ||
        std::memcmp(data, &streamFormat, sizeof streamFormat) != 0)
        return kCVXUnsupportedOperation;
    return kCVXNoError;
}

std::atomic<std::int32_t>* runningCount(CVXObjectID device) {
    if (device == kCVXObjectMicrophone) return &inputRunning;
    if (device == kCVXObjectFeed) return &outputRunning;
    return nullptr;
}

// Grants no right to write: any client may start the feed, and doIO accepts sound only from the
// client that the control made producer.
CVXStatus startIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t client) {
    std::atomic<std::int32_t>* running = runningCount(device);
    if (!isDriver(driver) || !running) return kCVXBadObject;
    lastStartID.exchange(client);
    lastStartDevice.exchange(device);
    running->fetch_add(1);
    return kCVXNoError;
}

CVXStatus stopIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t) {
    std::atomic<std::int32_t>* running = runningCount(device);
    if (!isDriver(driver) || !running) return kCVXBadObject;
    std::lock_guard lock(clientMutex);
    // Test and decrement both happen under the lock, so of two simultaneous stops with a count of
    // 1 only one gets through and the count cannot fall below 0.
    if (running->load() == 0) return kCVXIllegalOperation;
    // Only the last stop of the feed ends production; other feed clients may still be running, and
    // a stopped microphone leaves the producer alone. The count is already lowered when the
    // retirement below fails.
    if (running->fetch_sub(1) - 1 != 0 || device != kCVXObjectFeed) return kCVXNoError;
    // Delivery has to be awaited before the retirement, after which the microphone reads only
    // silence. Without a producer there is nothing to wait for, but the ring is still reset.
    if (producer.load() != 0) awaitDelivery();
    if (!retireProducer()) return kCVXIllegalOperation;
    return kCVXNoError;
}

CVXStatus zeroTimestamp(CVXDriverRef driver, CVXObjectID device, std::uint32_t, double* sampleTime,
                        std::uint64_t* hostTime, std::uint64_t* seed) {
    if (!isDriver(driver) || !runningCount(device)) return kCVXBadObject;
    // Both devices compute from this one anchor, so a frame number means the same moment on the
    // feed and on the microphone. That is why the ring needs no offset between them.
    const std::uint64_t start = anchor.load();
    const CVXHost* current = host.load();
    if (!sampleTime || !hostTime || !seed || start == 0 || !current) return kCVXBadObject;
    const double perFrame = ticksPerFrame.load();
    const std::uint64_t elapsed = current->hostTime(current) - start;
    const auto frames = static_cast<std::uint64_t>(double(elapsed) / perFrame);
    // The mask clears the low nine bits, which rounds down to a multiple of 512. At 500 ticks a
    // frame, 650000 elapsed ticks are 1300 frames; the period starts at frame 1024, and its host
    // time is the anchor plus 512000.
    const std::uint64_t period = frames & ~std::uint64_t{zeroTimeStampPeriod - 1};
    *sampleTime = double(period);
    *hostTime = start + static_cast<std::uint64_t>(double(period) * perFrame);
    *seed = 1;
    return kCVXNoError;
}

CVXStatus willIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t client,
                 std::uint32_t operation, std::uint8_t* willDo, std::uint8_t* inPlace) {
    if (!isDriver(driver) || !runningCount(device) || !willDo || !inPlace) return kCVXBadObject;
    // The feed takes part in two operations, but doIO stores sound only in ProcessOutput; WriteMix
    // is accepted there without effect. Both devices work in the main buffer, and the secondary
    // one is ignored.
    if (device == kCVXObjectFeed) {
        *willDo = operation == kCVXOperationWriteMix || operation == kCVXOperationProcessOutput;
        if (operation == kCVXOperationProcessOutput) lastWillClientID.exchange(client);
    } else {
        *willDo = operation == kCVXOperationReadInput;
    }
    *inPlace = 1;
    return kCVXNoError;
}

// There is nothing to prepare or finish around an operation, since doIO completes its work within
// one call.
CVXStatus beginEndIO(CVXDriverRef driver, CVXObjectID device, std::uint32_t, std::uint32_t,
                     std::uint32_t, const CVXIOCycleInfo*) {
    if (!isDriver(driver) || !runningCount(device)) return kCVXBadObject;
    return kCVXNoError;
}

// The frame of a time stamp's sample time, unless it is NaN, infinite, negative or so large
// that the call's frames would pass the end of the timeline.
std::optional<std::uint64_t> framePosition(double sampleTime, std::uint32_t frames) {
    if (!std::isfinite(sampleTime) || sampleTime < 0) return std::nullopt;
    // 2^64 − 2 − frames, compared in double precision: anything at or above 2^64 − 2^11 is out.
    const double limit = double(lastFrame - 1 - frames);
    // Both tests are needed. For 512 frames the limit rounds up to 2^64 in double precision, so
    // the first test alone would let 2^64 through, and converting that to an integer is undefined.
    // The second stops it.
    if (sampleTime > limit || sampleTime >= 18446744073709549568.0) return std::nullopt;
    // A fraction is cut off, so a sample time of 1000.7 becomes frame 1000. Both directions use
    // this function and therefore round alike.
    return static_cast<std::uint64_t>(sampleTime);
}

CVXStatus doIO(CVXDriverRef driver, CVXObjectID device, CVXObjectID stream, std::uint32_t client,
               std::uint32_t operation, std::uint32_t frames, const CVXIOCycleInfo* cycle,
               void* mainBuffer, void*) {
    if (!isDriver(driver) || !runningCount(device) || !cycle || !mainBuffer) return kCVXBadObject;
    if (device == kCVXObjectFeed) {
        outputOperations.fetch_add(1);
        lastOutputOperation.exchange(operation);
        lastOutputStream.exchange(stream);
        lastOutputTimeFlags.exchange(cycle->outputTime.flags);
        // Leaves before the checks below, so the mix never reaches the ring; sound enters only
        // through ProcessOutput, where the client can be compared with the producer.
        if (operation == kCVXOperationWriteMix) return kCVXNoError;
    }
    auto* samples = static_cast<float*>(mainBuffer);
    const bool read = device == kCVXObjectMicrophone && stream == kCVXObjectMicrophoneStream &&
                      operation == kCVXOperationReadInput;
    const bool write = device == kCVXObjectFeed && stream == kCVXObjectFeedStream &&
                       operation == kCVXOperationProcessOutput;
    if (!read && !write) return kCVXUnsupportedOperation;
    if (write) {
        const std::optional<std::uint64_t> position =
            framePosition(cycle->outputTime.sampleTime, frames);
        // The buffer is dropped and counted but reported as success, so a bad time stamp costs one
        // buffer of sound and raises no error.
        if (!position) {
            invalidOutputTimes.fetch_add(1);
            return kCVXNoError;
        }
        // Must precede the look at `producer`. In the other order, retireProducer could find no
        // writers while this call already believes it is the producer, and would reset the ring in
        // the middle of its write.
        writers.fetch_add(1);
        producerCalls.fetch_add(1);
        lastProducerIOClientID.exchange(client);
        if (producer.load() == std::uint64_t{client} + 1) {
            CVXWrite(timeline, *position, samples, frames);
            // Silence does not move soundEnd, so a stop does not wait for trailing zeros. One
            // sample of sound moves it to the end of the whole buffer: sound anywhere in 512
            // frames from 1024 gives 1536.
            if (std::any_of(samples, samples + frames, [](float sample) { return sample != 0; })) {
                // Raises soundEnd to the larger value without a lock. A failed exchange reloads
                // `end`, and the loop stops once another call has stored an equal or later end.
                std::uint64_t end = soundEnd.load();
                while (end < *position + frames &&
                       !soundEnd.compare_exchange_weak(end, *position + frames)) {
                }
            }
        } else
            rejectedProducer.fetch_add(1);
        // Comes last and on both branches. Lowering it before the soundEnd update would let a
        // retirement finish too early, and leaving it out would make every later retirement time
        // out.
        writers.fetch_sub(1);
        return kCVXNoError;
    }
    const std::optional<std::uint64_t> position =
        framePosition(cycle->inputTime.sampleTime, frames);
    // The buffer still has to be filled, as the caller takes it for input; without a usable time
    // that can only be silence. readEnd stays where it was.
    if (!position) {
        std::fill(samples, samples + frames, 0.0f);
        return kCVXNoError;
    }
    inputCalls.fetch_add(1);
    lastInputIOClientID.exchange(client);
    // Remembered for the comparison after the read. If production ends or passes to another client
    // in the meantime, the whole buffer becomes silence and does not mix two states.
    const std::uint64_t current = producer.load();
    if (current != 0) CVXRead(timeline, *position, samples, frames);
    if (current == 0 || producer.load() != current) std::fill(samples, samples + frames, 0.0f);
    // Only once the frames are in the caller's buffer: a stopping producer may retire then.
    readEnd.store(*position + frames);
    return kCVXNoError;
}

}  // namespace
}  // namespace corvane::microphone

// The only exported function. It returns the same static driver every time and null for any type
// other than the plug-in type; the first argument is not used.
extern "C" CVX_EXPORT void* CorvaneMicrophoneCreate(void*, const CVXUUID* requestedType) {
    const CVXUUID pluginType = CVX_UUID_PLUGIN_TYPE;
    if (!requestedType || std::memcmp(requestedType->bytes, pluginType.bytes, 16) != 0)
        return nullptr;
    return corvane::microphone::driverReference;
}
