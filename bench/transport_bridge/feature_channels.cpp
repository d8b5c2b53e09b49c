// The host's feature channels through the bridge, against the library's real host and a phone
// signed in through its client exports, both in this process on 127.0.0.1:
// - follow records pushed by the host and read by the phone's follow channel (1 MiB and 4 KiB
//   records, the sender and the reader running side by side);
// - a terminal command's round trip, the phone's command and the host's receive and complete
//   all through the controller, the same answered by the host's feature service, and the same
//   made with the library's exports directly; the median and the 99th percentile of one round
//   trip are counters;
// - one microphone datagram sent by the phone (one every 20 ms on the audio path).
//
// Each benchmark starts a host of its own and runs a fixed number of iterations, so that a
// receive still outstanding from an earlier one (bound to its host) takes nothing from it.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/feature_service.hpp"
#include "corvane/transport-bridge/response.hpp"
#include "corvane/transport/authentication.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport_bridge;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;

TransportController& bridge() {
    return TransportController::shared();
}

template <class T>
T onController(asio::awaitable<T> operation) {
    return runBlocking(bridge().executor(), std::move(operation));
}

// A phone's P-256 key, signing its sign-in as the phone app does.
class BenchPhoneKey {
  public:
    BenchPhoneKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
        std::uint8_t point[65];
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length);
        publicKey = base64UrlEncode(ByteView(point, length));
        clientID = base64UrlEncode(sha256(ByteView(point, length)));
    }

    std::string sign(ByteView transcript) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::size_t length = 0;
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(context.get(), nullptr, &length, transcript.data(), transcript.size());
        Bytes signature(length);
        EVP_DigestSign(context.get(), signature.data(), &length, transcript.data(),
                       transcript.size());
        signature.resize(length);
        return base64UrlEncode(signature);
    }

    std::string publicKey;
    std::string clientID;

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A nonce carrying the current time, unique through its tail.
std::string freshNonce() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Bytes bytes(32);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (56 - 8 * i));
    const Uuid unique = Uuid::random();
    const std::string text = unique.text();
    for (std::size_t i = 0; i < 16; ++i)
        bytes[8 + i] = static_cast<std::uint8_t>(text[i]);
    return base64UrlEncode(bytes);
}

// A host started through the controller with Terminals on, and a phone paired and signed in to
// it through the library's client exports.
struct PairedPhone {
    PairedPhone() {
        const HostTransportStatus started = onController(bridge().startHost(
            onController(bridge().generateHostIdentity()), 0, std::nullopt, "bench", 0));
        pin = started.publicKeyPin;
        onController(bridge().setTerminalsAvailable(true));
        const std::string token = *onController(bridge().createPairingInvitation()).invitationToken;
        const std::uint64_t attempt =
            *decodeOperation(CorvaneBeginHostAttempt("127.0.0.1",
                                                     static_cast<int32_t>(started.port),
                                                     pin.c_str(), 0, 1))
                 .attempt;
        const std::string nonce = freshNonce();
        const std::string name = "Bench";
        const auto transcript =
            transport::authenticationTranscript(pin, key.clientID, nonce, key.publicKey, name);
        if (!transcript) throw std::runtime_error("no sign-in transcript");
        const std::string signature = key.sign(transcript->view());
        auto signIn = std::async(std::launch::async, [&] {
            return decodeOperation(CorvaneAuthenticateHostAttempt(
                attempt, token.c_str(), key.clientID.c_str(), name.c_str(), key.publicKey.c_str(),
                nonce.c_str(), signature.c_str(), 0, "1.0", 1));
        });
        // The sign-in waits until the host app has stored the identity with the new phone.
        while (signIn.wait_for(0s) != std::future_status::ready) {
            const std::uint64_t revision = onController(bridge().hostStatus()).identityRevision;
            onController(bridge().acknowledgeHostIdentity(revision, true));
            onController(bridge().waitForHostStatusChange(200ms));
        }
        if (!signIn.get().authentication) throw std::runtime_error("the phone did not sign in");
    }
    ~PairedPhone() {
        decodeOperation(CorvaneStopClientSession(pin.c_str()));
        onController(bridge().stopHost());
    }

    BenchPhoneKey key;
    std::string pin;
};

// An encoded follow record carrying `size` bytes of terminal-like output (numbered lines of
// varying length), which the codec compresses as it would a real shell's.
Bytes outputRecord(std::size_t size) {
    std::mt19937 random(7);
    std::string text;
    while (text.size() < size)
        text += "line " + std::to_string(random() % 100000) + ": " +
                std::string(random() % 60, static_cast<char>('a' + random() % 26)) + "\r\n";
    text.resize(size);
    terminal::TerminalFollowRecord record;
    terminal::TerminalEvent event;
    event.position = 1;
    event.data = Bytes(text.begin(), text.end());
    record.events = std::vector<terminal::TerminalEvent>{event};
    return terminal::TerminalFollowCodec::encode(record);
}

// Records of `output` bytes of output pushed by the host while the phone reads them, `batch` per
// iteration. Bytes per second count the output carried; record_bytes is one record's encoding.
void followRecords(benchmark::State& state, std::size_t output, int batch) {
    PairedPhone paired;
    const Bytes record = outputRecord(output);
    auto opening = std::async(std::launch::async, [&] {
        return onController(bridge().openTerminalFollow(
            TerminalCommand(TerminalCommand::Action::follow, Uuid::random().text()), paired.pin));
    });
    const std::string followID = onController(bridge().receiveTerminalRequest()).requestID;
    std::unique_ptr<TerminalFollowChannel> channel = opening.get();

    for (auto _ : state) {
        auto sending = std::async(std::launch::async, [&] {
            for (int i = 0; i < batch; ++i)
                onController(bridge().sendTerminalFollowRecord(followID, record));
        });
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(onController(channel->next()));
        sending.get();
    }
    onController(bridge().finishTerminalFollow(followID));
    channel->close();
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(output));
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["record_bytes"] = static_cast<double>(record.size());
}

void followRecords1MiB(benchmark::State& state) {
    followRecords(state, 1024 * 1024, 4);
}
BENCHMARK(followRecords1MiB)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void followRecords4KiB(benchmark::State& state) {
    followRecords(state, 4096, 64);
}
BENCHMARK(followRecords4KiB)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times each iteration's `roundTrip` and reports the median and 99th percentile, in microseconds.
template <class RoundTrip>
void timedRoundTrips(benchmark::State& state, RoundTrip roundTrip) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        roundTrip();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

const TerminalCommand listCommand{TerminalCommand::Action::list};

// The phone's command through the bridge, answered by the controller's receive and complete.
void terminalRoundTripController(benchmark::State& state) {
    PairedPhone paired;
    std::atomic<bool> stopping{false};
    std::thread host([&] {
        while (!stopping) {
            try {
                RemoteTerminalRequest request = onController(bridge().receiveTerminalRequest());
                onController(bridge().completeTerminalRequest(request.requestID, TerminalReply()));
            } catch (const TransportBridgeError&) {
            }
        }
    });
    timedRoundTrips(state, [&] {
        benchmark::DoNotOptimize(onController(bridge().terminalCommand(listCommand, paired.pin)));
    });
    stopping = true;
    host.join();  // its last receive ends idle within 5 s
}
BENCHMARK(terminalRoundTripController)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same round trip answered by the host's feature service, whose terminal loop hands each
// request to its handler and takes the next at once.
void terminalRoundTripService(benchmark::State& state) {
    PairedPhone paired;
    asio::io_context context{1};
    auto work = asio::make_work_guard(context);
    std::thread serviceThread([&] { context.run(); });
    {
        FeatureHandlers handlers;
        handlers.terminal = [](TerminalCommand, std::string,
                               BootTime) -> asio::awaitable<TerminalReply> {
            co_return TerminalReply();
        };
        FeatureChannelService service(context.get_executor(), std::move(handlers));
        service.start();
        timedRoundTrips(state, [&] {
            benchmark::DoNotOptimize(
                onController(bridge().terminalCommand(listCommand, paired.pin)));
        });
    }
    work.reset();
    serviceThread.join();  // the loop's last receive ends idle within 5 s
}
BENCHMARK(terminalRoundTripService)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same round trip with the library's exports called directly on both sides.
void terminalRoundTripExports(benchmark::State& state) {
    PairedPhone paired;
    const std::string reply = json::encode(TerminalReply());
    std::atomic<bool> stopping{false};
    std::thread host([&] {
        while (!stopping) {
            char* received = CorvaneReceiveTerminalRequest();
            const std::string text(received);
            CorvaneFreeResult(received);
            const json::Document document = json::Document::parse(text);
            const auto request = document.root().find("terminalRequest");
            if (!request) continue;
            const std::string id(request->find("requestID")->asString());
            CorvaneFreeResult(CorvaneCompleteTerminalRequest(
                id.c_str(), reinterpret_cast<const std::uint8_t*>(reply.data()),
                static_cast<int32_t>(reply.size())));
        }
    });
    const std::string command = json::encode(listCommand);
    timedRoundTrips(state, [&] {
        const std::string operation = Uuid::random().text();
        CorvaneFreeResult(CorvaneBeginClientOperation(paired.pin.c_str(), operation.c_str()));
        char* result = CorvaneTerminalCommand(
            operation.c_str(), reinterpret_cast<const std::uint8_t*>(command.data()),
            static_cast<int32_t>(command.size()), paired.pin.c_str());
        benchmark::DoNotOptimize(result);
        CorvaneFreeResult(result);
    });
    stopping = true;
    host.join();  // its last receive ends idle within 5 s
}
BENCHMARK(terminalRoundTripExports)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One audio datagram of a started microphone stream, on the caller's thread.
void microphoneDatagram(benchmark::State& state) {
    PairedPhone paired;
    RemoteSourceCatalog catalog;
    catalog.availability = RemoteCaptureAvailability::ready;
    RemoteSourceDescriptor display;
    display.id = "display-1";
    display.pixelWidth = 2560;
    display.pixelHeight = 1600;
    display.pointPixelScale = 2;
    display.title = "Display";
    display.isForeground = false;
    catalog.sources = {display};
    catalog.audioVersion = 0;
    catalog.microphoneVersion = 0;
    onController(bridge().setSourceCatalog(catalog));
    decodeOperation(CorvaneSelectSource("display-1", paired.pin.c_str()));
    TransportController::setMicrophoneAvailable(true);
    auto starting = std::async(std::launch::async, [&] {
        return onController(bridge().startMicrophone(
            "display-1", paired.pin, PixelAudioConfiguration::opus(7, toBytes("OpusHead"))));
    });
    std::string pending;
    while (pending.empty()) {
        const HostTransportStatus status = onController(bridge().hostStatus());
        if (status.microphoneRequests && !status.microphoneRequests->empty() &&
            !status.microphoneRequests->front().active)
            pending = status.microphoneRequests->front().requestID;
        else
            onController(bridge().waitForHostStatusChange(200ms));
    }
    TransportController::completeMicrophoneStart(pending);
    const RemoteAudioStream stream = starting.get();
    const std::uint64_t streamID = stream.configuration.streamID;

    // An Opus packet of 20 ms at about 64 kbit/s behind the datagram's header: the magic, four
    // zero bytes, the stream id and the sequence number (both big-endian).
    Bytes datagram(24 + 160, 0x3c);
    const char magic[] = {'C', 'V', 'A', '1'};
    for (int i = 0; i < 4; ++i) {
        datagram[i] = static_cast<std::uint8_t>(magic[i]);
        datagram[4 + i] = 0;
    }
    for (int i = 0; i < 8; ++i)
        datagram[8 + i] = static_cast<std::uint8_t>(streamID >> (56 - 8 * i));
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        for (int i = 0; i < 8; ++i)
            datagram[16 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
        TransportController::sendMicrophoneDatagram(stream.requestID, paired.pin, datagram);
    }
    onController(bridge().stopMicrophone(stream.requestID, paired.pin));
}
BENCHMARK(microphoneDatagram)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
