// A server's certificate and private key loaded into GnuTLS credentials, shared by the QUIC layer
// and the HTTPS layer.
#pragma once

#include <gnutls/gnutls.h>

#include "corvane/platform/bytes.hpp"
#include "corvane/quic/error.hpp"

namespace corvane::quic {

// Loads a certificate and its key, each DER or PEM (an Ed25519 PKCS#8 key, for example). The
// caller frees the result with gnutls_certificate_free_credentials.
Result<gnutls_certificate_credentials_t> loadCertificateCredentials(ByteView certificate,
                                                                    ByteView privateKey);

}  // namespace corvane::quic
