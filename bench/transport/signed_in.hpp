// A real host on loopback and one client session signed in to it, for the transport benchmarks.
// Sign-in is answered by a stand-in handler that reports the host's measured datagram payload, as
// the real one does: the benchmarks measure the session, not the signature check.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/transport/client.hpp"
#include "corvane/transport/datagram_payload.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

struct SignedIn {
    explicit SignedIn(ServerRoutes routes = {}) {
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
            const std::string reply = json::encode(response);
            writeAll(first.ctx, first.stream, asBytes(reply));
            first.stream.closeWrite();
            return request->clientID;
        };
        server = Server::start(generateIdentity(), 0, {}, {handlers, std::move(routes), {}});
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

}  // namespace corvane::transport
