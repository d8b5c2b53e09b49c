// A real host on 127.0.0.1 with its request channels, and a test phone (test_client.hpp) that
// pairs with it through an invitation, authenticates with its own P-256 key and then opens channel
// streams as the phone app does. The host runs on a manual clock: its time limits pass only when a
// test advances it. The host is also installed as the process's running host, so the exports reach
// it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/platform/json.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport::channel_test {

using namespace std::chrono_literals;

using test::acknowledge;
using test::awaitPendingRevision;
using test::nonceAt;
using test::TestPhone;
using test::within;

// Polls `condition` for up to 10 s of real time.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// An export's result: parsed, then released.
class Envelope {
  public:
    explicit Envelope(char* result) : text_(result == nullptr ? "" : result) {
        CorvaneFreeResult(result);
        document_.emplace(json::Document::parse(text_));
    }
    explicit Envelope(std::string text) : text_(std::move(text)) {
        document_.emplace(json::Document::parse(text_));
    }
    const std::string& text() const { return text_; }
    bool ok() const { return document_->root().find("ok")->asBool(); }
    std::string member(std::string_view name) const {
        auto value = document_->root().find(name);
        return value ? value->dump() : std::string();
    }
    std::string error() const { return stringMember("error"); }
    std::string errorCode() const { return stringMember("errorCode"); }
    // A member of the payload object `payload`, as compact JSON.
    std::string inside(std::string_view payload, std::string_view name) const {
        auto outer = document_->root().find(payload);
        if (!outer) return {};
        auto value = outer->find(name);
        return value ? value->dump() : std::string();
    }
    std::string insideString(std::string_view payload, std::string_view name) const {
        auto outer = document_->root().find(payload);
        if (!outer) return {};
        auto value = outer->find(name);
        return value && value->isString() ? std::string(value->asString()) : std::string();
    }

  private:
    std::string stringMember(std::string_view name) const {
        auto value = document_->root().find(name);
        return value && value->isString() ? std::string(value->asString()) : std::string();
    }
    std::string text_;
    std::optional<json::Document> document_;
};

// One stream a phone opened and wrote a whole command on.
struct SentCommand {
    std::unique_ptr<quic::Stream> stream;

    // Everything the host wrote before it closed its side; empty when it wrote nothing.
    std::string reply() const {
        if (!stream) return "no stream";
        auto read = stream->readAll(within(20s), 8 * 1024 * 1024);
        return read ? std::string(asText(*read)) : std::string();
    }
};

class ChannelHost {
  public:
    explicit ChannelHost(ServerHooks hooks = {}, ServerOptions options = {}) {
        // The upload server takes the TCP port of the session's number, which another program
        // may hold: a few other numbers are tried.
        for (int attempt = 1;; ++attempt) {
            try {
                server = Server::start(generateIdentity(clock), 0, options,
                                       {authenticationHandlers(), {}, hooks}, clock);
                break;
            } catch (const Error& error) {
                if (attempt == 5 ||
                    !std::string_view(error.what()).starts_with("file upload listener")) {
                    throw;
                }
            }
        }
        pin = server->status().publicKeyPin;
        std::lock_guard lock(state().mutex);
        state().host = server;
    }
    ~ChannelHost() {
        {
            std::lock_guard lock(state().mutex);
            if (state().host == server) state().host.reset();
        }
        server->close();
    }

    // Pairs `phone` through an invitation.
    void pair(const TestPhone& phone) {
        SecretText token = generateInvitationToken();
        const std::string copy(token.view());
        server->withIdentity(
            [&](IdentityKeeper& keeper) { keeper.openInvitation(std::move(token)); });
        connect(phone, copy)->close(0, "client disconnected");
    }

    // An authenticated connection of the paired `phone`.
    std::shared_ptr<quic::Connection> connect(const TestPhone& phone,
                                              const std::string& pairingToken = {}) {
        auto socket = quic::UdpSocket::bind(quic::SocketAddress::parse("127.0.0.1", 0).value());
        quic::ClientOptions options;
        options.verifyPeer = [](const std::vector<Bytes>& chain) { return chain.size() == 1; };
        auto connection = quic::dial(
            within(10s), socket.value(),
            quic::SocketAddress::parse("127.0.0.1", server->port()).value(), std::move(options));
        EXPECT_TRUE(connection) << connection.error().message();
        if (!connection) return nullptr;
        const std::string request = phone.request(pin, nonceAt(nowMs()), pairingToken);
        auto reply = std::async(std::launch::async, [&] {
            SentCommand sent = open(*connection.value(), request);
            return sent.reply();
        });
        // The host answers once the app side has saved the nonce claim.
        acknowledge(*server, awaitPendingRevision(*server));
        const std::string answer = reply.get();
        EXPECT_NE(answer.find("authenticate-ok"), std::string::npos) << answer;
        // The host's limits for the first stream and for reading the first request stay
        // scheduled, though cancelled, while the connection lives; letting both pass now keeps
        // them out of the way of the timers that tests wait for (a test waiting for a timer due
        // in 5 s would otherwise find the first request's, and advance the clock before its own
        // timer was set).
        clock.advance(std::max(firstStreamTimeout, firstRequestReadTimeout));
        return connection.value();
    }

    // Opens a stream, writes `bytes` and closes the sending side.
    static SentCommand open(quic::Connection& connection, std::string_view bytes) {
        auto stream = connection.openStream(within(10s));
        if (!stream) return {};
        (void)stream.value()->write(within(10s), asBytes(bytes));
        (void)stream.value()->closeWrite();
        return {std::move(stream.value())};
    }
    static SentCommand send(quic::Connection& connection, std::string_view magic,
                            std::string_view body) {
        return open(connection, std::string(magic) + std::string(body));
    }

    // Waits until `count` requests of `queue` wait in its pending table.
    template <class Queue>
    static bool pending(const Queue& queue, std::size_t count) {
        return eventually([&] { return queue.pendingCount() == count; });
    }

    // Waits until a timer is due `limit` after now on the host's clock.
    bool timerDueIn(std::chrono::nanoseconds limit) {
        const MonotonicTime due = clock.monotonicNow() + limit;
        return eventually([&] { return clock.nextTimer() == due; });
    }

    std::int64_t nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   clock.wallNow().time_since_epoch())
            .count();
    }

    HostChannels& channels() { return server->channels(); }

    ManualClock clock;
    std::shared_ptr<Server> server;
    std::string pin;
};

// Terminal session ids are upper-case UUIDs.
inline constexpr std::string_view sessionID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

inline Envelope complete(char* (*export_)(const char*, const uint8_t*, int32_t),
                         const std::string& id, std::string_view reply) {
    return Envelope(export_(id.c_str(), reinterpret_cast<const uint8_t*>(reply.data()),
                            static_cast<int32_t>(reply.size())));
}

}  // namespace corvane::transport::channel_test
