/*
 * Turns a certificate and private key held in memory into GnuTLS credentials. Each input's
 * encoding is detected from its bytes; both are first loaded in one call, and piece by piece if
 * that fails and their encodings differ. The caller owns the returned credentials, while every
 * failure after allocation frees them here.
 */
#include "corvane/quic/certificate.hpp"

#include <gnutls/x509.h>

#include <string_view>

#include <fmt/format.h>

namespace corvane::quic {

namespace {

// Anything without the PEM marker counts as DER, so malformed input is only rejected later, when
// GnuTLS parses it.
gnutls_x509_crt_fmt_t formatOf(ByteView bytes) {
    constexpr std::string_view pem = "-----BEGIN";
    std::string_view text = asText(bytes);
    // PEM may start after leading text or white space.
    return text.find(pem) != std::string_view::npos ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER;
}

}  // namespace

Result<gnutls_certificate_credentials_t> loadCertificateCredentials(ByteView certificate,
                                                                    ByteView privateKey) {
    // The bound of 65536 bytes also keeps the casts to unsigned below from truncating a size.
    constexpr std::size_t maxInput = 64 * 1024;
    if (certificate.empty() || privateKey.empty() || certificate.size() > maxInput ||
        privateKey.size() > maxInput) {
        return Error(ErrorKind::invalidArgument, "server certificate or key is missing");
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS credentials could not be allocated");
    }
    gnutls_datum_t cert{const_cast<unsigned char*>(certificate.data()),
                        static_cast<unsigned>(certificate.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(privateKey.data()),
                       static_cast<unsigned>(privateKey.size())};
    // This call takes a single format for both inputs, so a PEM certificate with a DER key fails
    // here and needs the second attempt.
    int rc = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, formatOf(privateKey),
                                                  nullptr, 0);
    if (rc < 0 && formatOf(certificate) != formatOf(privateKey)) {
        // Certificate and key in different encodings: load them one by one.
        gnutls_x509_crt_t crt = nullptr;
        gnutls_x509_privkey_t pkey = nullptr;
        gnutls_x509_crt_init(&crt);
        gnutls_x509_privkey_init(&pkey);
        rc = gnutls_x509_crt_import(crt, &cert, formatOf(certificate));
        if (rc >= 0) rc = gnutls_x509_privkey_import2(pkey, &key, formatOf(privateKey), nullptr, 0);
        if (rc >= 0) rc = gnutls_certificate_set_x509_key(credentials, &crt, 1, pkey);
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(pkey);
    }
    // After a second attempt, rc holds that attempt's result, so the message describes the step
    // that failed last.
    if (rc < 0) {
        gnutls_certificate_free_credentials(credentials);
        return Error(ErrorKind::invalidArgument,
                     fmt::format("server certificate or key was refused: {}", gnutls_strerror(rc)));
    }
    return credentials;
}

}  // namespace corvane::quic
