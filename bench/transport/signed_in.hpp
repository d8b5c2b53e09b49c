// A real host on loopback and one client session signed in to it, for the transport benchmarks.
// Sign-in is answered by a stand-in handler that measures and keeps the connection's datagram
// payload and reports it, as the real one does: the benchmarks measure the session, not the
// signature check. The media helpers give the host a ready catalog of one display and start a
// motion of it as the phone and the host app do.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane/transport/client.hpp"
#include "corvane/transport/datagram_payload.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

struct SignedIn {
    explicit SignedIn(ServerRoutes routes = {}, ServerOptions options = {}) {
        FirstRequestHandlers handlers;
        handlers.authenticate = [](FirstRequest& first) -> std::optional<std::string> {
            auto request = json::tryDecode<AuthenticateRequest>(asText(first.bytes));
            if (!request || !first.server.registerConnection(first.connection, request->clientID))
                return std::nullopt;
            AuthenticateResponse response;
            response.clientID = request->clientID;
            try {
                response.safeDatagramPayload = datagramPayloadLimit(first.connection->quic());
            } catch (const Error&) {
            }
            first.server.setSafeDatagramPayload(*first.connection, response.safeDatagramPayload);
            const std::string reply = json::encode(response);
            writeAll(first.ctx, first.stream, asBytes(reply));
            first.stream.closeWrite();
            return request->clientID;
        };
        server = Server::start(generateIdentity(), 0, std::move(options),
                               {handlers, std::move(routes), {}});
        auto pending = dialDirect(Context::background(), "127.0.0.1", server->port(),
                                  server->status().publicKeyPin, true);
        AuthenticateRequest request;
        request.clientID = "benchmark-client";
        request.clientName = "Benchmark";
        session = pending->authenticate(Context::background(), std::move(request)).first;
    }
    ~SignedIn() {
        session->close();
        server->close();
    }

    std::shared_ptr<Server> server;
    std::shared_ptr<ClientSession> session;
};

// The host's end of the signed-in connection, for benchmarks that use it raw: SignedIn takes its
// routes, and noteOn asks the host for it once the phone is signed in.
class HostEnd {
  public:
    ServerRoutes routes() {
        ServerRoutes routes;
        routes.controls["host-connection"] = [this](ControlRequest& call) -> std::optional<Bytes> {
            connection_ = &call.call.connection.quic();
            return toBytes("noted");
        };
        return routes;
    }
    quic::Connection& noteOn(SignedIn& signedIn) {
        signedIn.session->exchange(Context::background(),
                                   SecureBuffer(asBytes("{\"type\":\"host-connection\"}")));
        if (connection_ == nullptr) throw std::runtime_error("the host did not note its end");
        return *connection_;
    }

  private:
    quic::Connection* connection_ = nullptr;
};

inline constexpr const char* benchmarkDisplay = "display-1";

// Gives the host a ready catalog of one display and selects it for the phone.
inline void watchDisplay(SignedIn& signedIn) {
    SourceCatalog catalog;
    catalog.availability = "ready";
    catalog.sources = {{benchmarkDisplay, "display", 2560, 1600, 2, "", "Display", false, {}}};
    signedIn.server->setSourceCatalog(catalog);
    signedIn.session->selectSource(Context::background(), benchmarkDisplay);
}

// The viewport of every benchmark motion: the whole display.
inline Viewport benchmarkViewport() {
    return {0, 0, 1, 1, 1280, 800, 1};
}

// Watches the display and starts a motion of it, which the host app completes.
inline MotionStream startDisplayMotion(SignedIn& signedIn) {
    watchDisplay(signedIn);
    auto started = std::async(std::launch::async, [&] {
        return signedIn.session->startMotion(Context::background(), benchmarkViewport(),
                                             maximumMotionFramesPerSecond);
    });
    for (int i = 0; i < 5000; ++i) {
        // A refused start throws its sentence here.
        if (started.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return started.get();
        for (const MotionRequest& motion : signedIn.server->status().motionRequests) {
            if (motion.active) continue;
            signedIn.server->completeMotionStart(motion.requestID, asBytes("CVC1benchmark"));
            return started.get();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the motion start never reached the host");
}

// A motion datagram of `size` bytes: the magic, then filler.
inline Bytes motionDatagramOf(std::size_t size) {
    Bytes datagram(size, 0x5a);
    std::copy(motionDatagramMagic.begin(), motionDatagramMagic.end(), datagram.begin());
    return datagram;
}

}  // namespace corvane::transport
