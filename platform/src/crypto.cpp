/*
 * Wraps OpenSSL for HKDF-SHA256, AES-256-GCM, P-256 public key parsing and Ed25519, with OpenSSL
 * objects held in unique_ptrs so that an early return or a throw frees them. Sealing writes the
 * nonce, ciphertext and tag into one buffer, and opening splits a buffer by that same layout, so
 * the two must change together. The Ed25519 functions work from raw seeds, which can be taken out
 * of PEM text here. Functions that judge outside input mostly answer with nullopt, null or false,
 * while wrong key sizes and failures when producing output throw.
 */
#include "corvane/platform/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <climits>
#include <stdexcept>

#include "corvane/platform/random.hpp"

namespace corvane {

// Unequal lengths return at once, so the time taken can reveal the length. For equal lengths
// CRYPTO_memcmp reads every byte wherever the first difference lies.
bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Overloads on the pointer type let one deleter serve the KDF, its context and the cipher context.
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// OpenSSL takes lengths as int; every piece here is far below that.
int intLength(std::size_t size) {
    // Without this check the cast could turn a large size into a negative or shortened length.
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("input too long");
    return static_cast<int>(size);
}

// OpenSSL gets the key as a bare pointer without a length, so a shorter view would be read past
// its end.
void checkKey(ByteView key) {
    if (key.size() != aesGcmKeyBytes)
        throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
}

// No IV length is set, so OpenSSL reads its GCM default of 12 bytes from the nonce. Both callers
// check the key size first, because it is not checked here.
std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> gcmContext(ByteView key, ByteView nonce, bool seal) {
    std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> context(EVP_CIPHER_CTX_new());
    if (!context) throw std::runtime_error("AES-GCM failed inside OpenSSL.");
    const int ok = seal ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                             nonce.data())
                        : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                             nonce.data());
    if (ok != 1) throw std::runtime_error("AES-GCM failed inside OpenSSL.");
    return context;
}

}  // namespace

SecureBuffer hkdfSha256(ByteView key, ByteView salt, ByteView info, std::size_t length) {
    // HKDF can expand to at most 255 blocks of 32 bytes with SHA-256: 8160 bytes pass, 8161 throw.
    if (length == 0 || length > 255 * 32) throw std::runtime_error("HKDF length out of range.");
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) throw std::runtime_error("HKDF failed inside OpenSSL.");
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) throw std::runtime_error("HKDF failed inside OpenSSL.");
    char digest[] = "SHA256";
    // OpenSSL's parameter table takes non-const pointers; it only reads through them.
    auto* keyData = const_cast<std::uint8_t*>(key.data());
    auto* saltData = const_cast<std::uint8_t*>(salt.data());
    auto* infoData = const_cast<std::uint8_t*>(info.data());
    // Room for digest, key, salt, info and the end marker. The entries hold pointers, not copies,
    // so the digest array and the caller's views must stay alive until the derivation returns.
    OSSL_PARAM parameters[5];
    std::size_t count = 0;
    parameters[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    parameters[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, keyData, key.size());
    // Without a salt the later entries move up one slot: info lands at index 2 and the end marker
    // at 3 instead of 4.
    if (!salt.empty())
        parameters[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltData, salt.size());
    parameters[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoData, info.size());
    parameters[count] = OSSL_PARAM_construct_end();
    SecureBuffer out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), parameters) != 1)
        throw std::runtime_error("HKDF failed inside OpenSSL.");
    return out;
}

// Returns nonce, ciphertext and tag in that order. The associated data is authenticated but not
// stored, so the opener must supply the same bytes again.
Bytes aes256GcmSeal(ByteView key, ByteView plaintext, ByteView associatedData) {
    checkKey(key);
    // GCM ciphertext is as long as the plaintext, so the full size is known up front and OpenSSL
    // can write in place.
    Bytes sealed(aesGcmNonceBytes + plaintext.size() + aesGcmTagBytes);
    // Each call draws a new nonce, since repeating one under the same key breaks GCM's secrecy and
    // its authentication.
    fillRandom(std::span(sealed.data(), aesGcmNonceBytes));
    auto context = gcmContext(key, ByteView(sealed.data(), aesGcmNonceBytes), true);
    int written = 0;
    // A null output pointer marks the input as associated data, which GCM has to take in before
    // any plaintext.
    if (!associatedData.empty() &&
        EVP_EncryptUpdate(context.get(), nullptr, &written, associatedData.data(),
                          intLength(associatedData.size())) != 1)
        throw std::runtime_error("AES-GCM failed inside OpenSSL.");
    std::uint8_t* out = sealed.data() + aesGcmNonceBytes;
    if (!plaintext.empty() && EVP_EncryptUpdate(context.get(), out, &written, plaintext.data(),
                                                intLength(plaintext.size())) != 1)
        throw std::runtime_error("AES-GCM failed inside OpenSSL.");
    int finalWritten = 0;
    // The tag exists only after the final step. That step writes no bytes in GCM, so both calls
    // can point at the tag's place: for 100 plaintext bytes, out + 100.
    if (EVP_EncryptFinal_ex(context.get(), out + plaintext.size(), &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGcmTagBytes),
                            out + plaintext.size()) != 1)
        throw std::runtime_error("AES-GCM failed inside OpenSSL.");
    return sealed;
}

// A wrong key, altered bytes or different associated data all give nullopt, without saying which.
// A key of the wrong size throws instead.
std::optional<SecureBuffer> aes256GcmOpen(ByteView key, ByteView sealed, ByteView associatedData) {
    checkKey(key);
    // Keeps the unsigned subtraction below from wrapping. Input of exactly nonce plus tag is valid
    // and opens to an empty buffer.
    if (sealed.size() < aesGcmNonceBytes + aesGcmTagBytes) return std::nullopt;
    const std::size_t length = sealed.size() - aesGcmNonceBytes - aesGcmTagBytes;
    auto context = gcmContext(key, sealed.first(aesGcmNonceBytes), false);
    SecureBuffer plaintext(length);
    int written = 0;
    if (!associatedData.empty() &&
        EVP_DecryptUpdate(context.get(), nullptr, &written, associatedData.data(),
                          intLength(associatedData.size())) != 1)
        return std::nullopt;
    // The bytes decrypted here are not yet authenticated, so they must not leave this function
    // before the final step succeeds.
    if (length > 0 && EVP_DecryptUpdate(context.get(), plaintext.data(), &written,
                                        sealed.data() + aesGcmNonceBytes, intLength(length)) != 1)
        return std::nullopt;
    // OpenSSL reads the expected tag through a non-const pointer without changing it.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + aesGcmNonceBytes + length);
    int finalWritten = 0;
    // The expected tag has to be set before the final step, which compares it with the computed
    // one.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aesGcmTagBytes),
                            tag) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &finalWritten) != 1)
        return std::nullopt;  // the plaintext buffer is zeroed as it goes
    return plaintext;
}

void P256PublicKeyDeleter::operator()(evp_pkey_st* key) const noexcept {
    EVP_PKEY_free(key);
}

namespace {

struct ParamDeleter {
    void operator()(OSSL_PARAM_BLD* builder) const noexcept { OSSL_PARAM_BLD_free(builder); }
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};

}  // namespace

// Returns null on every failure, whether the point is malformed or OpenSSL could not build the
// key.
P256PublicKey parseP256PublicKey(ByteView point) {
    // The size test comes first so that an empty view is never indexed. 0x04 marks an uncompressed
    // point; the compressed forms, 0x02 and 0x03, are refused.
    if (point.size() != p256UncompressedPointBytes || point[0] != 0x04) return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, ParamDeleter> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                        0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return nullptr;
    // The builder refers to the point's bytes until this call copies them into the parameter
    // array.
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, ParamDeleter> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* parsed = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &parsed, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    // Takes ownership before the curve check, so a point that fails it is freed on return.
    P256PublicKey result(parsed);
    // fromdata decodes the point; the check proves it lies on the curve.
    std::unique_ptr<EVP_PKEY_CTX, ParamDeleter> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, parsed, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return result;
}

namespace {

struct Ed25519KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Ed25519Key = std::unique_ptr<EVP_PKEY, Ed25519KeyDeleter>;

struct Ed25519DigestDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// The seed is Ed25519's raw private key, and OpenSSL derives the public half from it. The caller
// gets an owned key, never null.
Ed25519Key ed25519PrivateKey(ByteView seed) {
    if (seed.size() != ed25519SeedBytes)
        throw std::invalid_argument("An Ed25519 seed has 32 bytes.");
    Ed25519Key key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw std::runtime_error("Ed25519 key creation failed inside OpenSSL.");
    return key;
}

}  // namespace

Bytes ed25519Sign(ByteView seed, ByteView message) {
    Ed25519Key key = ed25519PrivateKey(seed);
    std::unique_ptr<EVP_MD_CTX, Ed25519DigestDeleter> context(EVP_MD_CTX_new());
    Bytes signature(ed25519SignatureBytes);
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 does its own hashing and takes the message in
    // one call. length goes in as the buffer's capacity and comes back as the bytes written.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
            1 ||
        length != ed25519SignatureBytes)
        throw std::runtime_error("Ed25519 signing failed inside OpenSSL.");
    return signature;
}

Bytes ed25519PublicKey(ByteView seed) {
    Ed25519Key key = ed25519PrivateKey(seed);
    Bytes publicKey(ed25519PublicKeyBytes);
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 ||
        length != ed25519PublicKeyBytes)
        throw std::runtime_error("Ed25519 key creation failed inside OpenSSL.");
    return publicKey;
}

// Wrong sizes and OpenSSL failures count as a failed verification and do not throw.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != ed25519PublicKeyBytes || signature.size() != ed25519SignatureBytes)
        return false;
    Ed25519Key key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, Ed25519DigestDeleter> context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
    // exactly 1 counts as valid.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<SecureBuffer> ed25519SeedFromPem(std::string_view pem) {
    // The memory BIO takes an int length and treats a negative one as a request to measure a
    // terminated string, which a string_view need not be.
    if (pem.size() > INT_MAX) return std::nullopt;
    // The BIO reads the caller's text in place, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> input(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!input) return std::nullopt;
    Ed25519Key key(PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr));
    // PEM text can hold other private key types, such as RSA or EC, which are turned away here.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    SecureBuffer seed(ed25519SeedBytes);
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 ||
        length != ed25519SeedBytes)
        return std::nullopt;
    return seed;
}

}  // namespace corvane
