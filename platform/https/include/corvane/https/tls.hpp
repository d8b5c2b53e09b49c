// TLS 1.3 (and nothing older) over a ByteStream, through GnuTLS's push and pull hooks, so that
// the same code runs over kernel TCP and over the tunnel's userspace TCP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/https/stream.hpp"

namespace corvane::https {

// A server's certificate, key and ALPN protocols (in preference order), shared by its sessions.
class TlsServerCredentials {
  public:
    // The certificate and key are DER or PEM (an Ed25519 PKCS#8 key, for example).
    static Result<std::shared_ptr<TlsServerCredentials>> load(ByteView certificate,
                                                              ByteView privateKey,
                                                              std::vector<std::string> alpn);
    ~TlsServerCredentials();
    TlsServerCredentials(const TlsServerCredentials&) = delete;
    TlsServerCredentials& operator=(const TlsServerCredentials&) = delete;

    struct Native;
    const Native& native() const { return *native_; }

  private:
    TlsServerCredentials() = default;
    std::unique_ptr<Native> native_;
};

struct TlsClientOptions {
    // The only server certificate accepted: its leaf must equal these DER bytes exactly.
    Bytes pinnedCertificate;
    std::vector<std::string> alpn;  // the server must select one of them
    std::string serverName;         // sent as SNI when not empty
};

// An established TLS session. One reader and one writer may run at once.
class TlsStream final : public ByteStream {
  public:
    // Runs the server handshake over `transport` within `ctx`.
    static Result<std::unique_ptr<TlsStream>> accept(
        const Context& ctx, std::unique_ptr<ByteStream> transport,
        std::shared_ptr<const TlsServerCredentials> credentials);
    // Runs the client handshake; a server whose leaf certificate differs from the pinned one is
    // refused with "server certificate did not match".
    static Result<std::unique_ptr<TlsStream>> connect(const Context& ctx,
                                                      std::unique_ptr<ByteStream> transport,
                                                      const TlsClientOptions& options);
    ~TlsStream() override;

    Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override;
    Error write(const Context& ctx, ByteView data) override;
    // Sends the closure alert; the peer reads the end of the stream.
    Error closeWrite(const Context& ctx) override;
    // Closes the transport (without waiting to send a closure alert).
    void close() override;

    // The ALPN protocol the handshake selected, empty when none.
    const std::string& alpn() const { return alpn_; }
    ByteStream& transport() { return *transport_; }

    struct State;

  private:
    explicit TlsStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::unique_ptr<ByteStream>& transport_;
    std::string alpn_;
};

}  // namespace corvane::https
