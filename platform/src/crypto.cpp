#include "corvane/platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace corvane {

struct Sha256::Context {
    EVP_MD_CTX* digest = nullptr;
    ~Context() { EVP_MD_CTX_free(digest); }
};

namespace {

[[noreturn]] void digestFailed() {
    throw std::runtime_error("SHA-256 failed inside OpenSSL.");
}

void start(EVP_MD_CTX* digest) {
    if (EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) digestFailed();
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->digest = EVP_MD_CTX_new();
    if (context_->digest == nullptr) digestFailed();
    start(context_->digest);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(context_->digest, data.data(), data.size()) != 1) digestFailed();
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->digest, digest.data(), &length) != 1 ||
        length != digest.size())
        digestFailed();
    start(context_->digest);
    return digest;
}

Sha256Digest sha256(ByteView data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        digestFailed();
    return digest;
}

std::string sha256Hex(ByteView data) {
    return hexEncode(sha256(data));
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
