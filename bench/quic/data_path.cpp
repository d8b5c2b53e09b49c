// The QUIC data path against references measured in the same run, in alternating rounds:
//   bulk     one stream of 100 MB host → client, against Debian's ngtcp2 example server and
//            client (gtlsserver, gtlsclient) at the same 1200-byte packets and no MTU probing;
//   control  a request of 16 or 3000 bytes on a fresh stream and its echo, written by the host's
//            answerer on its loop thread as the request's last packet is read;
//   controlOnHandlerThread  the same, the echo written by a thread of the host's that accepted
//            the stream, as requests whose handlers may block are answered; and
//   pingPong 64 bytes back and forth on one open stream, all three against a raw UDP echo of
//            the same size;
//   datagrams  DATAGRAM frames of the largest payload one 1200-byte packet takes, host → client,
//            paced at rising rates (the fastest with no loss and the fastest with 99% arriving),
//            and an unpaced burst showing that the sender's queue stays bounded;
//   manyConnections  64 connections against one, with the host (a child process) counting its
//            threads at 1 and at 64 connections, two ways: saturated, every connection sending
//            its next control request as soon as the last reply came (by Little's law its median
//            is about 64 x the CPU time per trip / cores, so it measures CPU per trip), and
//            paced, every connection sending 50 control requests a second (3,200 a second in
//            all, well below what two cores serve) at start times staggered across the period,
//            against one connection at the same 50 a second: how trips fare as connections grow.
//            The paced rows give the median and the 90th percentile trip.
// Each benchmark runs `rounds` rounds of ours then the reference and reports the medians (of the
// rounds; a round trip round takes the median trip), their ratio and, for bulk, the CPU time
// (user + system, both ends) per MB. Round trips also report the UDP datagrams both ends sent
// per trip of ours, a figure the machine's load does not change: it counts every socket of the
// network namespace, so run the benchmark alone in one (unshare -n) to count only ours; and the
// CPU time (user + system) and the context switches, both ends, per trip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/quic/quic.hpp"
#include "corvane/quic/test_identity.hpp"
#include "udp_echo.hpp"

extern char** environ;

namespace {

using namespace corvane;
using namespace corvane::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::bench::UdpEcho;

constexpr int rounds = 5;
constexpr std::size_t bulkBytes = 100'000'000;
constexpr int roundTripsPerRound = 2000;

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User + system seconds of another process, from /proc.
double childCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stod(field);
        if (index == 15) {
            system = std::stod(field);
            break;
        }
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of every thread of this process so far, ended ones too.
double processContextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// Context switches of the live threads of another process, from /proc.
double childContextSwitches(pid_t pid) {
    double switches = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "status");
        for (std::string line; std::getline(file, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                switches += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return switches;
}

// UDP datagrams sent from this network namespace so far.
double udpDatagramsSent() {
    std::ifstream file("/proc/net/snmp");
    std::string names, values;
    while (std::getline(file, names) && names.rfind("Udp:", 0) != 0) {
    }
    std::getline(file, values);
    std::istringstream nameFields(names), valueFields(values);
    std::string name, value;
    while (nameFields >> name && valueFields >> value) {
        if (name == "OutDatagrams") return std::stod(value);
    }
    return 0;
}

// A QUIC server with one connected client, and a thread on the host side answering streams.
struct QuicPair {
    QuicPair() {
        TestIdentity identity = makeTestIdentity();
        ServerOptions options;
        options.certificate = identity.certificate;
        options.privateKey = identity.privateKey;
        options.bindAddress = SocketAddress::parse("127.0.0.1", 0).value();
        server = std::move(Server::listen(std::move(options)).value());
        SocketAddress target = SocketAddress::parse("127.0.0.1", server->port()).value();
        std::thread acceptor([this] { host = server->accept(Context::background()).value(); });
        ClientOptions client;
        client.verifyPeer = [certificate = identity.certificate](const std::vector<Bytes>& chain) {
            return !chain.empty() && chain[0] == certificate;
        };
        client.transport = clientTransportSettings();
        phone = dial(Context::background(), UdpSocket::forTarget(target).value(), target,
                     std::move(client))
                    .value();
        acceptor.join();
    }
    ~QuicPair() {
        phone.reset();
        if (host) host->close(0, "done");
        server.reset();
    }
    std::unique_ptr<Server> server;
    std::shared_ptr<Connection> host;
    std::shared_ptr<Connection> phone;
};

// ---- bulk

struct BulkResult {
    double megabytesPerSecond = 0;
    double cpuMillisecondsPerMegabyte = 0;
};

// The client opens a stream and asks; the host answers with bulkBytes and closes.
BulkResult oursBulk(QuicPair& pair) {
    double cpuBefore = processCpuSeconds();
    Clock::time_point start = Clock::now();
    std::thread sender([&] {
        auto stream = pair.host->acceptStream(Context::background());
        if (!stream) return;
        std::vector<std::uint8_t> ask(1);
        (void)stream.value()->read(Context::background(), ask);
        std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
        for (std::size_t sent = 0; sent < bulkBytes; sent += chunk.size()) {
            std::size_t take = std::min(chunk.size(), bulkBytes - sent);
            if (stream.value()->write(Context::background(), ByteView(chunk.data(), take))) return;
        }
        (void)stream.value()->closeWrite();
        (void)stream.value()->read(Context::background(), ask);  // until the client is done
    });
    std::size_t received = 0;
    auto stream = pair.phone->openStream(Context::background());
    if (stream) {
        (void)stream.value()->write(Context::background(), asBytes("g"));
        std::vector<std::uint8_t> buffer(256 * 1024);
        for (;;) {
            auto got = stream.value()->read(Context::background(), buffer);
            if (!got || got.value() == 0) break;
            received += got.value();
        }
        (void)stream.value()->closeWrite();
    }
    double seconds = secondsSince(start);
    sender.join();
    double cpu = processCpuSeconds() - cpuBefore;
    if (received != bulkBytes) return {};
    return {bulkBytes / 1e6 / seconds, cpu * 1000 / (bulkBytes / 1e6)};
}

std::string writePem(const std::filesystem::path& path, const char* label, ByteView der) {
    std::string text = base64Encode(der);
    std::ofstream file(path);
    file << "-----BEGIN " << label << "-----\n";
    for (std::size_t at = 0; at < text.size(); at += 64)
        file << text.substr(at, 64) << '\n';
    file << "-----END " << label << "-----\n";
    return path.string();
}

pid_t spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::uint16_t freeUdpPort() {
    auto socket = UdpSocket::bind(SocketAddress::parse("127.0.0.1", 0).value()).value();
    return socket->localAddress().port();
}

// Debian's ngtcp2 example server, serving generated bodies of any length up to 200 MB.
struct ReferenceServer {
    ReferenceServer() {
        if (access(serverPath, X_OK) != 0 || access(clientPath, X_OK) != 0) return;
        folder = std::filesystem::temp_directory_path() /
                 ("corvane-bench-ngtcp2-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        TestIdentity identity = makeTestIdentity();
        std::string key = writePem(folder / "key.pem", "PRIVATE KEY", identity.privateKey);
        std::string certificate =
            writePem(folder / "cert.pem", "CERTIFICATE", identity.certificate);
        port = std::to_string(freeUdpPort());
        pid = spawn({serverPath, "-q", "--max-dyn-length=200000000", "--max-udp-payload-size=1200",
                     "127.0.0.1", port, key, certificate});
        std::this_thread::sleep_for(300ms);  // until it listens
    }
    ~ReferenceServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    bool available() const { return pid > 0; }

    BulkResult fetch() {
        double serverBefore = childCpuSeconds(pid);
        Clock::time_point start = Clock::now();
        std::string url = "https://127.0.0.1:" + port + "/" + std::to_string(bulkBytes);
        pid_t client = spawn({clientPath, "-q", "--exit-on-all-streams-close",
                              "--max-udp-payload-size=1200", "--no-pmtud", "127.0.0.1", port, url});
        int status = 0;
        rusage usage{};
        if (client < 0 || wait4(client, &status, 0, &usage) != client || status != 0) return {};
        double seconds = secondsSince(start);
        auto toSeconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        double cpu = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime) + childCpuSeconds(pid) -
                     serverBefore;
        return {bulkBytes / 1e6 / seconds, cpu * 1000 / (bulkBytes / 1e6)};
    }

    static constexpr const char* serverPath = "/usr/sbin/gtlsserver";
    static constexpr const char* clientPath = "/usr/bin/gtlsclient";
    std::filesystem::path folder;
    std::string port;
    pid_t pid = -1;
};

void bulk(benchmark::State& state) {
    ReferenceServer reference;
    if (!reference.available()) {
        state.SkipWithError("gtlsserver and gtlsclient are not installed (ngtcp2-server, -client)");
        return;
    }
    std::vector<double> ours, oursCpu, theirs, theirsCpu;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            QuicPair pair;
            BulkResult mine = oursBulk(pair);
            BulkResult example = reference.fetch();
            if (mine.megabytesPerSecond == 0 || example.megabytesPerSecond == 0) {
                state.SkipWithError("a bulk transfer failed");
                return;
            }
            ours.push_back(mine.megabytesPerSecond);
            oursCpu.push_back(mine.cpuMillisecondsPerMegabyte);
            theirs.push_back(example.megabytesPerSecond);
            theirsCpu.push_back(example.cpuMillisecondsPerMegabyte);
        }
    }
    state.counters["ours_MBps"] = median(ours);
    state.counters["ngtcp2_MBps"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["ours_cpu_ms_per_MB"] = median(oursCpu);
    state.counters["ngtcp2_cpu_ms_per_MB"] = median(theirsCpu);
}
BENCHMARK(bulk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- round trips

// Where the host answers control streams.
enum class Answering { onLoop, onHandlerThread };

// The host side: control streams (read all, echo, close) by its answerer on the loop or on its
// accepting thread, and ping-pong streams (first byte 'P': echo each read at once) on threads of
// their own.
struct EchoingHost {
    explicit EchoingHost(QuicPair& pair, Answering answering = Answering::onLoop) : pair(pair) {
        if (answering == Answering::onLoop) {
            pair.host->answerStreams([](ByteView received, bool ended) {
                if (!received.empty() && received[0] == 'P') return StreamAnswer::accept();
                if (!ended) return StreamAnswer::waitForMore();
                return StreamAnswer::replyWith(Bytes(received.begin(), received.end()));
            });
        }
        acceptor = std::thread([this] {
            // Ping-pong workers take a copy; control streams reuse it.
            std::vector<std::uint8_t> buffer(1 << 16);
            for (;;) {
                auto accepted = this->pair.host->acceptStream(Context::background());
                if (!accepted) return;
                std::shared_ptr<Stream> stream = std::move(accepted.value());
                auto first = stream->read(Context::background(), buffer);
                if (!first || first.value() == 0) continue;
                if (buffer[0] == 'P') {
                    workers.emplace_back([stream, buffer, length = first.value()]() mutable {
                        pingPong(*stream, buffer, length);
                    });
                } else {
                    control(*stream, ByteView(buffer.data(), first.value()));
                }
            }
        });
    }
    ~EchoingHost() {
        pair.host->close(0, "done");
        acceptor.join();
        for (auto& worker : workers)
            worker.join();
    }
    static void pingPong(Stream& stream, std::vector<std::uint8_t>& buffer, std::size_t length) {
        for (;;) {
            if (stream.write(Context::background(), ByteView(buffer.data(), length))) return;
            auto got = stream.read(Context::background(), buffer);
            if (!got || got.value() == 0) return;
            length = got.value();
        }
    }
    static void control(Stream& stream, ByteView first) {
        Bytes request(first.begin(), first.end());
        auto rest = stream.readAll(Context::background(), 1 << 20);
        if (!rest) return;
        request.insert(request.end(), rest.value().begin(), rest.value().end());
        (void)stream.writeAndClose(Context::background(), request);
    }
    QuicPair& pair;
    std::thread acceptor;
    std::vector<std::thread> workers;
};

// Median microseconds of one control request of `size` bytes and its echo, each on a new stream.
double oursControl(Connection& phone, std::size_t size, int count) {
    Bytes request(size, 0x42);
    std::vector<double> trips;
    for (int trip = 0; trip < count; ++trip) {
        Clock::time_point start = Clock::now();
        auto stream = phone.openStream(Context::background());
        if (!stream) return 0;
        (void)stream.value()->writeAndClose(Context::background(), request);
        auto reply = stream.value()->readAll(Context::background(), 1 << 20);
        if (!reply || reply.value().size() != size) return 0;
        trips.push_back(secondsSince(start) * 1e6);
    }
    return median(trips);
}

void controlRoundTrips(benchmark::State& state, Answering answering) {
    const auto size = static_cast<std::size_t>(state.range(0));
    QuicPair pair;
    EchoingHost host(pair, answering);
    UdpEcho echo;
    std::vector<double> ours, theirs, packets, cpu, switches;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // Fewer trips than the others: each stream's credit returns only after it closes.
            constexpr int trips = roundTripsPerRound / 4;
            double sentBefore = udpDatagramsSent();
            double cpuBefore = processCpuSeconds();
            double switchesBefore = processContextSwitches();
            double mine = oursControl(*pair.phone, size, trips);
            if (mine == 0) {
                state.SkipWithError("a control round trip failed");
                return;
            }
            cpu.push_back((processCpuSeconds() - cpuBefore) * 1e6 / trips);
            switches.push_back((processContextSwitches() - switchesBefore) / trips);
            packets.push_back((udpDatagramsSent() - sentBefore) / trips);
            ours.push_back(mine);
            theirs.push_back(echo.roundTrip(size, roundTripsPerRound));
        }
    }
    state.counters["ours_packets_per_trip"] = median(packets);
    state.counters["ours_cpu_us_per_trip"] = median(cpu);
    state.counters["ours_switches_per_trip"] = median(switches);
    state.counters["ours_us"] = median(ours);
    state.counters["udp_echo_us"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}

void control(benchmark::State& state) {
    controlRoundTrips(state, Answering::onLoop);
}
BENCHMARK(control)->Arg(16)->Arg(3000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void controlOnHandlerThread(benchmark::State& state) {
    controlRoundTrips(state, Answering::onHandlerThread);
}
BENCHMARK(controlOnHandlerThread)
    ->Arg(16)
    ->Arg(3000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void pingPong(benchmark::State& state) {
    QuicPair pair;
    EchoingHost host(pair);
    UdpEcho echo;
    auto stream = pair.phone->openStream(Context::background());
    if (!stream) {
        state.SkipWithError(stream.error().message().c_str());
        return;
    }
    Bytes message(64, 'P');
    std::vector<std::uint8_t> buffer(64);
    std::vector<double> ours, theirs, packets, cpu, switches;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> trips;
            double sentBefore = udpDatagramsSent();
            double cpuBefore = processCpuSeconds();
            double switchesBefore = processContextSwitches();
            for (int trip = 0; trip < roundTripsPerRound; ++trip) {
                Clock::time_point start = Clock::now();
                (void)stream.value()->write(Context::background(), message);
                std::size_t got = 0;
                while (got < message.size()) {
                    auto read =
                        stream.value()->read(Context::background(), std::span(buffer).subspan(got));
                    if (!read || read.value() == 0) {
                        state.SkipWithError("ping-pong failed");
                        return;
                    }
                    got += read.value();
                }
                trips.push_back(secondsSince(start) * 1e6);
            }
            packets.push_back((udpDatagramsSent() - sentBefore) / roundTripsPerRound);
            cpu.push_back((processCpuSeconds() - cpuBefore) * 1e6 / roundTripsPerRound);
            switches.push_back((processContextSwitches() - switchesBefore) / roundTripsPerRound);
            ours.push_back(median(trips));
            theirs.push_back(echo.roundTrip(message.size(), roundTripsPerRound));
        }
    }
    (void)stream.value()->closeWrite();
    state.counters["ours_packets_per_trip"] = median(packets);
    state.counters["ours_cpu_us_per_trip"] = median(cpu);
    state.counters["ours_switches_per_trip"] = median(switches);
    state.counters["ours_us"] = median(ours);
    state.counters["udp_echo_us"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(pingPong)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- datagrams

// Paced sending rates tried, in datagrams per second, each for about 100 ms (at least 2000).
constexpr std::array<double, 9> datagramRates{10e3,  20e3,  40e3,  60e3, 80e3,
                                              100e3, 130e3, 160e3, 200e3};
constexpr int unpacedBurst = 200'000;

struct DatagramRun {
    double deliveredShare = 0;           // distinct datagrams the client received, of those sent
    int refused = 0;                     // sendDatagram calls that failed
    double residentGrowthMegabytes = 0;  // while sending, before the queues drain
};

double residentMegabytes() {
    std::ifstream file("/proc/self/statm");
    double pages = 0, resident = 0;
    file >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The host sends `count` datagrams of `payload` bytes (a sequence number first), `rate` per
// second or, at 0, as fast as sendDatagram returns; the client counts what arrives until all
// did or nothing came for a while after the last was sent.
DatagramRun sendDatagrams(QuicPair& pair, std::size_t payload, int count, double rate) {
    auto [receiving, stopReceiving] = withCancel(Context::background());
    std::vector<bool> seen(static_cast<std::size_t>(count));
    std::atomic<int> distinct{0};
    std::thread receiver([&, &receiving = receiving] {
        while (distinct.load() < count) {
            auto got = pair.phone->receiveDatagram(receiving);
            if (!got) return;
            std::uint32_t sequence = 0;
            if (got.value().size() < sizeof sequence) continue;
            std::memcpy(&sequence, got.value().data(), sizeof sequence);
            if (sequence < seen.size() && !seen[sequence]) {
                seen[sequence] = true;
                ++distinct;
            }
        }
    });
    DatagramRun run;
    Bytes datagram(payload, 0x44);
    double residentBefore = residentMegabytes();
    Clock::time_point start = Clock::now();
    for (int index = 0; index < count; ++index) {
        if (rate > 0) {
            // Sends in bursts of what is due, since sleeps are coarser than the spacing.
            auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(index / rate));
            if (Clock::now() < due) std::this_thread::sleep_until(due);
        }
        auto sequence = static_cast<std::uint32_t>(index);
        std::memcpy(datagram.data(), &sequence, sizeof sequence);
        if (pair.host->sendDatagram(datagram)) ++run.refused;
    }
    run.residentGrowthMegabytes = residentMegabytes() - residentBefore;
    // What is still on its way arrives well within this; the rest was dropped.
    Clock::time_point last = Clock::now();
    for (int before = distinct.load(); distinct.load() < count;) {
        std::this_thread::sleep_for(10ms);
        if (distinct.load() != before) {
            before = distinct.load();
            last = Clock::now();
        } else if (Clock::now() - last > 200ms) {
            break;
        }
    }
    stopReceiving();
    receiver.join();
    run.deliveredShare = static_cast<double>(distinct.load()) / count;
    return run;
}

void datagrams(benchmark::State& state) {
    QuicPair pair;
    const std::size_t payload = pair.host->maxDatagramPayload();
    if (payload < sizeof(std::uint32_t)) {
        state.SkipWithError("datagrams were not negotiated");
        return;
    }
    std::vector<double> lossless, mostly, burstShare, burstGrowth;
    int refused = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // The fastest rate that it and every slower rate met: all arrived, or 99%.
            double noLoss = 0, ninetyNine = 0;
            bool lossSeen = false;
            for (double rate : datagramRates) {
                int count = std::max(2000, static_cast<int>(rate / 10));
                DatagramRun run = sendDatagrams(pair, payload, count, rate);
                refused += run.refused;
                lossSeen = lossSeen || run.deliveredShare < 1.0;
                if (!lossSeen) noLoss = rate;
                if (run.deliveredShare < 0.99) break;
                ninetyNine = rate;
            }
            lossless.push_back(noLoss * payload / 1e6);
            mostly.push_back(ninetyNine * payload / 1e6);
            DatagramRun burst = sendDatagrams(pair, payload, unpacedBurst, 0);
            refused += burst.refused;
            burstShare.push_back(burst.deliveredShare);
            burstGrowth.push_back(burst.residentGrowthMegabytes);
        }
    }
    state.counters["payload_bytes"] = static_cast<double>(payload);
    state.counters["lossless_MBps"] = median(lossless);
    state.counters["ninety_nine_percent_MBps"] = median(mostly);
    state.counters["burst_offered_MB"] = unpacedBurst * static_cast<double>(payload) / 1e6;
    state.counters["burst_delivered_share"] = median(burstShare);
    state.counters["burst_resident_growth_MB"] = median(burstGrowth);
    // sendDatagram never refuses: a full queue drops its oldest datagram.
    state.counters["refused"] = refused;
}
BENCHMARK(datagrams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- many connections

constexpr int manyConnections = 64;
constexpr int tripsPerConnection = 100;
// Paced: control requests per second of each connection, and trips per connection per round.
constexpr double pacedTripsPerSecond = 50;
constexpr int pacedTripsPerConnection = 50;

double percentile(std::vector<double> samples, double share) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1))];
}

int threadCount() {
    auto entries = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<int>(std::distance(begin(entries), end(entries)));
}

// Answers control streams (read all, echo, close) until the connection ends.
void answerControlStreams(Connection& connection) {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        auto accepted = connection.acceptStream(Context::background());
        if (!accepted) return;
        auto first = accepted.value()->read(Context::background(), buffer);
        if (!first || first.value() == 0) continue;
        EchoingHost::control(*accepted.value(), ByteView(buffer.data(), first.value()));
    }
}

// The host, in a child process so that its threads are counted alone: writes its port, accepts
// `manyConnections` connections answering each on a thread of its own, and writes its thread
// count less those answering threads when the first and when the last connection is in. Ends
// when `commands` closes.
[[noreturn]] void runHost(const TestIdentity& identity, int reply, int commands) {
    ServerOptions options;
    options.certificate = identity.certificate;
    options.privateKey = identity.privateKey;
    options.bindAddress = SocketAddress::parse("127.0.0.1", 0).value();
    auto server = Server::listen(std::move(options));
    if (!server) _exit(1);
    std::uint16_t port = server.value()->port();
    if (::write(reply, &port, sizeof port) != sizeof port) _exit(1);
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::thread> answering;
    std::array<int, 2> counts{};
    while (connections.size() < manyConnections) {
        auto connection = server.value()->accept(Context::background());
        if (!connection) _exit(1);
        connections.push_back(connection.value());
        int quicThreads = threadCount() - static_cast<int>(answering.size());
        if (connections.size() == 1) counts[0] = quicThreads;
        if (connections.size() == manyConnections) counts[1] = quicThreads;
        answering.emplace_back(
            [connection = connections.back()] { answerControlStreams(*connection); });
    }
    if (::write(reply, counts.data(), sizeof counts) != sizeof counts) _exit(1);
    char ignored = 0;
    while (::read(commands, &ignored, 1) > 0) {
    }
    _exit(0);
}

void manyConnectionsControl(benchmark::State& state) {
    TestIdentity identity = makeTestIdentity();
    int replyPipe[2], commandPipe[2];
    if (pipe(replyPipe) != 0 || pipe(commandPipe) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    pid_t host = fork();
    if (host == 0) {
        ::close(replyPipe[0]);
        ::close(commandPipe[1]);
        runHost(identity, replyPipe[1], commandPipe[0]);
    }
    ::close(replyPipe[1]);
    ::close(commandPipe[0]);
    auto stopHost = [&] {
        ::close(commandPipe[1]);
        ::close(replyPipe[0]);
        waitpid(host, nullptr, 0);
    };
    std::uint16_t port = 0;
    if (host < 0 || ::read(replyPipe[0], &port, sizeof port) != sizeof port) {
        state.SkipWithError("the host process did not start");
        stopHost();
        return;
    }
    SocketAddress target = SocketAddress::parse("127.0.0.1", port).value();
    std::vector<std::shared_ptr<Connection>> phones;
    for (int index = 0; index < manyConnections; ++index) {
        ClientOptions client;
        client.verifyPeer = [certificate = identity.certificate](const std::vector<Bytes>& chain) {
            return !chain.empty() && chain[0] == certificate;
        };
        auto phone = dial(Context::background(), UdpSocket::forTarget(target).value(), target,
                          std::move(client));
        if (!phone) {
            state.SkipWithError("a dial failed");
            stopHost();
            return;
        }
        phones.push_back(phone.value());
    }
    std::array<int, 2> hostThreads{};
    if (::read(replyPipe[0], hostThreads.data(), sizeof hostThreads) != sizeof hostThreads) {
        state.SkipWithError("the host process did not count its threads");
        stopHost();
        return;
    }
    constexpr std::size_t requestSize = 16;
    Bytes request(requestSize, 0x42);
    // The microseconds of every trip of the first `connections` connections, from a thread
    // each: `count` trips back to back, or, paced, one each `1 / pacedTripsPerSecond` seconds
    // with the connections' first trips spread across that period. Empty when a trip failed.
    auto trips = [&](int connections, int count, bool paced) {
        std::vector<double> all;
        std::mutex allMutex;
        std::atomic<int> ready{0};
        std::atomic<bool> failed{false};
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1 / pacedTripsPerSecond));
        Clock::time_point begin;
        std::vector<std::thread> requesters;
        for (int index = 0; index < connections; ++index) {
            requesters.emplace_back([&, index] {
                if (ready.fetch_add(1) + 1 == connections) {
                    begin = Clock::now() + 10ms;
                    ready.store(connections + 1);
                }
                while (ready.load() <= connections)
                    std::this_thread::yield();
                const Clock::time_point first = begin + period * index / connections;
                std::vector<double> mine;
                for (int trip = 0; trip < count; ++trip) {
                    if (paced) std::this_thread::sleep_until(first + period * trip);
                    Clock::time_point start = Clock::now();
                    auto stream =
                        phones[static_cast<std::size_t>(index)]->openStream(Context::background());
                    if (!stream) break;
                    (void)stream.value()->write(Context::background(), request);
                    (void)stream.value()->closeWrite();
                    auto reply = stream.value()->readAll(Context::background(), 1 << 20);
                    if (!reply || reply.value().size() != requestSize) break;
                    mine.push_back(secondsSince(start) * 1e6);
                }
                if (mine.size() != static_cast<std::size_t>(count)) failed = true;
                std::lock_guard lock(allMutex);
                all.insert(all.end(), mine.begin(), mine.end());
            });
        }
        for (auto& requester : requesters)
            requester.join();
        return failed ? std::vector<double>{} : all;
    };
    std::vector<double> single, many, packets, cpu, switches;
    std::vector<double> pacedSingle, pacedMany, pacedSingleP90, pacedManyP90;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto one = trips(1, tripsPerConnection, false);
            double sentBefore = udpDatagramsSent();
            double cpuBefore = processCpuSeconds() + childCpuSeconds(host);
            double switchesBefore = processContextSwitches() + childContextSwitches(host);
            auto all = trips(manyConnections, tripsPerConnection, false);
            double sent = udpDatagramsSent() - sentBefore;
            double cpuSeconds = processCpuSeconds() + childCpuSeconds(host) - cpuBefore;
            double switched =
                processContextSwitches() + childContextSwitches(host) - switchesBefore;
            auto pacedOne = trips(1, pacedTripsPerConnection, true);
            auto pacedAll = trips(manyConnections, pacedTripsPerConnection, true);
            if (one.empty() || all.empty() || pacedOne.empty() || pacedAll.empty()) {
                state.SkipWithError("a control round trip failed");
                break;
            }
            constexpr double saturatedTrips = manyConnections * tripsPerConnection;
            packets.push_back(sent / saturatedTrips);
            cpu.push_back(cpuSeconds * 1e6 / saturatedTrips);
            switches.push_back(switched / saturatedTrips);
            single.push_back(median(one));
            many.push_back(median(all));
            pacedSingle.push_back(median(pacedOne));
            pacedMany.push_back(median(pacedAll));
            pacedSingleP90.push_back(percentile(pacedOne, 0.9));
            pacedManyP90.push_back(percentile(pacedAll, 0.9));
        }
    }
    phones.clear();
    stopHost();
    if (single.empty()) return;
    state.counters["saturated_one_connection_us"] = median(single);
    state.counters["saturated_many_connections_us"] = median(many);
    state.counters["saturated_ratio"] = median(many) / median(single);
    state.counters["saturated_packets_per_trip"] = median(packets);
    state.counters["saturated_cpu_us_per_trip"] = median(cpu);
    state.counters["saturated_switches_per_trip"] = median(switches);
    state.counters["paced_trips_per_second_per_connection"] = pacedTripsPerSecond;
    state.counters["paced_trips_per_second_all"] = pacedTripsPerSecond * manyConnections;
    state.counters["paced_one_connection_us"] = median(pacedSingle);
    state.counters["paced_many_connections_us"] = median(pacedMany);
    state.counters["paced_ratio"] = median(pacedMany) / median(pacedSingle);
    state.counters["paced_one_connection_p90_us"] = median(pacedSingleP90);
    state.counters["paced_many_connections_p90_us"] = median(pacedManyP90);
    state.counters["host_threads_1_connection"] = hostThreads[0];
    state.counters["host_threads_64_connections"] = hostThreads[1];
}
BENCHMARK(manyConnectionsControl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
