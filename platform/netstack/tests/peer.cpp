/*
 * Runs either the tests or, with "--peer", the process they talk to. The peer creates its own
 * stack, starts the services on detached threads, and then feeds packets from the pipe into the
 * stack on the main thread; what the stack sends goes back through the output callback. The
 * services start before the first packet is read, so a packet already waiting in the pipe finds
 * them listening. A service that cannot open its socket returns quietly, and the tests that need
 * it fail.
 */
#include "peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "corvane/netstack/stack.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/quic/test_identity.hpp"

namespace corvane::netstack::testing {
namespace {

// Bound to "::", yet the tests reach it over IPv4 as well as IPv6. The thread holds its own copy
// of the socket handle and ends when receive fails.
void serveUdpEcho(Stack& stack) {
    auto socket = stack.openUdp(*SocketAddress::parse("::", udpEchoPort));
    if (!socket) return;
    std::thread([socket = *socket] {
        Bytes buffer(65535);
        SocketAddress from;
        while (auto length = socket->receive(buffer, from)) {
            socket->sendTo(ByteView(buffer.data(), *length), from);
        }
    }).detach();
}

void serveTcpEcho(Stack& stack) {
    auto listener = stack.listenTcp(tcpEchoPort);
    if (!listener) return;
    std::thread([listener = std::shared_ptr<TcpListener>(std::move(*listener))] {
        while (auto accepted = listener->accept(Context::background())) {
            std::thread([connection = std::shared_ptr<TcpConnection>(std::move(*accepted))] {
                Bytes buffer(32 * 1024);
                while (auto length = connection->read(Context::background(), buffer)) {
                    // A length of 0 is the dialler's end of stream, not an error: leave the loop
                    // and end our own direction, so that the dialler's reads finish too.
                    if (*length == 0) break;
                    if (connection->write(Context::background(),
                                          ByteView(buffer.data(), *length))) {
                        return;
                    }
                }
                connection->closeWrite();
                // Keep the connection until the dialler has read everything and closed.
                connection->read(Context::background(), buffer);
            }).detach();
        }
    }).detach();
}

// The question's name in dotted form, or empty when the query is not one simple question.
std::string questionName(ByteView query, std::size_t& end) {
    std::string name;
    // The question follows the 12-byte header. For "peer.example" the position goes 12, 17, 25 and
    // `end` becomes 30. A query too short for a question also comes back empty, through the check
    // at the end.
    std::size_t position = 12;
    while (position < query.size() && query[position] != 0) {
        std::size_t length = query[position];
        if (position + 1 + length > query.size()) return {};
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < length; ++i) {  // names compare without case
            name += static_cast<char>(std::tolower(query[position + 1 + i]));
        }
        position += 1 + length;
    }
    end = position + 5;  // the zero, type and class
    return end <= query.size() ? name : std::string();
}

void appendRecord(Bytes& reply, std::uint16_t type, ByteView data) {
    // The owner is a pointer to offset 12, the question name that answerDns copies to the front of
    // the reply, so each record belongs to the name asked for. Class 1 and a lifetime of 60
    // seconds follow. The data length gets one byte, so `data` must stay within 255 bytes. The
    // caller sets the answer count.
    Bytes record = {0xC0,
                    0x0C,
                    static_cast<std::uint8_t>(type >> 8),
                    static_cast<std::uint8_t>(type),
                    0,
                    1,
                    0,
                    0,
                    0,
                    60,
                    0,
                    static_cast<std::uint8_t>(data.size())};
    reply.insert(reply.end(), record.begin(), record.end());
    reply.insert(reply.end(), data.begin(), data.end());
}

// Answers from a fixed table: "peer.example" is the peer's IPv4 address, "host.example" has one A
// and one AAAA record, "missing.example" does not exist, "truncated.example" sets TC,
// "malformed.example" gives an A record of 5 bytes, and "silent.example" gets no reply.
std::optional<Bytes> answerDns(ByteView query) {
    std::size_t end = 0;
    std::string name = questionName(query, end);
    if (name.empty() || name == "silent.example") return std::nullopt;
    // `end` lies just past the class, so the type is the first two of the last four bytes: 26 and
    // 27 when `end` is 30.
    std::uint16_t type = static_cast<std::uint16_t>(query[end - 4] << 8 | query[end - 3]);
    // Copying the query up to `end` keeps its id and question, which the asker compares, and drops
    // whatever followed. The record counts must therefore be cleared below.
    Bytes reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (name == "missing.example") {
        // Result code 3: the name does not exist.
        reply[3] |= 3;
    } else if (name == "truncated.example") {
        reply[2] |= 0x02;
    } else if (name == "malformed.example") {
        reply[7] = 1;
        appendRecord(reply, type, Bytes{198, 51, 100, 1, 1});
    } else if (name == "peer.example" && type == 1) {
        reply[7] = 1;
        appendRecord(reply, type, Bytes{192, 0, 2, 2});
    } else if (name == "host.example" && type == 1) {
        reply[7] = 1;
        appendRecord(reply, type, Bytes{198, 51, 100, 7});
    } else if (name == "host.example" && type == 28) {
        reply[7] = 1;
        appendRecord(reply, type,
                     Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    }
    // A name or type outside the table falls through to here with result code 0 and no records, as
    // "peer.example" does when asked for type 28.
    return reply;
}

void serveDns(Stack& stack) {
    auto socket = stack.openUdp(*SocketAddress::parse("0.0.0.0", 53));
    if (!socket) return;
    std::thread([socket = *socket] {
        Bytes buffer(4096);
        SocketAddress from;
        while (auto length = socket->receive(buffer, from)) {
            if (auto reply = answerDns(ByteView(buffer.data(), *length)))
                socket->sendTo(*reply, from);
        }
    }).detach();
}

// A QUIC echo server on a kernel socket on loopback (the server binds its own socket), reached
// from the tunnel through a relay between the stack's UDP port and that socket.
void serveQuic(Stack& stack) {
    quic::TestIdentity identity = quic::makeTestIdentity();
    quic::ServerOptions options;
    options.certificate = identity.certificate;
    options.privateKey = identity.privateKey;
    // Port 0 lets the kernel choose, so the relay must ask the server for its actual port.
    options.bindAddress = *SocketAddress::parse("127.0.0.1", 0);
    auto server = quic::Server::listen(std::move(options));
    auto tunnelSide = stack.openUdp(*SocketAddress::parse("0.0.0.0", quicRelayPort));
    if (!server || !tunnelSide) return;
    SocketAddress serverAddress = *SocketAddress::parse("127.0.0.1", (*server)->port());
    auto kernelSide = quic::UdpSocket::forTarget(serverAddress);
    if (!kernelSide) return;
    // The latest sender seen on the tunnel side, shared by both relay threads. Only one address is
    // kept, so the relay serves one client at a time.
    auto client = std::make_shared<std::pair<std::mutex, SocketAddress>>();
    std::thread([tunnel = *tunnelSide, kernel = *kernelSide, client, serverAddress] {
        Bytes buffer(65535);
        SocketAddress from;
        while (auto length = tunnel->receive(buffer, from)) {
            {
                // Recorded before the datagram is forwarded, so the server's answer already finds
                // its destination.
                std::lock_guard lock(client->first);
                client->second = from;
            }
            kernel->sendTo(ByteView(buffer.data(), *length), serverAddress);
        }
    }).detach();
    std::thread([tunnel = *tunnelSide, kernel = *kernelSide, client] {
        Bytes buffer(65535);
        SocketAddress from;
        while (auto length = kernel->receive(buffer, from)) {
            SocketAddress to;
            {
                std::lock_guard lock(client->first);
                to = client->second;
            }
            tunnel->sendTo(ByteView(buffer.data(), *length), to);
        }
    }).detach();
    std::thread([server = std::shared_ptr<quic::Server>(std::move(*server))] {
        while (auto connection = server->accept(Context::background())) {
            std::thread([connection = *connection] {
                while (auto stream = connection->acceptStream(Context::background())) {
                    // Nothing is echoed until the client has ended its stream, and a stream over 1
                    // << 20 bytes (1 MiB) is not echoed. The streams of one connection are served
                    // in turn.
                    auto data = (*stream)->readAll(Context::background(), 1 << 20);
                    if (!data) break;
                    (*stream)->write(Context::background(), *data);
                    (*stream)->closeWrite();
                }
            }).detach();
        }
    }).detach();
}

}  // namespace

int runPeer() {
    int pipe = pipeDescriptor;
    StackOptions options;
    options.localAddresses = {peerIPv4, peerIPv6};
    // Sending never blocks the stack: a packet that does not fit in the pipe is dropped, and a
    // closed pipe raises no SIGPIPE.
    options.output = [pipe](ByteView packet) {
        ::send(pipe, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    auto stack = Stack::create(std::move(options));
    if (!stack) return 2;
    serveUdpEcho(**stack);
    serveTcpEcho(**stack);
    serveDns(**stack);
    serveQuic(**stack);
    Bytes buffer(65536);
    while (true) {
        // Each call returns one packet, because the parent's socket pair keeps message boundaries.
        // It returns 0 once the parent shuts the pipe down.
        ssize_t length = ::recv(pipe, buffer.data(), buffer.size(), 0);
        if (length <= 0) break;
        (*stack)->deliver(ByteView(buffer.data(), static_cast<std::size_t>(length)));
    }
    // The services' threads still hold the stack's sockets: leave without unwinding them.
    std::fflush(stderr);
    // _exit skips static destructors and stdio flushing, hence the fflush before it. The parent's
    // TearDown expects this status 0.
    _exit(0);
}

}  // namespace corvane::netstack::testing

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--peer") == 0)
        return corvane::netstack::testing::runPeer();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
