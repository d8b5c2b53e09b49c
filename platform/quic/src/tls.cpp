#include "tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace corvane::quic::detail {

namespace {

// TLS 1.3 only, without the middlebox-compatibility records, which QUIC forbids.
constexpr const char* quicPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

gnutls_x509_crt_fmt_t formatOf(ByteView bytes) {
    constexpr std::string_view pem = "-----BEGIN";
    std::string_view text = asText(bytes);
    // PEM may start after leading text or white space.
    return text.find(pem) != std::string_view::npos ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER;
}

Error setAlpn(gnutls_session_t session, const std::string& alpn, unsigned flags) {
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
    constexpr std::size_t maxInput = 64 * 1024;
    if (certificate.empty() || privateKey.empty() || certificate.size() > maxInput ||
        privateKey.size() > maxInput) {
        return Error(ErrorKind::invalidArgument, "server certificate or key is missing");
    }
    if (alpn.empty() || alpn.size() > 255) {
        return Error(ErrorKind::invalidArgument, "ALPN protocol is invalid");
    }
    std::shared_ptr<ServerCredentials> result(new ServerCredentials);
    result->alpn_ = std::move(alpn);
    if (gnutls_certificate_allocate_credentials(&result->credentials_) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS credentials could not be allocated");
    }
    gnutls_datum_t cert{const_cast<unsigned char*>(certificate.data()),
                        static_cast<unsigned>(certificate.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(privateKey.data()),
                       static_cast<unsigned>(privateKey.size())};
    int rc = gnutls_certificate_set_x509_key_mem2(result->credentials_, &cert, &key,
                                                  formatOf(privateKey), nullptr, 0);
    if (rc < 0 && formatOf(certificate) != formatOf(privateKey)) {
        // Certificate and key in different encodings: load them one by one.
        gnutls_x509_crt_t crt = nullptr;
        gnutls_x509_privkey_t pkey = nullptr;
        gnutls_x509_crt_init(&crt);
        gnutls_x509_privkey_init(&pkey);
        rc = gnutls_x509_crt_import(crt, &cert, formatOf(certificate));
        if (rc >= 0) rc = gnutls_x509_privkey_import2(pkey, &key, formatOf(privateKey), nullptr, 0);
        if (rc >= 0) rc = gnutls_certificate_set_x509_key(result->credentials_, &crt, 1, pkey);
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(pkey);
    }
    if (rc < 0) {
        return Error(ErrorKind::invalidArgument,
                     fmt::format("server certificate or key was refused: {}", gnutls_strerror(rc)));
    }
    return result;
}

ServerCredentials::~ServerCredentials() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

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
    if (!serverName.empty() && gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName.data(),
                                                      serverName.size()) != 0) {
        return Error(ErrorKind::invalidArgument, "server name is invalid");
    }
    return setAlpn(session, alpn, GNUTLS_ALPN_MANDATORY);
}

std::string selectedAlpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) return {};
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

}  // namespace corvane::quic::detail
