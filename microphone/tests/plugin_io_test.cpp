// The IO cycle and the loopback ring, driven through the plug-in's IO entry points with the
// manual host clock and real pinned processes as producers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "plugin_support.hpp"

namespace corvane::microphone::plugin_test {
namespace {

// Positions far apart so that each test writes frames no other test wrote.
double freshPosition() {
    // The counter moves before it is returned, so the first position is 2,000,000. The step of a
    // million frames is about thirty laps of the 32768-frame ring, so a sample left in a slot by
    // an earlier test carries another frame number.
    static double next = 1'000'000;
    next += 1'000'000;
    return next;
}

std::vector<float> ramp(std::size_t count, float start, float step) {
    std::vector<float> samples(count);
    for (std::size_t index = 0; index < count; ++index)
        samples[index] = start + step * index;
    return samples;
}

// An empty vector counts as silent and -0.0 counts as zero, while a NaN compares unequal to zero
// and makes the result false.
bool allZero(const std::vector<float>& samples) {
    for (float sample : samples)
        if (sample != 0.0f) return false;
    return true;
}

TEST(MicrophoneRing, WithoutAProducerTheMicrophoneIsSilent) {
    // Every test here shares one loaded plug-in, so this holds only while each earlier test has
    // retired its producer.
    EXPECT_EQ(diagnostic("producerActive"), 0);
    EXPECT_TRUE(allZero(readMicrophone(freshPosition(), 512)));
}

TEST(MicrophoneRing, WhatTheFeedWritesAtTIsReadAtT) {
    Producer producer(11);
    const double at = freshPosition();
    // The ramp runs from -0.5 in steps of 1/512. These values are exact in a float and lie inside
    // the clamping range, so the read can be compared with the write bit for bit.
    const std::vector<float> written = ramp(512, -0.5f, 1.0f / 512);
    ASSERT_EQ(writeFeed(producer.clientID(), at, written), 0);
    EXPECT_EQ(readMicrophone(at, 512), written);
    // Half of it, read from the middle, with the silence after it.
    const std::vector<float> tail = readMicrophone(at + 256, 512);
    // The read starts at frame 256 of the 512 written. Its first half must equal written frames
    // 256 to 511, and its second half covers frames that nobody wrote.
    EXPECT_EQ(std::vector<float>(tail.begin(), tail.begin() + 256),
              std::vector<float>(written.begin() + 256, written.end()));
    EXPECT_TRUE(allZero(std::vector<float>(tail.begin() + 256, tail.end())));
    // The same slot one lap later holds no sample for that frame.
    EXPECT_TRUE(allZero(readMicrophone(at + 32768, 512)));
}

TEST(MicrophoneRing, ALongWriteKeepsOnlyItsLastLap) {
    Producer producer(12);
    const double at = freshPosition();
    // The values run from 1/2048 to 1000/2048, so none is zero and a silent frame cannot pass for
    // a written one. They repeat every 1000 frames, and a lap of 32768 is no multiple of that, so
    // a sample from the wrong lap would differ.
    std::vector<float> written(40000);
    for (std::size_t index = 0; index < written.size(); ++index)
        written[index] = float(index % 1000 + 1) / 2048.0f;
    ASSERT_EQ(writeFeed(producer.clientID(), at, written), 0);
    // One lap holds 32768 frames, so of 40000 written the first 40000 - 32768 = 7232 are lost.
    // This reads the last 512 of those lost frames, 6720 to 7231, and the next read takes the
    // whole remaining lap.
    EXPECT_TRUE(allZero(readMicrophone(at + 7232 - 512, 512)));
    const std::vector<float> kept = readMicrophone(at + 7232, 40000 - 7232);
    EXPECT_EQ(kept, std::vector<float>(written.begin() + 7232, written.end()));
}

TEST(MicrophoneRing, SamplesAreClampedAndNonFiniteOnesSilenced) {
    Producer producer(13);
    const double at = freshPosition();
    const float infinity = std::numeric_limits<float>::infinity();
    // Finite values outside the range go to the nearest limit, 1.5 to 1 and -3 to -1, but
    // infinities become silence like NaN and are not clamped. The result can be compared with ==
    // because no NaN is left in it.
    ASSERT_EQ(writeFeed(producer.clientID(), at,
                        {1.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(), infinity, -infinity,
                         0.25f, -1.0f}),
              0);
    EXPECT_EQ(readMicrophone(at, 7),
              (std::vector<float>{1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.25f, -1.0f}));
}

TEST(MicrophoneRing, OnlyTheProducersOutputReachesTheRing) {
    Producer producer(14);
    const double at = freshPosition();
    // Diagnostic counters run on across tests in the one loaded plug-in, so the test compares with
    // a value read beforehand instead of a fixed number.
    const std::int64_t rejected = diagnostic("rejectedProducer");
    // Client 99 is not the producer. The write still returns 0, so the refusal shows only in the
    // diagnostics, where producerIOClientID names the refused client as well.
    ASSERT_EQ(writeFeed(99, at, ramp(512, 0.1f, 0.0f)), 0);
    EXPECT_EQ(diagnostic("rejectedProducer"), rejected + 1);
    EXPECT_EQ(diagnostic("producerIOClientID"), 99);
    EXPECT_TRUE(allZero(readMicrophone(at, 512)));
}

TEST(MicrophoneRing, AProducerChangeBetweenWriteAndReadSilencesTheFrames) {
    const double at = freshPosition();
    {
        // The inner block destroys the first producer before the second is created, and the second
        // comes with a new token. The position is declared outside so that both reads ask for the
        // same frames, which no later write has replaced.
        Producer first(15, 1);
        ASSERT_EQ(writeFeed(first.clientID(), at, ramp(512, 0.2f, 0.0f)), 0);
        EXPECT_FALSE(allZero(readMicrophone(at, 512)));
    }
    Producer second(16, 2);
    EXPECT_TRUE(allZero(readMicrophone(at, 512)));
}

TEST(MicrophoneRing, InvalidTimesWriteNothingAndReadSilence) {
    Producer producer(17);
    const double at = freshPosition();
    ASSERT_EQ(writeFeed(producer.clientID(), at, ramp(512, 0.3f, 0.0f)), 0);
    const std::int64_t invalid = diagnostic("invalidOutputTimes");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each of these times fails to become an unsigned 64-bit frame number; 1.9e19 is finite but
    // above 2^64, about 1.84e19. The writes return 0 all the same and are seen only as four counts
    // in invalidOutputTimes.
    for (const double bad : {nan, -1.0, std::numeric_limits<double>::infinity(), 1.9e19})
        EXPECT_EQ(writeFeed(producer.clientID(), bad, ramp(512, 0.9f, 0.0f)), 0);
    EXPECT_EQ(diagnostic("invalidOutputTimes"), invalid + 4);
    EXPECT_TRUE(allZero(readMicrophone(-512.0, 512)));
    EXPECT_TRUE(allZero(readMicrophone(nan, 512)));
    // The frame written before the bad times still holds 0.3, so none of the 0.9 samples landed on
    // it.
    EXPECT_EQ(readMicrophone(at, 1), std::vector<float>{0.3f});
}

TEST(MicrophoneIO, OperationsOfEachDevice) {
    const Plugin& p = plugin();
    // The value 0.5 marks the buffer: the check after the calls shows that neither the accepted
    // feed write nor a refused operation changed the caller's samples.
    std::vector<float> buffer(64, 0.5f);
    const CVXIOCycleInfo cycle = cycleAt(0, freshPosition());
    const std::int64_t operations = diagnostic("outputOperations");
    EXPECT_EQ(p.call().DoIOOperation(p.driver, 4, 5, 3, kCVXOperationWriteMix, 64, &cycle,
                                     buffer.data(), nullptr),
              0);
    EXPECT_EQ(diagnostic("outputOperations"), operations + 1);
    EXPECT_EQ(diagnostic("outputOperation"), kCVXOperationWriteMix);
    EXPECT_EQ(diagnostic("outputStream"), 5);
    EXPECT_EQ(diagnostic("outputTimeFlags"), 3);
    EXPECT_EQ(p.call().DoIOOperation(p.driver, 4, 5, 3, kCVXOperationReadInput, 64, &cycle,
                                     buffer.data(), nullptr),
              kCVXUnsupportedOperation);
    EXPECT_EQ(p.call().DoIOOperation(p.driver, 2, 3, 3, kCVXOperationProcessOutput, 64, &cycle,
                                     buffer.data(), nullptr),
              kCVXUnsupportedOperation);
    // Stream 5 belongs to the feed, so a valid device with the other device's stream is an
    // unsupported operation. The next call names object 3, which is a stream and not a device, and
    // gets kCVXBadObject instead.
    EXPECT_EQ(p.call().DoIOOperation(p.driver, 2, 5, 3, kCVXOperationReadInput, 64, &cycle,
                                     buffer.data(), nullptr),
              kCVXUnsupportedOperation);
    EXPECT_EQ(p.call().DoIOOperation(p.driver, 3, 3, 3, kCVXOperationReadInput, 64, &cycle,
                                     buffer.data(), nullptr),
              kCVXBadObject);
    EXPECT_EQ(p.call().DoIOOperation(p.driver, 2, 3, 3, kCVXOperationReadInput, 64, nullptr,
                                     buffer.data(), nullptr),
              kCVXBadObject);
    EXPECT_EQ(buffer, std::vector<float>(64, 0.5f));

    // The 9 is neither of the two possible answers, so a call that leaves its output unwritten
    // fails the checks below.
    std::uint8_t willDo = 9, inPlace = 9;
    const struct {
        CVXObjectID device;
        std::uint32_t operation;
        std::uint8_t willDo;
    } cases[] = {
        {4, kCVXOperationWriteMix, 1},  {4, kCVXOperationProcessOutput, 1},
        {4, kCVXOperationReadInput, 0}, {2, kCVXOperationReadInput, 1},
        {2, kCVXOperationWriteMix, 0},  {2, kCVXOperationProcessOutput, 0},
    };
    for (const auto& c : cases) {
        // The call succeeds for a refused operation too; the refusal is the 0 in willDo, while
        // inPlace is 1 either way.
        EXPECT_EQ(
            p.call().WillDoIOOperation(p.driver, c.device, 21, c.operation, &willDo, &inPlace), 0);
        EXPECT_EQ(willDo, c.willDo);
        EXPECT_EQ(inPlace, 1);
    }
    EXPECT_EQ(diagnostic("willClientID"), 21);
    EXPECT_EQ(
        p.call().WillDoIOOperation(p.driver, 2, 21, kCVXOperationReadInput, nullptr, &inPlace),
        kCVXBadObject);
    // The microphone accepts the begin call even with a null cycle, but a stream's ID in place of
    // a device gives kCVXBadObject.
    EXPECT_EQ(p.call().BeginIOOperation(p.driver, 2, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(p.call().EndIOOperation(p.driver, 5, 0, 0, 0, nullptr), kCVXBadObject);
}

TEST(MicrophoneIO, RunningCountsFollowStartAndStop) {
    const Plugin& p = plugin();
    const CVXPropertyAddress running = address(kCVXPropertyIsRunning);
    auto isRunning = [&](CVXObjectID device) {
        std::uint32_t value = 9, size = 0;
        EXPECT_EQ(
            p.call().GetPropertyData(p.driver, device, 0, &running, 0, nullptr, 4, &size, &value),
            0);
        return value;
    };
    // A stop without a matching start is refused, so both devices must be idle here. A test that
    // left either one running would make these two lines fail.
    EXPECT_EQ(p.call().StopIO(p.driver, 2, 1), kCVXIllegalOperation);
    EXPECT_EQ(p.call().StopIO(p.driver, 4, 1), kCVXIllegalOperation);
    EXPECT_EQ(p.call().StartIO(p.driver, 2, 31), 0);
    EXPECT_EQ(p.call().StartIO(p.driver, 2, 32), 0);
    EXPECT_EQ(diagnostic("startClientID"), 32);
    EXPECT_EQ(diagnostic("startDevice"), 2);
    EXPECT_EQ(isRunning(2), 1u);
    EXPECT_EQ(isRunning(4), 0u);
    // Two clients started the microphone, so the first stop leaves it running and the second ends
    // it. The feed's state is separate and stays 0 throughout.
    EXPECT_EQ(p.call().StopIO(p.driver, 2, 31), 0);
    EXPECT_EQ(isRunning(2), 1u);
    EXPECT_EQ(p.call().StopIO(p.driver, 2, 32), 0);
    EXPECT_EQ(isRunning(2), 0u);
    EXPECT_EQ(p.call().StopIO(p.driver, 2, 32), kCVXIllegalOperation);
    EXPECT_EQ(p.call().StartIO(p.driver, 3, 32), kCVXBadObject);
}

TEST(MicrophoneIO, StoppingTheFeedRetiresTheProducer) {
    Producer producer(18);
    const Plugin& p = plugin();
    const double at = freshPosition();
    ASSERT_EQ(writeFeed(producer.clientID(), at, ramp(16, 0.4f, 0.0f)), 0);
    // This stop succeeds because the feed is already running for the producer. It ends the
    // production by itself, with no stop control sent, and the written sound goes with it.
    ASSERT_EQ(p.call().StopIO(p.driver, 4, producer.clientID()), 0);
    EXPECT_EQ(diagnostic("producerActive"), 0);
    EXPECT_TRUE(allZero(readMicrophone(at, 16)));
    ASSERT_EQ(p.call().StartIO(p.driver, 4, producer.clientID()), 0);  // for the destructor
}

// A producer's stop lets a running microphone read the sound already written before the
// producer goes; a microphone that runs but reads nothing holds the stop only a bounded time.
TEST(MicrophoneIO, AProducersStopLetsTheRunningMicrophoneReadWhatWasWritten) {
    const Plugin& p = plugin();
    // The microphone has to run for the producer's stop to wait for it. The matching StopIO at the
    // end of the test brings the device back to idle for the tests that follow.
    ASSERT_EQ(p.call().StartIO(p.driver, kCVXObjectMicrophone, 41), 0);
    {
        Producer producer(19, 3);
        const double at = freshPosition();
        const std::vector<float> written = ramp(2048, 0.1f, 0.0001f);
        ASSERT_EQ(writeFeed(producer.clientID(), at, written), 0);
        EXPECT_EQ(readMicrophone(at, 512),
                  std::vector<float>(written.begin(), written.begin() + 512));
        // The stop blocks while unread sound remains, so it runs on a thread of its own and this
        // one can go on reading. The lambda refers to the local producer, so get() must return
        // before the block ends.
        std::future<CVXStatus> stopped = std::async(std::launch::async, [&] {
            return setControl(producer.pid(), controlValue("stop", 3));
        });
        // A stop that does not wait retires the producer within this time; this one waits for
        // the reads below (up to its limit of a second).
        EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
        // Read while the stop waits: the rest of the sound, not silence.
        for (std::size_t offset = 512; offset < written.size(); offset += 512)
            EXPECT_EQ(readMicrophone(at + double(offset), 512),
                      std::vector<float>(written.begin() + std::ptrdiff_t(offset),
                                         written.begin() + std::ptrdiff_t(offset + 512)))
                << "from frame " << offset;
        // The three reads at 512, 1024 and 1536 took the last of the 2048 frames, which lets the
        // stop finish. From then on the same frames read as silence.
        EXPECT_EQ(stopped.get(), 0);
        EXPECT_EQ(diagnostic("producerActive"), 0);
        EXPECT_TRUE(allZero(readMicrophone(at, 512)));
    }
    {
        Producer producer(20, 4);
        const double at = freshPosition();
        ASSERT_EQ(writeFeed(producer.clientID(), at, ramp(512, 0.2f, 0.0f)), 0);
        // Nothing reads: the stop ends within its limit, and the sound is gone with it.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(setControl(producer.pid(), controlValue("stop", 4)), 0);
        // Five seconds is well above the limit of one second, so a slow machine does not fail the
        // test, while a stop that waits for a read would hang here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(diagnostic("producerActive"), 0);
        EXPECT_TRUE(allZero(readMicrophone(at, 512)));
    }
    EXPECT_EQ(p.call().StopIO(p.driver, kCVXObjectMicrophone, 41), 0);
}

TEST(MicrophoneClock, ZeroTimeStampsFallOnPeriodsOf512Frames) {
    const Plugin& p = plugin();
    // At 48000 frames a second a period of 512 lasts 10,666,666.67 ticks, so 10,666,666 is still
    // frame 511 and gives sample time 0. An hour is 172,800,000 frames, exactly 337,500 periods.
    // The last value lies before the hour, so the answer must follow from the current host time
    // alone and not from the previous call.
    for (const std::uint64_t elapsed :
         {std::uint64_t{0}, std::uint64_t{10'000'000}, std::uint64_t{10'666'666},
          std::uint64_t{3'600'000'000'000}, std::uint64_t{123'456'789'012}}) {
        manualHostTime = firstAnchor + elapsed;
        double sampleTime = -1;
        std::uint64_t hostTime = 0, seed = 0;
        ASSERT_EQ(p.call().GetZeroTimeStamp(p.driver, 4, 0, &sampleTime, &hostTime, &seed), 0);
        const auto frames = static_cast<std::uint64_t>(double(elapsed) / ticksPerFrame);
        EXPECT_EQ(sampleTime, double(frames / 512 * 512)) << elapsed;
        EXPECT_EQ(std::fmod(sampleTime, 512.0), 0.0);
        EXPECT_EQ(hostTime, firstAnchor + static_cast<std::uint64_t>(sampleTime * ticksPerFrame));
        // The stamp belongs to the start of the current period, so it may equal the present host
        // time but must not lie after it.
        EXPECT_LE(hostTime, manualHostTime.load());
        EXPECT_EQ(seed, 1u);
    }
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    EXPECT_EQ(p.call().GetZeroTimeStamp(p.driver, 2, 0, &sampleTime, &hostTime, nullptr),
              kCVXBadObject);
    EXPECT_EQ(p.call().GetZeroTimeStamp(p.driver, 1, 0, &sampleTime, &hostTime, &hostTime),
              kCVXBadObject);
}

// Frame numbers encoded in the samples: exact in a float, and different for frames one ring
// lap apart.
float frameSample(std::uint64_t frame) {
    // Masking to 20 bits and adding 1 gives 1 to 1,048,576, so the sample lies above 0 and at most
    // at 0.5: it cannot be taken for silence and is not clamped. The values repeat after 1,048,576
    // frames, more than the 2000 * 512 = 1,024,000 the test below writes.
    return float((frame & 0xFFFFF) + 1) / float(1 << 21);
}

TEST(MicrophoneRingConcurrency, AReaderSeesOnlySilenceOrTheSampleOfThatFrame) {
    Producer first(19, 1);
    Producer second(20, 0);  // takes over below, when the first stops
    const Plugin& p = plugin();
    const std::uint64_t start = static_cast<std::uint64_t>(freshPosition());
    constexpr std::uint64_t chunk = 512;
    constexpr int chunks = 2000;
    std::atomic<std::uint64_t> writtenUpTo{start};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<std::uint64_t> heard{0};
    std::atomic<std::uint64_t> readerPasses{0};

    std::thread reader([&] {
        std::vector<float> buffer(chunk);
        const CVXDriverRef driver = p.driver;
        while (!done.load()) {
            const std::uint64_t upTo = writtenUpTo.load();
            // The read starts half a chunk before the end of the written frames, so its first half
            // is already written and its second half may be written at that very moment. Until the
            // first chunk is announced it starts at the first frame.
            const std::uint64_t at = upTo > start + chunk / 2 ? upTo - chunk / 2 : start;
            CVXIOCycleInfo cycle = cycleAt(double(at), 0);
            (*driver)->DoIOOperation(driver, 2, 3, 1, kCVXOperationReadInput, chunk, &cycle,
                                     buffer.data(), nullptr);
            for (std::uint64_t index = 0; index < chunk; ++index) {
                if (buffer[index] == 0.0f) continue;
                if (buffer[index] == frameSample(at + index))
                    heard.fetch_add(1);
                else
                    wrong.fetch_add(1);
            }
            readerPasses.fetch_add(1);
        }
    });

    std::vector<float> samples(chunk);
    std::int64_t token = 1;
    bool firstProduces = true;
    for (int index = 0; index < chunks; ++index) {
        const std::uint64_t at = start + index * chunk;
        for (std::uint64_t frame = 0; frame < chunk; ++frame)
            samples[frame] = frameSample(at + frame);
        writeFeed(firstProduces ? first.clientID() : second.clientID(), double(at), samples);
        // The new end is stored after the write returns, so the reader's position is derived from
        // frames that have already been handed to the plug-in.
        writtenUpTo.store(at + chunk);
        if (index % 50 == 49) {
            // The reader reads while every producer of this test writes, whatever the load.
            const std::uint64_t passes = readerPasses.load();
            // The pass under way when the count was taken may have begun long before, so two more
            // are awaited; the second one lies wholly after that moment.
            while (readerPasses.load() < passes + 2)
                std::this_thread::yield();
            // Hand production to the other client, or restart with a new token.
            Producer& from = firstProduces ? first : second;
            Producer& to = firstProduces ? second : first;
            // Chunk 49 hands production over, chunk 99 restarts the same client, and so on in
            // turn. A stop carries the current token and a start the next one: first stops with 1,
            // second starts with 2 and restarts with 3, then stops with 3 before first starts with
            // 4.
            if (index % 100 == 49) {
                EXPECT_EQ(setControl(from.pid(), controlValue("stop", token)), 0);
                ++token;
                EXPECT_EQ(setControl(to.pid(), controlValue("start", token)), 0);
                firstProduces = !firstProduces;
            } else {
                ++token;
                EXPECT_EQ(setControl(from.pid(), controlValue("start", token)), 0);
            }
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    // The check above must have looked at real samples, not only at silence.
    EXPECT_GT(heard.load(), 0u);
}

}  // namespace
}  // namespace corvane::microphone::plugin_test
