/*
 * Loads the host identity from the keychain store, or generates and stores one if none exists.
 * Creation is gated: prepareAccess() must first find the entry missing, which sets
 * mayCreateIdentity_ for loadOrCreate(). A successful load or store clears the flag again.
 */
#include "corvane/host/host_identity_vault.hpp"

#include <utility>

namespace corvane::host {

using core::HostIdentityStoreError;

HostIdentityVault::HostIdentityVault(core::HostIdentityStore keychain, Generate generate)
    : keychain_(std::move(keychain)), generate_(std::move(generate)) {}

void HostIdentityVault::prepareAccess() {
    // Cleared before the store is touched, so if either call below throws, a later loadOrCreate()
    // still may not create an identity.
    mayCreateIdentity_ = false;
    const auto result = keychain_.prepareAccess();
    if (result == core::HostIdentityStore::PreparationResult::missing) {
        mayCreateIdentity_ = true;
        return;
    }
    keychain_.load();  // proves a read without asking works; the copy is wiped at once
}

asio::awaitable<SecureBuffer> HostIdentityVault::loadOrCreate() {
    try {
        SecureBuffer stored = keychain_.load();
        mayCreateIdentity_ = false;
        co_return stored;
    } catch (const HostIdentityStoreError& error) {
        if (error.kind() != HostIdentityStoreError::Kind::notFound) throw;
    }
    if (!mayCreateIdentity_)
        throw HostIdentityStoreError(HostIdentityStoreError::Kind::preparationRequired);
    const SecureBuffer generated = co_await generate_();  // wiped when this frame ends
    // The caller gets the buffer the store returns, not the generated one.
    SecureBuffer stored = keychain_.createIfAbsent(generated.view());
    mayCreateIdentity_ = false;
    co_return stored;
}

}  // namespace corvane::host
