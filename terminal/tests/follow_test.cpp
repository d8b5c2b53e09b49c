/*
 * Exercises follow records from single bytes up to whole batches: framing, compression, size
 * limits, byte accounting and merging. A frame is one flag byte and then a binary property list,
 * plain under 0x00 or compressed under 0x01. Some frames come from encode and others are put
 * together by hand, so that decode also meets bytes no record would produce. Two kinds of refusal
 * are kept apart: a TerminalFailure of kind invalid for a bad frame or stream, and
 * plist::DecodeError for a body that cannot be read as a record. The helpers use fixed values, so
 * two equal calls give equal records and whole records can be compared.
 */
#include "corvane/terminal/follow.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvane/platform/lzfse.hpp"
#include "corvane/platform/plist.hpp"
#include "corvane/platform/plist_records.hpp"
#include "corvane/platform/process.hpp"
#include "shared_plist.hpp"

namespace corvane::terminal {
namespace {

// Both the kind and the exact description must match. Any other exception, or a normal return,
// gives false, so the calling EXPECT_TRUE fails without ending the test.
bool isInvalidFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const TerminalFailure& failure) {
        return failure.kind() == TerminalFailure::Kind::invalid &&
               failure.errorDescription() == "The terminal request is invalid.";
    } catch (...) {
        return false;
    }
    return false;
}

// With a fixed seed the bytes repeat on each run, and the standard fixes the output of mt19937, so
// sizes measured on them stay stable. The cast keeps the low eight bits of each number drawn.
Bytes randomFollowBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

TerminalEvent followOutputEvent(std::uint64_t position, std::optional<std::string> text) {
    TerminalEvent event;
    event.position = position;
    event.kind = TerminalEvent::Kind::output;
    // Without text the event keeps its default data, which the heldBytes test counts as adding
    // nothing beyond the fixed cost of an event.
    if (text) event.data = toBytes(*text);
    return event;
}

TerminalReceipt deliveredReceipt(std::string id) {
    TerminalReceipt receipt;
    receipt.id = std::move(id);
    receipt.state = TerminalReceipt::State::delivered;
    return receipt;
}

// The times end in .5 and .25, which a double holds exactly, so a session read back can be
// compared for equality without a tolerance.
TerminalSession followSession(std::string name) {
    TerminalSession session =
        TerminalSession::make("0E3C5F0A-8D9B-4C5E-9A41-2F6B7C8D9E0F", "phone", std::move(name),
                              TerminalProvider::codex, "/home/user", {80, 24}, {700000000.5});
    session.epoch = "epoch-1";
    session.promptStartedAt = ReferenceDate{700000100.25};
    return session;
}

// A record whose whole content is `count` random bytes of repair working state.
TerminalFollowRecord incompressibleRecord(std::size_t count) {
    // Random bytes do not shrink under compression, which keeps the frame plain and its length
    // predictable. Using seed 7 for every call makes records of the same count equal.
    TerminalFollowRepair repair;
    repair.epoch = "E";
    repair.workingState = randomFollowBytes(count, 7);
    TerminalFollowRecord record;
    record.repair = repair;
    return record;
}

// A record whose plain body is exactly `bodyBytes` long.
TerminalFollowRecord recordWithBody(std::size_t bodyBytes) {
    // Measures the bytes around the random data on a record almost as large as the one wanted,
    // because a property list's length and offset fields widen with size. For 1,048,575 the probe
    // is 1,048,375, and the overhead found there is then taken off the target. `bodyBytes` must be
    // well above 200, or the unsigned subtraction wraps.
    std::size_t probe = bodyBytes - 200;
    std::size_t overhead = plist::encodeRecord(incompressibleRecord(probe)).size() - probe;
    TerminalFollowRecord record = incompressibleRecord(bodyBytes - overhead);
    // Guards the assumption that the overhead is the same at both sizes. It is an EXPECT because
    // the fatal ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(plist::encodeRecord(record).size(), bodyBytes);
    return record;
}

TEST(FollowCodec, EmptyRecordIsAPlainEmptyDictionary) {
    Bytes frame = TerminalFollowCodec::encode(TerminalFollowRecord());
    // Fatal, since the checks below read the flag byte and the eight-byte header: 1 + 8 = 9.
    ASSERT_GT(frame.size(), 9u);
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(asText(ByteView(frame).subspan(1, 8)), "bplist00");
    // Reads the body without the codec, so a mistake that encode and decode shared would still
    // show. Absent fields must leave no key at all.
    plist::Value root = plist::decode(ByteView(frame).subspan(1));
    ASSERT_TRUE(root.isDictionary());
    EXPECT_TRUE(root.asDictionary().empty());
    EXPECT_EQ(TerminalFollowCodec::decode(frame), TerminalFollowRecord());
}

TEST(FollowCodec, EveryFieldRoundTripsAndLargeRecordsGoCompressed) {
    TerminalFollowRecord record;
    record.targetEpoch = "epoch-1";
    // This value does not fit a signed 64-bit integer, so a path that went through one would lose
    // it.
    record.targetPosition = std::numeric_limits<std::uint64_t>::max();
    record.session = followSession("one");
    record.sessions = std::vector{followSession("one"), followSession("two")};
    record.receipts = std::vector{deliveredReceipt("r1")};
    record.source = TerminalTranscriptSource{"conversation", 3, "g", 9, true, false};
    std::vector<TerminalEvent> events;
    // The 200 lines differ only in their number, which gives compression enough repetition to win.
    for (std::uint64_t i = 0; i < 200; ++i)
        events.push_back(
            followOutputEvent(i, "line " + std::to_string(i) + " of the same output\r\n"));
    record.events = events;
    TerminalFollowRepair repair;
    repair.epoch = "epoch-1";
    repair.position = 12;
    repair.workingState = Bytes(100, 0x5A);
    repair.blocks = {{std::numeric_limits<std::uint64_t>::max(), 256}, {1, 3}};
    repair.rowsFrom = 1;
    repair.rowRecords = 1;
    record.repair = repair;
    TerminalFollowRepairRows rows;
    rows.offset = 0;
    TerminalHistoryRow row = TerminalHistoryRow::blank(3, termloom::AttributeColor::ansi256(4));
    row.characters = {{0x400001, "e\xCC\x81"}};
    row.text = "abc";
    rows.rows = {row, row.continuing()};
    record.repairRows = rows;
    record.error = "Something failed.";
    record.errorCode = std::string(TerminalFollowRecord::repairUnavailable);

    Bytes frame = TerminalFollowCodec::encode(record);
    EXPECT_EQ(frame[0], 0x01) << "repeated output compresses";
    // Stricter than comparing two frames: the compressed one, flag included, must be smaller than
    // the plain body without its flag.
    EXPECT_LT(frame.size(), plist::encodeRecord(record).size());
    EXPECT_EQ(TerminalFollowCodec::decode(frame), record);
}

TEST(FollowCodec, ARecordWithACheckpointAlwaysGoesPlain) {
    TerminalFollowRecord record;
    // 4096 zero bytes would compress very well, so a plain frame here shows that the checkpoint
    // decides the form, not the size that could be saved.
    record.checkpoint = TerminalFollowCheckpoint{"e", 1, 4096, 4096, 0, Bytes(4096, 0)};
    Bytes frame = TerminalFollowCodec::encode(record);
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(frame.size(), plist::encodeRecord(record).size() + 1);
    EXPECT_EQ(TerminalFollowCodec::decode(frame), record);

    // A checkpoint dictionary without one of its keys fails the whole decode.
    plist::Value root = plist::toValue(record);
    // A copy, so dropping its last entry leaves `root` as it was. The body is then rebuilt around
    // the shortened dictionary.
    plist::Dictionary checkpoint = root.find("checkpoint")->asDictionary();
    checkpoint.pop_back();
    Bytes frameWithout = {0x00};
    Bytes body = plist::encode(
        plist::Value::dictionary({{"checkpoint", plist::Value::dictionary(checkpoint)}}));
    frameWithout.insert(frameWithout.end(), body.begin(), body.end());
    EXPECT_THROW((void)TerminalFollowCodec::decode(frameWithout), plist::DecodeError);
}

TEST(FollowCodec, FrameSizeLimits) {
    // The limit of 1,048,576 bytes counts the flag, so the largest plain body is one byte less:
    // 1,048,575 + 1.
    TerminalFollowRecord largest = recordWithBody(1'048'575);
    Bytes frame = TerminalFollowCodec::encode(largest);
    ASSERT_EQ(frame.size(), 1'048'576u);
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(TerminalFollowCodec::decode(frame), largest);

    // One more body byte would make a frame of 1,048,577 bytes, and encode refuses to produce it.
    EXPECT_TRUE(isInvalidFailure([] { TerminalFollowCodec::encode(recordWithBody(1'048'576)); }));

    // The same limit applied on the way in: a frame that was just accepted, made one byte longer.
    Bytes tooLong = frame;
    tooLong.push_back(0);
    EXPECT_TRUE(isInvalidFailure([&] { TerminalFollowCodec::decode(tooLong); }));
}

TEST(FollowCodec, RefusedFrames) {
    // A valid body, so that the flag is the one thing wrong with the frames in the loop.
    Bytes body = plist::encodeRecord(TerminalFollowRecord());
    // The counter is an int because an eight-bit one would wrap from 0xFF to 0 and the loop would
    // not end.
    for (int flag = 0x02; flag <= 0xFF; ++flag) {
        Bytes frame = {static_cast<std::uint8_t>(flag)};
        frame.insert(frame.end(), body.begin(), body.end());
        EXPECT_TRUE(isInvalidFailure([&] { TerminalFollowCodec::decode(frame); })) << flag;
    }
    // No flag byte at all, then a compressed flag with no stream behind it: both are bad frames. A
    // plain flag with nothing behind it passes the framing and fails later, as a property list,
    // hence the other exception type.
    EXPECT_TRUE(isInvalidFailure([] { TerminalFollowCodec::decode(Bytes{}); }));
    EXPECT_TRUE(isInvalidFailure([] { TerminalFollowCodec::decode(Bytes{0x01}); }));
    EXPECT_THROW((void)TerminalFollowCodec::decode(Bytes{0x00}), plist::DecodeError);

    // A wrong kind under a known key fails; an unknown key is ignored.
    Bytes wrongKind = {0x00};
    // The text "1" is not converted to the number 1; the kind of the value must match the field.
    Bytes wrongBody =
        plist::encode(plist::Value::dictionary({{"targetPosition", plist::Value::string("1")}}));
    wrongKind.insert(wrongKind.end(), wrongBody.begin(), wrongBody.end());
    EXPECT_THROW((void)TerminalFollowCodec::decode(wrongKind), plist::DecodeError);
    Bytes extra = {0x00};
    Bytes extraBody = plist::encode(plist::Value::dictionary(
        {{"error", plist::Value::string("x")}, {"later", plist::Value::integer(1)}}));
    extra.insert(extra.end(), extraBody.begin(), extraBody.end());
    TerminalFollowRecord expected;
    expected.error = "x";
    EXPECT_EQ(TerminalFollowCodec::decode(extra), expected);
}

TEST(FollowCodec, OneEventSharedByManyReferencesIsRefused) {
    TerminalEvent event = followOutputEvent(1, std::string(1 << 20, 'x'));
    auto frameReferringTo = [&](std::size_t times) {
        // Each element is a mark standing for the one event passed beside the dictionary, so the 1
        // MiB text is not repeated in the body for each reference.
        plist::Array events(times,
                            plist::Value::string(std::string(testing_support::sharedObjectMark)));
        Bytes body = testing_support::propertyListSharing(
            plist::Value::dictionary({{"events", plist::Value::array(std::move(events))}}),
            plist::toValue(event));
        // Framed by hand, since encode starts from a record, and a record would have to hold each
        // event in full.
        Bytes frame = {TerminalFollowCodec::compressedFlag};
        Bytes stream = TerminalCompression::compress(body);
        frame.insert(frame.end(), stream.begin(), stream.end());
        return frame;
    };
    // Sharing as such is allowed: two references decode into two equal events.
    TerminalFollowRecord twice = TerminalFollowCodec::decode(frameReferringTo(2));
    EXPECT_EQ(twice.events, (std::vector<TerminalEvent>{event, event}));

    // 20 GiB if every reference were built: a few kilobytes that must not run the host out of
    // memory.
    Bytes bomb = frameReferringTo(20'000);
    // Far below the frame limit of 1,048,576 bytes, so the refusal that follows must come from
    // what the references would build, not from the length of the frame.
    ASSERT_LT(bomb.size(), 64u << 10);
    EXPECT_THROW((void)TerminalFollowCodec::decode(bomb), plist::DecodeError);
}

TEST(FollowCompression, OutputLimitIsExact) {
    Bytes zeros(16'777'217, 0);
    // The view leaves off the last of the 16,777,217 zeros, giving exactly 16 MiB, the largest
    // output allowed here. Compressing the whole buffer below goes one byte past it.
    Bytes exact = TerminalCompression::compress(ByteView(zeros).first(16'777'216));
    EXPECT_EQ(TerminalCompression::decompress(exact, 16'777'216).size(), 16'777'216u);
    Bytes over = TerminalCompression::compress(zeros);
    EXPECT_TRUE(isInvalidFailure([&] { TerminalCompression::decompress(over, 16'777'216); }));

    // A compressed frame that expands past the decoded limit is refused.
    Bytes frame = {0x01};
    frame.insert(frame.end(), over.begin(), over.end());
    EXPECT_TRUE(isInvalidFailure([&] { TerminalFollowCodec::decode(frame); }));

    // A stream cut short must fail instead of returning the part that could be read. The limit of
    // 1000 is well above the text's length, so it cannot be the cause.
    Bytes truncated =
        TerminalCompression::compress(toBytes("some terminal output, repeated, repeated"));
    truncated.pop_back();
    EXPECT_TRUE(isInvalidFailure([&] { TerminalCompression::decompress(truncated, 1000); }));
    EXPECT_TRUE(isInvalidFailure([] { TerminalCompression::decompress(Bytes{}, 1000); }));
}

TEST(FollowRecord, HeldBytesAndCarriesOnlyOutput) {
    TerminalFollowRecord record;
    EXPECT_EQ(record.heldBytes(), 64);
    EXPECT_TRUE(record.carriesOnlyOutput());
    record.events =
        std::vector{followOutputEvent(1, std::nullopt), followOutputEvent(2, std::nullopt)};
    record.checkpoint = TerminalFollowCheckpoint{"e", 0, 0, 0, 0, Bytes(1000, 1)};
    // 64 for the record, 2 × 32 for the events and 1000 for the checkpoint's bytes make 1128.
    EXPECT_EQ(record.heldBytes(), 1128);
    record.events->push_back(followOutputEvent(3, "hello"));
    EXPECT_EQ(record.heldBytes(), 1128 + 32 + 5);

    TerminalFollowRecord targets;
    targets.targetEpoch = "e";
    targets.targetPosition = 1;
    targets.session = followSession("s");
    // emplace makes a list that is present but empty, which differs from an absent one. Present
    // targets, sessions, receipts and source all still count as output.
    targets.sessions.emplace();
    targets.receipts.emplace();
    targets.source = TerminalTranscriptSource{};
    EXPECT_TRUE(targets.carriesOnlyOutput());
    // Each entry sets a single field, mostly to a default-made value, so it is the presence of the
    // field that counts and not its contents.
    std::vector<std::function<void(TerminalFollowRecord&)>> nonOutput = {
        [](auto& r) { r.checkpoint = TerminalFollowCheckpoint{}; },
        [](auto& r) { r.repair = TerminalFollowRepair{}; },
        [](auto& r) { r.repairRows = TerminalFollowRepairRows{}; },
        [](auto& r) { r.error = ""; },
        [](auto& r) { r.errorCode = std::string(TerminalFollowRecord::versionMismatch); },
    };
    for (const auto& set : nonOutput) {
        // A fresh copy for each pass, so one field set earlier cannot hide that a later one is
        // ignored.
        TerminalFollowRecord r = targets;
        set(r);
        EXPECT_FALSE(r.carriesOnlyOutput());
    }
}

TEST(FollowRecord, CoalescedMergesRunsOfOutput) {
    EXPECT_TRUE(TerminalFollowRecord::coalesced({}).empty());
    TerminalFollowRecord lone;
    lone.error = "x";
    EXPECT_EQ(TerminalFollowRecord::coalesced({lone}), std::vector{lone});

    TerminalFollowRecord a, b, c;
    a.targetEpoch = "e";
    a.targetPosition = 5;
    a.events = std::vector{followOutputEvent(1, "a")};
    a.receipts = std::vector{deliveredReceipt("ra")};
    a.sessions = std::vector{followSession("a")};
    a.session = followSession("a");
    // Present but empty lists behave differently by field: empty events add nothing to the run,
    // while the empty sessions list replaces the one from `a`.
    b.events = std::vector<TerminalEvent>{};
    b.sessions = std::vector<TerminalSession>{};
    b.receipts = std::vector{deliveredReceipt("rb")};
    b.source = TerminalTranscriptSource{"b", 1, "g", 1, false, true};
    c.events = std::vector{followOutputEvent(2, "c"), followOutputEvent(3, std::nullopt)};
    c.receipts = std::vector{deliveredReceipt("rc")};
    c.session = followSession("c");

    std::vector<TerminalFollowRecord> merged = TerminalFollowRecord::coalesced({a, b, c});
    ASSERT_EQ(merged.size(), 1u);
    // Starting from `a` keeps its target, which the merged record must carry unchanged. Events and
    // receipts are joined in input order; for the session, the sessions list and the source, the
    // last record that has one wins.
    TerminalFollowRecord expected = a;
    expected.events = std::vector{followOutputEvent(1, "a"), followOutputEvent(2, "c"),
                                  followOutputEvent(3, std::nullopt)};
    expected.receipts =
        std::vector{deliveredReceipt("ra"), deliveredReceipt("rb"), deliveredReceipt("rc")};
    expected.sessions = std::vector<TerminalSession>{};
    expected.session = followSession("c");
    expected.source = b.source;
    EXPECT_EQ(merged[0], expected);

    // What starts a new output record: a target on the later one, or anything but output on
    // either side.
    TerminalFollowRecord plain;
    plain.events = std::vector{followOutputEvent(9, "p")};
    TerminalFollowRecord targeted = plain;
    targeted.targetPosition = 1;
    TerminalFollowRecord epochOnly;
    epochOnly.targetEpoch = "f";
    TerminalFollowRecord failed;
    failed.error = "x";
    struct Case {
        std::vector<TerminalFollowRecord> input;
        std::size_t outputs;
    };
    // The count includes records that are not output. Order matters: a target on the first record
    // may head a run, so {epochOnly, plain} gives 1, but on a later record it starts a new one, so
    // {plain, epochOnly} gives 2. In the last case each pair of plain records merges around the
    // failed one: 1 + 1 + 1 = 3.
    std::vector<Case> cases = {
        {{plain, targeted}, 2}, {{plain, epochOnly}, 2}, {{failed, plain}, 2},
        {{plain, failed}, 2},   {{epochOnly, plain}, 1}, {{plain, plain, failed, plain, plain}, 3},
    };
    for (const Case& item : cases)
        EXPECT_EQ(TerminalFollowRecord::coalesced(item.input).size(), item.outputs);
    // The failed record keeps its place, so output is not moved across it: the first plain record
    // stays alone and the last two join.
    std::vector<TerminalFollowRecord> ordered =
        TerminalFollowRecord::coalesced({plain, failed, plain, plain});
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[1], failed);
    EXPECT_EQ(ordered[2].events->size(), 2u);
}

TEST(FollowCodec, PythonPlistlibReadsAndWritesTheBody) {
    TerminalFollowRecord record;
    record.session = followSession("py");
    TerminalFollowRepair repair;
    repair.epoch = "e";
    repair.blocks = {{std::numeric_limits<std::uint64_t>::max(), 1}};
    record.repair = repair;
    // The property list alone, without a flag byte, since plistlib knows nothing of the framing.
    Bytes body = plist::encodeRecord(record);

    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    options.input = std::string(asText(body));
    // The script checks that absent fields left no keys, that the largest hash stays unsigned, and
    // that the creation time, 700,000,000.5 seconds after the start of 2001, is the expected date
    // with its half second. It then writes the values back in its own binary encoding.
    process::RunResult result = process::run(
        {"/usr/bin/python3", "-c",
         "import plistlib,sys,datetime\n"
         "v=plistlib.loads(sys.stdin.buffer.read())\n"
         "assert sorted(v)==['repair','session'], sorted(v)\n"
         "assert v['repair']['blocks'][0]['hash']==18446744073709551615\n"
         "assert v['session']['createdAt']==datetime.datetime(2023,3,8,20,26,40,500000), "
         "v['session']['createdAt']\n"
         "assert isinstance(v['repair']['workingState'], bytes)\n"
         "sys.stdout.buffer.write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY))\n"},
        options);
    // A failed Python assert ends the script with a non-zero status, and its traceback is printed
    // here.
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    Bytes written = toBytes(result.output);
    // Reads a list laid out by another writer, so decoding cannot depend on the exact bytes this
    // encoder produces.
    EXPECT_EQ(plist::decodeRecord<TerminalFollowRecord>(written), record);
}

}  // namespace
}  // namespace corvane::terminal
