// GnuTLS credentials and per-connection sessions set up for QUIC (TLS 1.3 only).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/quic/error.hpp"

namespace corvane::quic::detail {

// The server's certificate and key, shared by all its sessions.
class ServerCredentials {
  public:
    static Result<std::shared_ptr<ServerCredentials>> load(ByteView certificate,
                                                           ByteView privateKey, std::string alpn);
    ~ServerCredentials();
    ServerCredentials(const ServerCredentials&) = delete;
    ServerCredentials& operator=(const ServerCredentials&) = delete;

    gnutls_certificate_credentials_t credentials() const { return credentials_; }
    const std::string& alpn() const { return alpn_; }

  private:
    ServerCredentials() = default;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::string alpn_;
};

// Sets the priorities, ALPN and QUIC hooks on a new session; the caller sets the session pointer
// (an ngtcp2_crypto_conn_ref) before the first handshake byte.
Error configureServerSession(gnutls_session_t session, const ServerCredentials& credentials);
Error configureClientSession(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                             const std::string& alpn, const std::string& serverName);

// The negotiated ALPN protocol, empty when none.
std::string selectedAlpn(gnutls_session_t session);

}  // namespace corvane::quic::detail
