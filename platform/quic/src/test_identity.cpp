/*
 * Builds a self-signed Ed25519 certificate with a fresh key on each call and returns both
 * DER-encoded.
 */
#include "corvane/quic/test_identity.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace corvane::quic {

TestIdentity makeTestIdentity() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    // Ed25519 takes no separate digest, hence the null; signing comes last because it covers the
    // fields set above.
    X509_sign(certificate, key, nullptr);
    TestIdentity identity;
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    identity.certificate.assign(der, der + length);
    OPENSSL_free(der);
    // i2d allocates a buffer only for a null pointer; otherwise it would write into freed memory.
    der = nullptr;
    length = i2d_PrivateKey(key, &der);
    identity.privateKey.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

}  // namespace corvane::quic
