/*
 * Prepares GnuTLS for QUIC on both ends. A server loads its certificate, key and ALPN name once,
 * and configureServerSession then applies that shared object to a session; a client passes its
 * credentials, ALPN and server name directly. Both paths use the same priority string and offer a
 * single ALPN protocol, returning an Error at the first step that fails. selectedAlpn has a result
 * only once the handshake has negotiated a protocol.
 */
#include "tls.hpp"

#include "corvane/quic/certificate.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace corvane::quic::detail {

namespace {

// TLS 1.3 only, without the middlebox-compatibility records, which QUIC forbids.
constexpr const char* quicPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

Error setAlpn(gnutls_session_t session, const std::string& alpn, unsigned flags) {
    // gnutls_datum_t has no const form, so the cast only satisfies its type.
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    if (gnutls_alpn_set_protocols(session, &protocol, 1, flags) != 0) {
        return Error(ErrorKind::handshakeFailed, "ALPN could not be set");
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<ServerCredentials>> ServerCredentials::load(ByteView certificate,
                                                                   ByteView privateKey,
                                                                   std::string alpn) {
    // TLS carries an ALPN name behind a one-byte length, so 1 to 255 bytes fit and 256 is refused
    // before the certificate is parsed.
    if (alpn.empty() || alpn.size() > 255) {
        return Error(ErrorKind::invalidArgument, "ALPN protocol is invalid");
    }
    auto credentials = loadCertificateCredentials(certificate, privateKey);
    if (!credentials) return credentials.error();
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<ServerCredentials> result(new ServerCredentials);
    result->alpn_ = std::move(alpn);
    // Only the handle is copied; from here the destructor of result frees it.
    result->credentials_ = *credentials;
    return result;
}

ServerCredentials::~ServerCredentials() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

// The session stores a pointer to the credentials rather than a copy, so the ServerCredentials
// must outlive it.
Error configureServerSession(gnutls_session_t session, const ServerCredentials& credentials) {
    if (gnutls_priority_set_direct(session, quicPriorities, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.credentials()) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS session could not be configured");
    }
    // A client that offers another protocol is refused during the handshake.
    return setAlpn(session, credentials.alpn(), GNUTLS_ALPN_MANDATORY);
}

Error configureClientSession(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                             const std::string& alpn, const std::string& serverName) {
    if (gnutls_priority_set_direct(session, quicPriorities, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS session could not be configured");
    }
    // An empty name skips the call, so the client sends no server name indication.
    if (!serverName.empty() && gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName.data(),
                                                      serverName.size()) != 0) {
        return Error(ErrorKind::invalidArgument, "server name is invalid");
    }
    return setAlpn(session, alpn, GNUTLS_ALPN_MANDATORY);
}

std::string selectedAlpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) return {};
    // The datum points into memory owned by the session; the copy stays valid after the session is
    // gone.
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

}  // namespace corvane::quic::detail
