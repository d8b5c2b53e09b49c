// The audio host end to end: a private PipeWire, the host, real feed clients (python3, another
// user through setpriv, this test itself, the feeder tool) and recordings made with pw-record
// and measured with sox.
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "audio_host_support.hpp"
#include "corvane/microphone/driver.h"
#include "corvane/microphone/wave.hpp"
#include "corvane/platform/local_ipc.hpp"

namespace corvane::microphone::host_test {
namespace {

using Json = nlohmann::json;

// Resolves to the binary of this running test. Passed to AudioStack as the allowed producer, it
// lets connections made by the test process itself start producing.
std::filesystem::path testProgram() {
    return std::filesystem::read_symlink("/proc/self/exe");
}
// The same path names the allowed producer of the end-to-end stack and the program that
// playAndRecord() runs, so the two match.
std::filesystem::path feederProgram() {
    return programs::installPrefix() / programs::helpersFolder / "corvane-microphone-feeder";
}

// Sends one frame with `payload`.
void sendPayload(int socket, const std::string& payload) {
    const SecureBuffer frame = local_ipc::encodeFrame(
        ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that would end the test program. A failure here returns only from this helper, not
    // from the test that called it.
    ASSERT_EQ(::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
}

// The next reply on `socket` (events skipped), with a descriptor sent along in `descriptor`;
// nullopt when the host closed the connection.
std::optional<Json> nextReply(int socket, int* descriptor = nullptr) {
    // The decoder lives for one call, so bytes read past the returned reply are dropped with it.
    // Callers therefore send one request and take its reply before sending the next.
    local_ipc::FrameDecoder decoder;
    while (true) {
        // One read may bring several frames or only part of one, so all complete frames are used
        // up before the socket is read again.
        while (std::optional<SecureBuffer> payload = decoder.next()) {
            Json reply = Json::parse(
                std::string(reinterpret_cast<const char*>(payload->data()), payload->size()));
            if (reply.contains("status")) return reply;
        }
        std::uint8_t buffer[8192];
        iovec part{buffer, sizeof buffer};
        // Room for the control message of exactly one descriptor, aligned as the cmsghdr that is
        // read from it.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The received descriptor is marked close-on-exec, so a pw-record started afterwards does
        // not inherit it.
        const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        // Zero means an orderly close and a negative value an error such as a reset; both count as
        // a closed connection.
        if (got <= 0) return std::nullopt;
        // Without a control message `descriptor` keeps its value, so a caller that sets it to -1
        // beforehand can tell that nothing was sent along.
        if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && descriptor)
            std::memcpy(descriptor, CMSG_DATA(header), sizeof(int));
        decoder.feed(ByteView(buffer, static_cast<std::size_t>(got)));
    }
}

std::optional<Json> ask(int socket, const Json& request, int* descriptor = nullptr) {
    sendPayload(socket, request.dump());
    return nextReply(socket, descriptor);
}

// The samples of a recording, once pw-record has closed it.
std::vector<float> readRecording(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(input)),
                            std::istreambuf_iterator<char>());
    return readWave(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// First and one past the last sample that is not silent.
std::pair<std::size_t, std::size_t> soundSpan(const std::vector<float>& samples) {
    // {0, 0, 0.25, 0, 0.25, 0} gives {2, 5}: silence inside the sound counts as part of it. A
    // recording of n silent samples gives {n, n}, so first == end means that nothing was heard.
    std::size_t first = 0, end = samples.size();
    while (first < end && samples[first] == 0.0f)
        ++first;
    while (end > first && samples[end - 1] == 0.0f)
        --end;
    return {first, end};
}

// A value stays -1 when sox printed no matching line. Neither measurement can be negative, so a
// failed sox run cannot pass for a result, not even for the expected silence of 0.
struct SoxStatistics {
    double rms = -1;
    double frequency = -1;
};

// sox's "stat" of `frames` frames of `file` from frame `first`.
SoxStatistics soxStatistics(const AudioStack& stack, const std::filesystem::path& file,
                            std::size_t first, std::size_t frames) {
    // The suffix "s" makes trim count samples instead of seconds; the files measured here have one
    // channel, so a sample is a frame. The "-n" output discards the audio, and stat writes its
    // figures to the error output, which is why that is searched below.
    const process::RunResult result =
        stack.run({"sox", file.string(), "-n", "trim", std::to_string(first) + "s",
                   std::to_string(frames) + "s", "stat"});
    SoxStatistics statistics;
    std::smatch match;
    if (std::regex_search(result.errorOutput, match, std::regex(R"(RMS\s+amplitude:\s+([0-9.]+))")))
        statistics.rms = std::stod(match[1]);
    if (std::regex_search(result.errorOutput, match,
                          std::regex(R"(Rough\s+frequency:\s+([0-9]+))")))
        statistics.frequency = std::stod(match[1]);
    return statistics;
}

// The real-time priority of the recorder's main thread.
constexpr int recorderPriority = 10;

// A pw-record of the microphone into `file`, ended by stop().
class Recording {
  public:
    Recording(const AudioStack& stack, std::filesystem::path file)
        : file_(std::move(file)),
          recorder_(stack.start({"pw-record", "--target", microphoneNode, "--rate", "48000",
                                 "--channels", "1", "--format", "f32", file_.string()})) {
        // pw-record takes each period on its main thread, not on its real-time one: where the
        // system allows it, that thread runs in real time too, as a recording application's
        // audio thread would, so that a busy machine does not make it drop periods the
        // microphone delivered. Elsewhere it records as any other program.
        sched_param parameters{};
        parameters.sched_priority = recorderPriority;
        ::sched_setscheduler(recorder_.pid(), SCHED_FIFO, &parameters);
    }
    // Bytes written so far.
    std::uintmax_t size() const {
        // pw-record may not have created the file yet; that counts as zero bytes, so
        // recordFurther() can be called right after the start.
        std::error_code error;
        const std::uintmax_t bytes = std::filesystem::file_size(file_, error);
        return error ? 0 : bytes;
    }
    // Waits until `seconds` more of audio are recorded.
    bool recordFurther(double seconds) {
        // The target is counted from the present size at four bytes a sample: 0.2 seconds are 0.2
        // * 48000 * 4 = 38400 bytes. On a new file the wave header is part of that count.
        const std::uintmax_t target = size() + std::uintmax_t(seconds * 48000 * sizeof(float));
        return waitFor([&] { return size() >= target; });
    }
    std::vector<float> stop() {
        // The recorder has to end before the file is read, since the samples are taken from the
        // finished file.
        recorder_.terminate(std::chrono::milliseconds(5000));
        return readRecording(file_);
    }
    const std::filesystem::path& file() const { return file_; }

  private:
    // Declared before recorder_ because members are initialised in this order and the recorder's
    // command line reads file_.
    std::filesystem::path file_;
    process::Child recorder_;
};

// One stack serves all tests of the suite, so a test must leave the host running and the socket's
// permissions as it found them. The allowed producer is this test program: its own connections may
// produce, other programs may not.
class AudioHostFeedSocket : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { stack = new AudioStack(testProgram()); }
    static void TearDownTestSuite() {
        delete stack;
        stack = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running, so the bodies can use the
        // host without checking for it.
        if (!stack->ready()) GTEST_FAIL() << "the private PipeWire or the audio host did not start";
    }
    static AudioStack* stack;
};
AudioStack* AudioHostFeedSocket::stack = nullptr;

// Python runs as the same user but is not the allowed program. It gets the diagnostics and status
// 0 for startIO; only the control request is turned down with kCVXPermissions.
TEST_F(AudioHostFeedSocket, APythonClientReadsTheDiagnosticsAndCannotProduce) {
    // The script speaks the protocol without the project's code: a four-byte big-endian length,
    // then JSON. MSG_WAITALL makes each recv wait for the full count, and messages without
    // "status" are skipped as in nextReply().
    const char* script = R"(
import json, socket, struct, sys
connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.connect(sys.argv[1])
def ask(request):
    body = json.dumps(request).encode()
    connection.sendall(struct.pack(">I", len(body)) + body)
    while True:
        size = struct.unpack(">I", connection.recv(4, socket.MSG_WAITALL))[0]
        reply = json.loads(connection.recv(size, socket.MSG_WAITALL))
        if "status" in reply:
            return reply
print(json.dumps(list(ask({"request": "diagnostics"})["diagnostics"].keys())))
print(ask({"request": "startIO"})["status"])
print(ask({"request": "control", "command": "start", "token": 5})["status"])
)";
    const process::RunResult result =
        stack->run({"/usr/bin/python3", "-c", script, stack->feedSocket().string()});
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    std::istringstream lines(result.output);
    std::string keys, started, control;
    std::getline(lines, keys);
    std::getline(lines, started);
    std::getline(lines, control);
    // Both sides are arrays, so the order of the names counts as well: Python keeps the keys in
    // the order in which the reply lists them.
    const Json expected = {
        "version",          "producerCallbacks",  "inputCallbacks",  "rejectedProducer",
        "identityStatus",   "producerActive",     "processID",       "processInfoBytes",
        "processInfoErrno", "identityStage",      "clientID",        "clientDevice",
        "startClientID",    "startDevice",        "inputIOClientID", "producerIOClientID",
        "outputOperations", "invalidOutputTimes", "outputOperation", "outputStream",
        "outputTimeFlags",  "requesterPID",       "setterPID",       "ownerPID",
        "controlVersion",   "willClientID",       "controlMatches"};
    EXPECT_EQ(Json::parse(keys), expected);
    EXPECT_EQ(started, "0");
    EXPECT_EQ(control, std::to_string(kCVXPermissions));
}

TEST_F(AudioHostFeedSocket, APeerOfAnotherUserIsRefused) {
    // Let the other user reach the socket, so that only the host's peer check stands between.
    const std::filesystem::path run = stack->root() / "run";
    ::chmod(stack->root().c_str(), 0755);
    ::chmod(run.c_str(), 0755);
    ::chmod((run / "corvane").c_str(), 0755);
    ::chmod(stack->feedSocket().c_str(), 0666);
    // The connect stands outside the try, so a socket that cannot be reached fails the script
    // instead of looking like a refusal. After it, a close without data and a reset both print 0.
    const char* script = R"(
import socket, struct, sys
connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.connect(sys.argv[1])
body = b'{"request": "diagnostics"}'
try:
    connection.sendall(struct.pack(">I", len(body)) + body)
    print(len(connection.recv(4096)))
except OSError:
    print(0)
)";
    // Clearing the groups takes away any access the other user would have through them. Where the
    // test may not change its user, setpriv fails and the status check below reports it.
    const process::RunResult result =
        stack->run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    "/usr/bin/python3", "-c", script, stack->feedSocket().string()});
    ::chmod(stack->feedSocket().c_str(), 0600);
    ::chmod((run / "corvane").c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    // The permissions are put back before this check, because a failed assertion leaves the test
    // at once and the next tests share the same socket.
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    EXPECT_EQ(result.output, "0\n");  // closed without a byte
    // An empty result means that the host is still running after it refused the peer.
    EXPECT_FALSE(stack->host().tryWait());
}

TEST_F(AudioHostFeedSocket, AFrameAboveFourKibibytesClosesTheConnection) {
    const std::string head = R"({"request": "diagnostics", "padding": ")";
    // The largest payload accepted and the first one refused. Each size gets its own connection,
    // since the host closes the second one.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        const int socket = stack->connect();
        ASSERT_GE(socket, 0);
        // The padding fills the payload to exactly `size`: the head has 39 characters and the
        // closing quote and brace two, so 4096 takes 4055 times 'x'. The limit applies to this
        // payload, without the length in front of it.
        const std::string payload = head + std::string(size - head.size() - 2, 'x') + "\"}";
        ASSERT_EQ(payload.size(), size);
        sendPayload(socket, payload);
        const std::optional<Json> reply = nextReply(socket);
        if (size == 4096) {
            ASSERT_TRUE(reply);
            EXPECT_EQ((*reply)["diagnostics"].size(), 27u);
            // Several requests on one connection.
            EXPECT_TRUE(ask(socket, {{"request", "diagnostics"}}));
        } else {
            EXPECT_FALSE(reply);
        }
        ::close(socket);
    }
    EXPECT_FALSE(stack->host().tryWait());
}

TEST_F(AudioHostFeedSocket, AWildRingIndexGivesSilenceAndTheHostRunsOn) {
    const int socket = stack->connect();
    ASSERT_GE(socket, 0);
    // Stays -1 unless the reply carries a descriptor, which the check below relies on.
    int ringFile = -1;
    ASSERT_EQ((*ask(socket, {{"request", "ring"}}, &ringFile))["status"], 0);
    ASSERT_GE(ringFile, 0);
    // The ring's size is sealed.
    EXPECT_NE(::ftruncate(ringFile, feedRingBytes * 2), 0);
    void* ring = ::mmap(nullptr, feedRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ringFile, 0);
    ::close(ringFile);
    ASSERT_NE(ring, MAP_FAILED);
    // The mapping begins with the header that holds the two indices; the samples follow from
    // feedRingHeaderBytes on.
    auto* header = static_cast<FeedRingHeader*>(ring);
    auto* slots = reinterpret_cast<float*>(static_cast<char*>(ring) + feedRingHeaderBytes);

    // The recorder runs before anything is produced, so the start of the sound is caught after
    // some silence.
    Recording recording(*stack, stack->root() / "wild.wav");
    ASSERT_TRUE(recording.recordFurther(0.2));
    ASSERT_EQ((*ask(socket, {{"request", "startIO"}}))["status"], 0);
    ASSERT_EQ(
        (*ask(socket, {{"request", "control"}, {"command", "start"}, {"token", 1}}))["status"], 0);
    // A third of a second of a constant level, taken by the host …
    for (std::uint32_t index = 0; index < feedRingFrames; ++index)
        slots[index] = 0.25f;
    // Stored only after the slots are filled, so the host cannot see the new index before the
    // samples. The index counts frames written and is not a slot position: a full ring is
    // feedRingFrames, not 0.
    header->written.store(feedRingFrames);
    ASSERT_TRUE(waitFor([&] { return header->read.load() == feedRingFrames; }));
    // … then an index far beyond the ring.
    header->written.store(std::uint64_t{1} << 40);
    // A full second, 48000 frames, is recorded after the wild index, while the check below asks
    // for 24000 of silence. The rest leaves room for sound still on its way to the recorder.
    ASSERT_TRUE(recording.recordFurther(1.0));
    const std::optional<Json> diagnostics = ask(socket, {{"request", "diagnostics"}});
    ASSERT_TRUE(diagnostics);
    // The wild index silences the output but does not end the producer's session.
    EXPECT_EQ((*diagnostics)["diagnostics"]["producerActive"], 1);
    const std::vector<float> samples = recording.stop();
    const auto [first, end] = soundSpan(samples);
    ASSERT_LT(first, end) << "the valid part was not heard";
    // A little way into the sound, clear of its edge. The exact comparison requires the level to
    // arrive unscaled.
    EXPECT_EQ(samples[first + 100], 0.25f);
    // The sound may not last longer than the one ring of frames that was validly written; old
    // slots played again would stretch it.
    EXPECT_LE(end - first, std::size_t{feedRingFrames});
    EXPECT_GE(samples.size() - end, std::size_t{24000});  // silence since the wild index
    EXPECT_FALSE(stack->host().tryWait());
    ::munmap(ring, feedRingBytes);
    ::close(socket);
}

// Needs no fixture: the host is started directly, with an empty runtime folder in which it finds
// no PipeWire socket.
TEST(AudioHostWithoutPipeWire, ExitsWithStatusOne) {
    const std::filesystem::path runtime = std::filesystem::temp_directory_path() /
                                          ("corvane-no-pipewire-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::vector<std::string> environment = process::currentEnvironment();
    // With this variable left in place, the host could still reach a PipeWire outside the empty
    // folder.
    std::erase_if(environment,
                  [](const std::string& entry) { return entry.starts_with("PIPEWIRE_REMOTE="); });
    environment =
        process::withVariables(std::move(environment), {"XDG_RUNTIME_DIR=" + runtime.string()});
    process::RunOptions options;
    options.environment = environment;
    const process::RunResult result =
        process::run({programs::programPath(programs::Program::audioHost).string()}, options);
    EXPECT_EQ(result.status.exitCode, 1) << result.errorOutput;
    EXPECT_NE(result.errorOutput.find("PipeWire"), std::string::npos);
    // A host that gives up must not leave a feed socket behind for clients to find.
    EXPECT_FALSE(std::filesystem::exists(runtime / "corvane" / feedSocketName));
    std::filesystem::remove_all(runtime);
}

// This suite has a stack of its own because the allowed producer differs: here it is the feeder
// tool and not the test program. Its tests share the host, so they play and record one after the
// other.
class AudioHostEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { stack = new AudioStack(feederProgram()); }
    static void TearDownTestSuite() {
        delete stack;
        stack = nullptr;
    }
    void SetUp() override {
        if (!stack->ready()) GTEST_FAIL() << "the private PipeWire or the audio host did not start";
    }
    // Plays `file` with the feeder while recording; the recording goes on for a second after.
    std::vector<float> playAndRecord(const std::filesystem::path& file, const std::string& name) {
        Recording recording(*stack, stack->root() / name);
        // Waiting for the first audio makes sure that recording is under way before the feeder
        // plays. The checks are EXPECT ones because ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(recording.recordFurther(0.2));
        const process::RunResult fed = stack->run({feederProgram().string(), file.string()});
        EXPECT_TRUE(fed.status.succeeded()) << fed.errorOutput;
        // The tests look at up to a second of silence after the sound; 1.2 seconds are 57600
        // frames, which leaves 9600 to spare for sound that arrives late.
        EXPECT_TRUE(recording.recordFurther(1.2));
        // Kept for soxStatistics(), which measures the file itself; the file stays until the stack
        // removes its folder.
        recordingFile = recording.file();
        return recording.stop();
    }
    static AudioStack* stack;
    std::filesystem::path recordingFile;
};
AudioStack* AudioHostEndToEnd::stack = nullptr;

TEST_F(AudioHostEndToEnd, TheMicrophoneIsAnAudioSourceAndTheFeedNoNode) {
    const std::string nodes = stack->nodeListing();
    EXPECT_NE(nodes.find("node.description = \"Corvane Microphone\""), std::string::npos) << nodes;
    EXPECT_NE(nodes.find("media.class = \"Audio/Source\""), std::string::npos);
    // The search is case-sensitive, so both spellings are tried. It covers the whole listing, so
    // no node may carry the word in any property.
    EXPECT_EQ(nodes.find("Feed"), std::string::npos);
    EXPECT_EQ(nodes.find("feed"), std::string::npos);
}

TEST_F(AudioHostEndToEnd, ASinePlayedIntoTheFeedComesOutOfTheMicrophone) {
    const std::filesystem::path sine = stack->root() / "sine.wav";
    ASSERT_TRUE(stack
                    ->run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", sine.string(),
                           "synth", "3", "sine", "1000", "vol", "0.5"})
                    .status.succeeded());
    const std::vector<float> samples = playAndRecord(sine, "sine-recorded.wav");
    const auto [first, end] = soundSpan(samples);
    // More than two seconds of sound guarantee that the one-second window around the middle lies
    // within it.
    ASSERT_GT(end - first, std::size_t{48000 * 2});
    const std::size_t middle = (first + end) / 2;
    // For a span of 144000 frames the window runs from first + 48000 to first + 96000, well away
    // from the start and the end of the tone.
    const SoxStatistics statistics = soxStatistics(*stack, recordingFile, middle - 24000, 48000);
    // A sine with a peak of 0.5 has an RMS of 0.5 / √2, about 0.354. The tolerance of two percent
    // is about 0.007, so a changed volume would show.
    EXPECT_NEAR(statistics.rms, 0.354, 0.354 * 0.02);
    EXPECT_NEAR(statistics.frequency, 1000, 10);
    // Three seconds are 144000 frames, and 2400 frames allow 50 milliseconds of difference. Lost
    // periods shorten the span and gaps filled with silence lengthen it.
    EXPECT_NEAR(double(end - first), 3 * 48000.0, 2400);
    // After the feeder's stop, a second of silence.
    ASSERT_GE(samples.size() - end, std::size_t{48000});
    // Exactly zero: even faint noise after the stop fails, and so does a missing figure, which
    // would be -1.
    EXPECT_EQ(soxStatistics(*stack, recordingFile, end, 48000).rms, 0.0);
}

TEST_F(AudioHostEndToEnd, SpeechComesBackWithItsLength) {
    const std::filesystem::path spoken = stack->root() / "spoken.wav";
    const std::filesystem::path speech = stack->root() / "speech.wav";
    ASSERT_TRUE(stack
                    ->run({"espeak-ng", "-w", spoken.string(),
                           "The phone's microphone reaches the desktop."})
                    .status.succeeded());
    // Brings the speech to the rate and the single channel of the recording, so that frame counts
    // of the two files can be compared directly.
    ASSERT_TRUE(
        stack->run({"sox", spoken.string(), "-r", "48000", "-c", "1", "-b", "16", speech.string()})
            .status.succeeded());
    // The expected length is measured on the converted file that is played, with the same trimming
    // of silence at both ends as for the recording.
    const std::vector<float> original = readRecording(speech);
    const auto [originalFirst, originalEnd] = soundSpan(original);
    const std::vector<float> samples = playAndRecord(speech, "speech-recorded.wav");
    const auto [first, end] = soundSpan(samples);
    ASSERT_LT(first, end);
    // Only the length is compared, not the content: 48000 * 0.05 allows 2400 frames, or 50
    // milliseconds, either way.
    EXPECT_NEAR(double(end - first), double(originalEnd - originalFirst), 48000 * 0.05);
}

}  // namespace
}  // namespace corvane::microphone::host_test
